// The watcher over the X11 backend, against real X clients on an Xvfb server of the test's own.
// Every wait is bounded; a wait that runs out fails the test.
#include "platform/x11/x11_clipboard.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard_write.hpp"
#include "platform/memory/log_capture.hpp"
#include "platform/readers.hpp"
#include "platform/x11/testing/x_test_support.hpp"
#include "platform/x11/x11_clipboard_owner.hpp"
#include "platform/x11/x11_display.hpp"
#include "platform/watcher.hpp"

namespace zorvane::platform::x11 {
namespace {

class X11Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
  }
  void TearDown() override {
    watcher_.reset();
    clipboard_.reset();
  }

  void start_watcher(X11Options options = {}) {
    options.display = xvfb_->display();
    auto clipboard = open_x11_clipboard(options);
    ASSERT_TRUE(clipboard) << clipboard.error().message();
    clipboard_ = *clipboard;
    auto watcher = ClipboardWatcher::start(clipboard_, filter_, [this](ClipboardCapture c) {
      std::lock_guard lock(mutex_);
      captures_.push_back(std::move(c));
      cv_.notify_all();
    });
    ASSERT_TRUE(watcher) << watcher.error().message();
    watcher_.emplace(std::move(*watcher));
  }

  // Waits for a capture whose text is `text` (or any capture for an empty `text`).
  std::optional<ClipboardCapture> wait_capture(const std::string& text) {
    std::unique_lock lock(mutex_);
    std::optional<ClipboardCapture> found;
    cv_.wait_for(lock, kPatience, [&] {
      for (const auto& c : captures_) {
        const auto* t = std::get_if<CapturePayload::Text>(&c.payload.value);
        if (text.empty() || (t != nullptr && t->text == text)) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void forget_captures() {
    std::lock_guard lock(mutex_);
    captures_.clear();
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : captures_) {
      if (const auto* t = std::get_if<CapturePayload::Text>(&c.payload.value)) out.push_back(t->text);
    }
    return out;
  }

  std::unique_ptr<Child> offer(std::vector<std::string> args) {
    args.insert(args.begin(), ZORVANE_X11_OFFER);
    auto child = std::make_unique<Child>(args, xvfb_->display(), true);
    EXPECT_TRUE(child->started());
    EXPECT_TRUE(child->wait_output("ready\n")) << "the test owner did not take the clipboard";
    return child;
  }

  // The test owner (with `args`) offers `text`; its capture names the owner's program and `title`.
  void expect_offer_titled(std::vector<std::string> args, const std::string& text,
                           const std::optional<std::string>& title) {
    args.insert(args.end(), {"--target", "UTF8_STRING=" + text});
    const auto owner = offer(args);
    const auto capture = wait_capture(text);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source_app, "zorvane-x11-offer");
    EXPECT_EQ(capture->source_title, title);
  }

  std::unique_ptr<Child> xclip(const std::string& text, bool foreground) {
    std::vector<std::string> args = {"xclip", "-selection", "clipboard"};
    if (foreground) args.push_back("-quiet");  // serves in this process instead of forking
    auto child = std::make_unique<Child>(args, xvfb_->display());
    EXPECT_TRUE(child->started());
    child->write_stdin(text);
    return child;
  }

  LogCapture log_;
  std::optional<Xvfb> xvfb_;
  std::shared_ptr<SharedCaptureFilter> filter_ = std::make_shared<SharedCaptureFilter>();
  std::shared_ptr<Clipboard> clipboard_;
  std::optional<ClipboardWatcher> watcher_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ClipboardCapture> captures_;
};

TEST_F(X11Watcher, XclipTextIsCapturedWithItsSourceApplication) {
  if (!on_path("xclip")) GTEST_SKIP() << "xclip is not installed";
  start_watcher();
  const auto clip = xclip("copied by xclip\n", true);
  const auto capture = wait_capture("copied by xclip\n");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->source_app, "xclip");
  EXPECT_EQ(capture->rich, std::nullopt);
  EXPECT_TRUE(capture->can_upload);
}

TEST_F(X11Watcher, ContentPresentAtStartIsNeverCaptured) {
  const auto owner = offer({"--target", "UTF8_STRING=there before"});
  start_watcher();
  watcher_->flush();
  EXPECT_TRUE(texts().empty());
  const auto next = offer({"--target", "UTF8_STRING=copied after"});
  EXPECT_TRUE(wait_capture("copied after"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"copied after"}));
}

