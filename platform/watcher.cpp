#include "platform/watcher.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/oneshot.hpp"
#include "base/signal.hpp"
#include "base/thread.hpp"
#include "platform/platform_log.hpp"

namespace zorvane::platform {

// What the caller's side posts to the watcher thread: one wake-up signal and the messages'
// flags, like a message queue that merges repeated notices.
struct ClipboardWatcher::Shared {
  base::Signal wake;
  std::atomic<bool> change{false};  // a change notice arrived since the thread last looked
  std::atomic<bool> flush{false};
  std::atomic<bool> close{false};
  std::atomic<bool> lost{false};  // the backend lost the clipboard; `lost_error` says why
  base::Mutex lost_mutex;
  std::optional<PlatformError> lost_error GUARDED_BY(lost_mutex);
  // The waiters of flush(); the thread answers every one at once. `listening` is false before the
  // thread listens and once it has stopped, when no waiter may be added any more.
  base::Mutex waiters_mutex;
  std::vector<base::OneShotSender<bool>> waiters GUARDED_BY(waiters_mutex);
  bool listening GUARDED_BY(waiters_mutex) = false;

  void post(std::atomic<bool>& flag) {
    flag.store(true);
    wake.notify();
  }
  void wake_waiters() {
    std::vector<base::OneShotSender<bool>> answered;
    {
      base::MutexLock lock(waiters_mutex);
      answered.swap(waiters);
    }
    // A waiter whose 2 s ran out is gone; the others are told.
    for (auto& w : answered) (void)w.send(true);
  }
};

namespace {

constexpr std::chrono::seconds kFlushWait{2};

using StartReport = tl::expected<void, PlatformError>;

void watch_thread_main(const std::shared_ptr<ClipboardWatcher::Shared>& shared,
                       base::OneShotSender<StartReport> report,
                       const std::shared_ptr<Clipboard>& clipboard,
                       std::shared_ptr<SharedCaptureFilter> filter, CaptureCallback callback,
                       WatcherOptions options) {
  base::set_thread_name("zorvane-watch-win32");  // the shared name, see watcher.hpp
  std::shared_ptr<WatchClock> clock =
      options.clock ? std::move(options.clock) : std::make_shared<SystemWatchClock>();
  WatchEngine engine(*clipboard, *clock, std::move(filter), std::move(callback),
                     std::move(options.app_name));
  auto listening = clipboard->start_listening(
      [weak = std::weak_ptr(shared)] {
        if (auto s = weak.lock()) s->post(s->change);
      },
      [weak = std::weak_ptr(shared)](PlatformError error) {
        if (auto s = weak.lock()) {
          {
            base::MutexLock lock(s->lost_mutex);
            s->lost_error = std::move(error);
          }
          s->post(s->lost);
        }
      });
  // `start` waits for this report without a time-out, so the sends below cannot miss it.
  if (!listening) {
    (void)report.send(tl::unexpected(std::move(listening.error())));  // `start` is waiting: it cannot be gone
    return;
  }
  {
    base::MutexLock lock(shared->waiters_mutex);
    shared->listening = true;
  }
  (void)report.send(StartReport{});  // `start` is waiting: it cannot be gone

  for (;;) {
    if (!shared->change.load() && !shared->flush.load() && !shared->close.load() && !shared->lost.load()) {
      if (const auto due = engine.timer_due_ms()) {
        const std::uint64_t now = engine.now_ms();
        // Woken or timed out, the flags and the timer are looked at again either way.
        if (*due > now) (void)shared->wake.wait_for(std::chrono::milliseconds(*due - now));
      } else {
        shared->wake.wait();
      }
    }
    if (shared->close.load() || shared->lost.load()) break;
    const bool flush = shared->flush.exchange(false);
    const bool change = shared->change.exchange(false);
    if (flush) {
      engine.on_clipboard_message(true);
      shared->wake_waiters();
    } else if (change) {
      engine.on_clipboard_message(false);
    }
    if (const auto due = engine.timer_due_ms(); due && *due <= engine.now_ms()) {
      engine.capture_clipboard();
    }
  }

  // A lost clipboard ends the thread as a stop does; whoever depends on the watcher is told.
  clipboard->stop_listening();
  {
    base::MutexLock lock(shared->waiters_mutex);
    shared->listening = false;
  }
  shared->wake_waiters();
  if (shared->close.load() || !shared->lost.load()) return;
  std::optional<PlatformError> error;
  {
    base::MutexLock lock(shared->lost_mutex);
    error = std::move(shared->lost_error);
  }
  if (error) {
    if (options.on_lost) {
      options.on_lost(*error);
    } else {
      platform_log("clipboard watcher stopped: " + error->message());
    }
  }
}

}  // namespace

tl::expected<ClipboardWatcher, PlatformError> ClipboardWatcher::start(
    std::shared_ptr<Clipboard> clipboard, std::shared_ptr<SharedCaptureFilter> filter,
    CaptureCallback callback, WatcherOptions options) {
  auto shared = std::make_shared<Shared>();
  auto [report, reported] = base::make_oneshot<StartReport>();
  std::thread thread;
  try {
    thread = std::thread(watch_thread_main, shared, std::move(report), std::move(clipboard),
                         std::move(filter), std::move(callback), std::move(options));
  } catch (const std::system_error& e) {
    // The texts name Win32 as the program's other builds do, so that reports read the same.
    return tl::unexpected(PlatformError::watcher(std::string("spawn Win32 watcher failed: ") +
                                                 e.code().message()));
  }
  auto outcome = reported.wait();
  if (outcome && *outcome) return ClipboardWatcher(std::move(shared), std::move(thread));
  thread.join();
  if (outcome) return tl::unexpected(std::move(outcome->error()));
  return tl::unexpected(PlatformError::watcher("Win32 watcher thread exited before ready"));
}

ClipboardWatcher::ClipboardWatcher(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

ClipboardWatcher::ClipboardWatcher(ClipboardWatcher&&) noexcept = default;

ClipboardWatcher& ClipboardWatcher::operator=(ClipboardWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ClipboardWatcher::~ClipboardWatcher() { stop(); }

void ClipboardWatcher::flush() {
  if (!shared_ || thread_.get_id() == std::this_thread::get_id()) return;
  auto [waiter, answer] = base::make_oneshot<bool>();
  {
    base::MutexLock lock(shared_->waiters_mutex);
    if (!shared_->listening) return;
    shared_->waiters.push_back(std::move(waiter));
  }
  shared_->post(shared_->flush);
  (void)answer.wait_for(kFlushWait);  // answered or not, a flush waits no longer than this
}

void ClipboardWatcher::stop() {
  if (!shared_) return;
  shared_->post(shared_->close);
  base::join_unless_self(thread_);
  shared_.reset();
}

}  // namespace zorvane::platform
