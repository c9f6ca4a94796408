#include "platform/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory/log_capture.hpp"
#include "platform/memory/memory_clipboard.hpp"

namespace zorvane::platform {
namespace {

// Bounds every wait of these tests; reaching it is a failure, never a pass.
constexpr std::chrono::seconds kPatience{10};

class Watcher : public ::testing::Test {
 protected:
  Watcher() { clipboard->add_window(1, {10, "/usr/bin/appa", std::nullopt}); }

  void put_text(std::string_view text) {
    clipboard->set_contents({{kFormatUnicodeText, MemoryClipboard::unicode_text_block(text)}}, 1);
  }

  CaptureCallback collect() {
    return [this](ClipboardCapture c) {
      std::lock_guard lock(mutex);
      captures.push_back(std::get<CapturePayload::Text>(c.payload.value).text);
      cv.notify_all();
    };
  }

  bool wait_for_captures(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kPatience, [&] { return captures.size() >= n; });
  }

  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return captures;
  }

  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<SharedCaptureFilter> filter = std::make_shared<SharedCaptureFilter>();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> captures;
};

TEST_F(Watcher, CapturesSettledChangesOnItsThread) {
  put_text("before start");
  auto watcher = ClipboardWatcher::start(clipboard, filter, collect());
  ASSERT_TRUE(watcher) << watcher.error().message();
  put_text("first");
  ASSERT_TRUE(wait_for_captures(1));
  EXPECT_EQ(taken(), (std::vector<std::string>{"first"}));
}

TEST_F(Watcher, FlushWaitsForThePendingCapture) {
  auto watcher = ClipboardWatcher::start(clipboard, filter, collect());
  ASSERT_TRUE(watcher);
  watcher->flush();  // nothing pending: answered at once
  EXPECT_TRUE(taken().empty());
  put_text("flushed");
  watcher->flush();
  EXPECT_EQ(taken(), (std::vector<std::string>{"flushed"}));
  watcher->stop();
  watcher->flush();  // after stop: returns at once
  watcher->stop();
}

// Whether a thread of this process carries the (kernel's cut of the) watcher's name.
bool watcher_thread_running() {
  bool found = false;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "zorvane-watch-w") found = true;
    }
    closedir(dir);
  }
  return found;
}

// Waits (bounded) for a watcher thread that ends by itself.
bool watcher_thread_ends() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (watcher_thread_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !watcher_thread_running();
}

TEST_F(Watcher, NamesItsThread) {
  auto watcher = ClipboardWatcher::start(clipboard, filter, collect());
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(watcher_thread_running());
  watcher->stop();
  EXPECT_FALSE(watcher_thread_running());
}

TEST_F(Watcher, StopFromInsideTheCallbackDoesNotWaitForItself) {
  std::optional<ClipboardWatcher> watcher;
  std::mutex handle_mutex;
  bool stopped = false;
  auto started = ClipboardWatcher::start(clipboard, filter, [&](ClipboardCapture) {
    std::lock_guard lock(handle_mutex);
    watcher->flush();  // on the watcher thread: returns at once
    watcher.reset();   // releases the handle from inside: must not join itself
    std::lock_guard done(mutex);
    stopped = true;
    cv.notify_all();
  });
  ASSERT_TRUE(started);
  {
    std::lock_guard lock(handle_mutex);
    watcher.emplace(std::move(*started));
  }
  put_text("x");
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return stopped; }));
  }
  // The released thread ends on its own; wait for that (bounded) so the process does not exit
  // under it.
  EXPECT_TRUE(watcher_thread_ends());
}

TEST_F(Watcher, StartFailureIsAWatcherError) {
  clipboard->fail_listening(PlatformError::watcher("XFixes extension unavailable"));
  const auto watcher = ClipboardWatcher::start(clipboard, filter, collect());
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().message(), "watcher error: XFixes extension unavailable");
}

// A lost clipboard ends the watcher as a stop does, and the one who depends on it is told why;
// without a receiver the platform log says it.
TEST_F(Watcher, LostClipboardStopsTheWatcherAndSaysWhy) {
  for (const bool with_receiver : {true, false}) {
    SCOPED_TRACE(with_receiver ? "with a receiver" : "into the log");
    LogCapture log;
    std::optional<PlatformError> told;
    WatcherOptions options;
    if (with_receiver) {
      options.on_lost = [&](const PlatformError& e) {
        std::lock_guard lock(mutex);
        told = e;
        cv.notify_all();
      };
    }
    auto lost_clipboard = std::make_shared<MemoryClipboard>();
    auto watcher = ClipboardWatcher::start(lost_clipboard, filter, collect(), options);
    ASSERT_TRUE(watcher) << watcher.error().message();
    lost_clipboard->lose(PlatformError::watcher("lost the connection to X display :9"));
    if (with_receiver) {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return told.has_value(); }));
      EXPECT_EQ(told->message(), "watcher error: lost the connection to X display :9");
    } else {
      EXPECT_TRUE(LogCapture::wait_for("clipboard watcher stopped: watcher error: lost the connection to X display :9",
                                       kPatience));
    }
    EXPECT_TRUE(watcher_thread_ends());
    watcher->flush();  // no thread to answer: returns at once
    watcher->stop();
    EXPECT_TRUE(taken().empty());
  }
}

TEST_F(Watcher, StartOnALostClipboardIsItsError) {
  clipboard->lose(PlatformError::watcher("lost the connection to X display :9"));
  const auto watcher = ClipboardWatcher::start(clipboard, filter, collect());
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().message(), "watcher error: lost the connection to X display :9");
}

}  // namespace
}  // namespace zorvane::platform