TEST_F(X11Watcher, TextFromAForkingXclipIsCaptured) {
  if (!on_path("xclip")) GTEST_SKIP() << "xclip is not installed";
  start_watcher();
  // xclip forks after it connects: the X server knows only the parent, which has exited, so the
  // source stays unknown here (no window manager names an active window either).
  const auto clip = xclip("forked", false);
  const auto capture = wait_capture("forked");
  ASSERT_TRUE(capture);
}

TEST_F(X11Watcher, HtmlCopyKeepsItsRichForm) {
  start_watcher();
  const auto owner = offer({"--target", "UTF8_STRING=bold text", "--target",
                            "text/html=<meta charset='utf-8'><b>bold</b> text"});
  const auto capture = wait_capture("bold text");
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->rich);
  EXPECT_EQ(capture->rich->html, "<meta charset='utf-8'><b>bold</b> text");
  EXPECT_EQ(capture->rich->rtf, std::nullopt);
  EXPECT_EQ(capture->source_app, "zorvane-x11-offer");
}

TEST_F(X11Watcher, CopyCarryingThePasswordManagerHintIsNotStored) {
  start_watcher();
  const auto owner = offer({"--target", "UTF8_STRING=hunter2", "--target",
                            "x-kde-passwordManagerHint=secret"});
  EXPECT_TRUE(LogCapture::wait_for("capture skipped (exclude_from_monitor)", kPatience));
  watcher_->flush();
  EXPECT_TRUE(texts().empty());
  // The hint with another value is no exclusion.
  const auto next = offer({"--target", "UTF8_STRING=not secret", "--target",
                           "x-kde-passwordManagerHint=public"});
  EXPECT_TRUE(wait_capture("not secret"));
}

TEST_F(X11Watcher, BurstOfCopiesGivesTheSettledCaptures) {
  start_watcher();
  const auto owner = offer({"--burst", "5", "--gap-ms", "10", "--target", "UTF8_STRING=burst-{i}"});
  ASSERT_TRUE(wait_capture("burst-5"));
  watcher_->flush();
  // Five copies within about 40 ms settle into one capture of the last, unless the machine
  // stalls for longer than the 100 ms settle window; never more captures than copies, in order.
  const auto got = texts();
  ASSERT_GE(got.size(), 1u);
  ASSERT_LE(got.size(), 5u);
  EXPECT_EQ(got.back(), "burst-5");
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST_F(X11Watcher, LargeTextArrivesInIncrParts) {
  start_watcher();
  const auto owner = offer({"--target-size", "UTF8_STRING=1048576", "--incr-chunk", "65536"});
  EXPECT_TRUE(wait_capture(std::string(1'048'576, 'z')));
}

TEST_F(X11Watcher, OwnerVanishingMidReadLeavesNothingAndTheWatcherGoesOn) {
  if (!on_path("xclip")) GTEST_SKIP() << "xclip is not installed";
  X11Options options;
  options.reply_timeout = 300ms;
  start_watcher(options);
  const auto owner = offer({"--target", "UTF8_STRING=gone", "--vanish-on", "UTF8_STRING"});
  EXPECT_TRUE(owner->wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
  const auto clip = xclip("after", true);
  ASSERT_TRUE(wait_capture("after"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"after"}));
}

TEST_F(X11Watcher, ReadThatTimedOutIsAskedAgainOnRetry) {
  X11Options options;
  options.reply_timeout = 300ms;
  start_watcher(options);
  const auto owner = offer({"--target", "UTF8_STRING=asked twice", "--ignore-first", "UTF8_STRING"});
  ASSERT_TRUE(wait_capture("asked twice"));
  for (const auto& line : LogCapture::take()) EXPECT_EQ(line.find("text_unavailable"), std::string::npos);
}

TEST_F(X11Watcher, FileManagerCopyIsAFileList) {
  start_watcher();
  const auto owner = offer({"--target", "x-special/gnome-copied-files=cut\nfile:///tmp/a%20b\nfile:///tmp/c",
                            "--target", "UTF8_STRING=/tmp/a b\n/tmp/c"});
  const auto capture = wait_capture("");
  ASSERT_TRUE(capture);
  const auto* files = std::get_if<CapturePayload::Files>(&capture->payload.value);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->paths, (std::vector<std::string>{"/tmp/a b", "/tmp/c"}));
}

TEST_F(X11Watcher, LinkInAUriListStaysText) {
  start_watcher();
  const auto owner = offer({"--target", "text/uri-list=https://example.org/", "--target",
                            "UTF8_STRING=https://example.org/"});
  EXPECT_TRUE(wait_capture("https://example.org/"));
}

TEST_F(X11Watcher, PngImageIsCaptured) {
  const std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I',
                                          'H',  'D', 'R', 0,   0,    0,    2,    0,    0, 0, 3,  8,
                                          6,    0,   0,   0,   0,    0,    0,    0};
  const auto path = std::filesystem::temp_directory_path() /
                    ("zorvane-x11-test-" + std::to_string(getpid()) + ".png");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  start_watcher();
  const auto owner = offer({"--target-file", "image/png=" + path.string()});
  const auto capture = wait_capture("");
  std::filesystem::remove(path);
  ASSERT_TRUE(capture);
  const auto* image = std::get_if<CapturePayload::Image>(&capture->payload.value);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->kind, ClipboardImageKind::Png);
  EXPECT_EQ(image->bytes, Bytes(png.begin(), png.end()));
}

// A 2 x 1 24-bit BMP file: the 14-byte file header, then the packed bitmap.
std::vector<unsigned char> bmp_file(std::uint32_t pixel_offset = 54) {
  std::vector<unsigned char> b = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(pixel_offset), 0, 0, 0,
                                  40,  0,   0,  0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0};
  b.resize(54, 0);
  for (unsigned char v : {1, 2, 3, 4, 5, 6, 0, 0}) b.push_back(v);
  return b;
}

TEST(BmpFileToDib, DropsTheFileHeaderOfAConsistentFile) {
  const auto file = bmp_file();
  const auto dib = bmp_file_to_dib(file);
  ASSERT_TRUE(dib.has_value());
  EXPECT_EQ(*dib, Bytes(file.begin() + 14, file.end()));
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  auto not_bm = file;
  not_bm[1] = 'A';
  auto core_header = file;
  core_header[14] = 12;
  const Case refused[] = {{"pixel offset not the header's", bmp_file(58)},
                          {"not BM", not_bm},
                          {"core header", core_header},
                          {"cut short", std::vector<unsigned char>(file.begin(), file.begin() + 30)}};
  for (const auto& c : refused) EXPECT_FALSE(bmp_file_to_dib(c.bytes).has_value()) << c.name;
}

TEST_F(X11Watcher, BmpImageIsCapturedAsAPackedBitmap) {
  const auto file = bmp_file();
  const auto path = std::filesystem::temp_directory_path() /
                    ("zorvane-x11-test-" + std::to_string(getpid()) + ".bmp");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  start_watcher();
  const auto owner = offer({"--target-file", "image/bmp=" + path.string()});
  const auto capture = wait_capture("");
  std::filesystem::remove(path);
  ASSERT_TRUE(capture);
  const auto* image = std::get_if<CapturePayload::Image>(&capture->payload.value);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->kind, ClipboardImageKind::Dib);
  EXPECT_EQ(image->bytes, Bytes(file.begin() + 14, file.end()));
}

// With the server gone no change can be noticed any more: the watcher stops, says why, and the
// process carries on (Xlib would end it).
TEST_F(X11Watcher, ServerGoneStopsTheWatcherWithItsError) {
  start_watcher();
  xvfb_->stop();
  EXPECT_TRUE(LogCapture::wait_for(
      "clipboard watcher stopped: watcher error: lost the connection to X display " + xvfb_->display(), kPatience));
  watcher_->flush();  // the watcher has stopped: returns at once
  EXPECT_TRUE(texts().empty());
}

// An INCR owner's transfer counts only when it completes within the bounds: one that stalls, ends
// short of the size it announced, or never ends (the parts of an owner that does not wait for each
// to be taken) is skipped with its reason and leaves no partial text; a slow one within the bounds
// is recorded whole.
TEST_F(X11Watcher, OnlyWholeIncrTransfersAreRecorded) {
  X11Options options;
  options.chunk_timeout = 1s;
  options.transfer_timeout = 3s;
  start_watcher(options);
  const std::string whole(262'144, 'z');  // four parts of 64 KiB
  struct Case {
    const char* name;
    std::vector<std::string> owner;
    bool recorded;
  };
  const Case cases[] = {
      {"stalls after two parts", {"--incr-stop-after", "2"}, false},
      {"ends short of its announced size", {"--incr-end-after", "2"}, false},
      {"sends parts without waiting and without end", {"--incr-eager", "--incr-endless", "--incr-gap-ms", "250"}, false},
      {"slow but within the bounds", {"--incr-gap-ms", "250"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)LogCapture::take();
    forget_captures();
    std::vector<std::string> args = {"--target-size", "UTF8_STRING=262144", "--incr-chunk", "65536"};
    args.insert(args.end(), c.owner.begin(), c.owner.end());
    const auto owner = offer(args);
    if (c.recorded) {
      EXPECT_TRUE(wait_capture(whole));
    } else {
      EXPECT_TRUE(LogCapture::wait_for("capture skipped (transfer_incomplete)", kPatience));
    }
    watcher_->flush();
    EXPECT_EQ(texts(), c.recorded ? std::vector<std::string>{whole} : std::vector<std::string>{});
    // Skipped once, never retried into a read failure.
    const auto lines = LogCapture::take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "capture skipped (transfer_incomplete)"), c.recorded ? 0 : 1);
    for (const auto& line : lines) EXPECT_EQ(line.find("unavailable"), std::string::npos) << line;
  }
}

// The title comes from the window the user copied from (here the owner's own, shown and active):
// _NET_WM_NAME before WM_NAME, WM_NAME read as Latin-1, a name that is not UTF-8 passed over, and
// whole characters within the bound.
TEST_F(X11Watcher, TheSourceTitleIsTheTitleOfTheSourcesWindow) {
  start_watcher();
  std::string euros;
  for (int i = 0; i < 1'000; ++i) euros += "\u20ac";  // three bytes each
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"_NET_WM_NAME first", {"--net-wm-name", "Notes \u2014 \u00fcn\u00efcode", "--title", "Notes"},
       "Notes \u2014 \u00fcn\u00efcode"},
      {"WM_NAME in Latin-1", {"--title", "caf\xe9"}, "caf\u00e9"},
      {"_NET_WM_NAME that is not UTF-8", {"--net-wm-name", "bad \xff", "--title", "fallback"}, "fallback"},
      {"bounded at a character", {"--net-wm-name", euros}, euros.substr(0, 1'023)},
      {"no title", {}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--shown"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    expect_offer_titled(args, "titled " + std::to_string(++n), c.title);
  }
}

// Toolkits own the clipboard with an unmapped helper window named after the program (its script
// name): the title is that of the owner's process's own window the user works in, the active one,
// and none when the active window is another program's; the helper's name is never taken.
TEST_F(X11Watcher, AHiddenOwnerWindowGivesTheTitleOfItsProgramsActiveWindow) {
  start_watcher();
  Child other({ZORVANE_X11_CLIENT, "window", "normal", "Other \u2014 Viewer"}, xvfb_->display(), true);
  ASSERT_TRUE(other.wait_output("ready"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"another program's window active", {}, std::nullopt},
      {"its own window active", {"--front", "Report draft \u2014 Editor"}, "Report draft \u2014 Editor"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--title", "owner.py", "--net-wm-name", "owner.py"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_offer_titled(args, "hidden owner " + std::to_string(++n), c.title);
  }
}

// A window of this process, as the program's own settings window is, named and announced as the
// active window.
class OwnWindow {
 public:
  OwnWindow(const std::string& display, const char* title) : dpy_(open_display(display)) {
    if (!dpy_) return;
    window_ = XCreateSimpleWindow(dpy_.get(), DefaultRootWindow(dpy_.get()), 0, 0, 100, 100, 0, 0, 0);
    XStoreName(dpy_.get(), window_, title);
    XChangeProperty(dpy_.get(), DefaultRootWindow(dpy_.get()), XInternAtom(dpy_.get(), "_NET_ACTIVE_WINDOW", False),
                    XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&window_), 1);
    XSync(dpy_.get(), False);
  }
  [[nodiscard]] bool valid() const { return window_ != None; }
  // Gone, while the root still names it active (the connection stays, as the program's does).
  void destroy() {
    XDestroyWindow(dpy_.get(), window_);
    XSync(dpy_.get(), False);
  }

 private:
  DisplayHandle dpy_;
  Window window_ = None;
};

// When the owner's process is gone (a forking xclip), the copy is attributed to the active window
// of another program, with that window's title; never to a window of this process, alive or
// already destroyed: then the source stays unknown.
TEST_F(X11Watcher, AnOrphanedCopyIsAttributedToTheActiveWindowButNeverToOurOwn) {
  start_watcher();
  Child editor({ZORVANE_X11_CLIENT, "window", "normal", "Editor \u2014 draft.txt"}, xvfb_->display(), true);
  ASSERT_TRUE(editor.wait_output("ready"));
  {
    const auto owner = offer({"--orphan", "--title", "the owner's own", "--target", "UTF8_STRING=orphan 1"});
    const auto capture = wait_capture("orphan 1");
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source_app, "zorvane-x11-client");
    EXPECT_EQ(capture->source_title, "Editor \u2014 draft.txt");
  }
  OwnWindow settings(xvfb_->display(), "Zorvane Settings");
  ASSERT_TRUE(settings.valid());
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "own window destroyed" : "own window");
    if (destroyed) settings.destroy();
    const std::string text = destroyed ? "orphan 3" : "orphan 2";
    const auto owner = offer({"--orphan", "--target", "UTF8_STRING=" + text});
    const auto capture = wait_capture(text);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->source_app, std::nullopt);
    EXPECT_EQ(capture->source_title, std::nullopt);
  }
}

// A copy the user makes in this program's own window (its toolkit owns the clipboard for it,
// without the program's marker) is this program's: the executable of this process. What the
// program writes itself on another window's behalf (a paste, marked) is never recorded, and the
// copy in its own window right after such a write is recorded all the same.
TEST_F(X11Watcher, ACopyInOurOwnWindowIsOursWhatWeWriteForAnotherIsNot) {
  start_watcher();
  Child editor({ZORVANE_X11_CLIENT, "window", "normal", "Editor \u2014 draft.txt"}, xvfb_->display(), true);
  ASSERT_TRUE(editor.wait_output("ready"));
  auto sink = open_x11_clipboard_owner({xvfb_->display()});
  ASSERT_TRUE(sink) << sink.error().message();
  const std::string ours = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  const auto copy_in_our_window = [&](const std::string& text) {
    const std::vector<ClipboardEntry> entries = {{kFormatUnicodeText, encode_clipboard_text(text)}};
    ASSERT_TRUE(write_clipboard_formats(**sink, entries));
  };
  copy_in_our_window("typed in our window");
  auto capture = wait_capture("typed in our window");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->source_app, ours);
  EXPECT_EQ(capture->source_title, std::nullopt) << "the window in front is another program's";

  ASSERT_TRUE(write_clipboard(**sink, "pasted into the editor", false, std::nullopt));
  copy_in_our_window("copied right after the paste");
  capture = wait_capture("copied right after the paste");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->source_app, ours);
  EXPECT_EQ(texts(), (std::vector<std::string>{"typed in our window", "copied right after the paste"}));
}

TEST(X11Open, UnknownDisplayIsAWatcherError) {
  X11Options options;
  options.display = ":4242";
  const auto clipboard = open_x11_clipboard(options);
  ASSERT_FALSE(clipboard);
  EXPECT_EQ(clipboard.error().message(), "watcher error: cannot open X display :4242");
}

}  // namespace
}  // namespace zorvane::platform::x11
