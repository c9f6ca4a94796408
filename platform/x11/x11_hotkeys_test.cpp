// Hotkeys over X11, against X clients of the test's own on an Xvfb server.
// Every wait is bounded; a wait that runs out fails the test.
#include "platform/x11/x11_hotkeys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// After the test headers: Xlib's macros (None, Bool) would clash with names in them.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "platform/x11/testing/x_test_support.hpp"

namespace zorvane::platform::x11 {
namespace {

constexpr std::string_view kBadAccess = "BadAccess (attempt to access private resource denied)";

class X11HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (!on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    backend_.emplace(xvfb_->display());
  }
  // Hotkeys end before the server does.
  void TearDown() override { hotkeys_.clear(); }

  HotkeyCallback counting() {
    return std::make_shared<const std::function<void(std::uint32_t)>>([this](std::uint32_t id) {
      std::lock_guard lock(mu_);
      ++presses_;
      last_id_ = id;
      last_thread_ = base::current_thread_name();
      cv_.notify_all();
    });
  }

  HotkeyThread& add(std::string_view spec) {
    auto hotkey = register_hotkey(*backend_, spec, counting());
    EXPECT_TRUE(hotkey) << hotkey.error().message();
    hotkeys_.push_back(std::move(*hotkey));
    return hotkeys_.back();
  }

  // Waits until `n` presses have been counted; the count then.
  int wait_presses(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return presses_ >= n; });
    return presses_;
  }

  bool run(std::vector<std::string> argv) {
    Child child(argv, xvfb_->display());
    return child.started() && child.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  }
  bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run(std::move(args));
  }

  // Another program grabbing a key on the root window; its answer ("ready" or "refused 10").
  std::pair<std::unique_ptr<Child>, std::string> other_grab(const std::string& keysym, unsigned mask) {
    auto child = std::make_unique<Child>(std::vector<std::string>{ZORVANE_X11_CLIENT, "grab", keysym, std::to_string(mask)},
                                         xvfb_->display(), true);
    std::string got;
    EXPECT_TRUE(child->wait_output("\n", &got));
    return {std::move(child), got.substr(0, got.find('\n'))};
  }

  std::optional<Xvfb> xvfb_;
  std::optional<X11Hotkeys> backend_;
  std::vector<HotkeyThread> hotkeys_;
  std::mutex mu_;
  std::condition_variable cv_;
  int presses_ = 0;
  std::uint32_t last_id_ = 0;
  std::string last_thread_;
};

TEST_F(X11HotkeysTest, FiresOnItsThreadWithTheLocksOnAndOff) {
  const HotkeyThread& hotkey = add("Ctrl+`");
  ASSERT_TRUE(xdotool({"key", "ctrl+grave"}));
  ASSERT_EQ(wait_presses(1), 1);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(last_id_, hotkey.id());
    EXPECT_EQ(last_thread_, "zorvane-win32-hotkey-" + std::to_string(hotkey.id()));
  }
  // NumLock on, CapsLock on, NumLock off, CapsLock off: the hotkey fires in every state.
  int expected = 1;
  for (const char* lock : {"Num_Lock", "Caps_Lock", "Num_Lock", "Caps_Lock"}) {
    ASSERT_TRUE(xdotool({"key", lock}));
    ASSERT_TRUE(xdotool({"key", "ctrl+grave"}));
    ASSERT_EQ(wait_presses(++expected), expected) << "after " << lock;
  }
  // Other combinations of the key do not fire.
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+grave", "alt+grave", "ctrl+grave"}));
  EXPECT_EQ(wait_presses(expected + 1), expected + 1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(presses_, expected + 1);
}

TEST_F(X11HotkeysTest, AltAndMetaUseTheirMappedModifiers) {
  add("Alt+Meta+PageUp");
  ASSERT_TRUE(xdotool({"key", "alt+super+Prior"}));
  EXPECT_EQ(wait_presses(1), 1);
}

TEST_F(X11HotkeysTest, AHeldKeyFiresOncePerPhysicalPress) {
  add("Ctrl+Alt+V");
  // Long enough for the server's auto-repeat (660 ms delay, then 25 a second).
  ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+v", "sleep", "1.5", "keyup", "ctrl+alt+v"}));
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+v"}));
  // Events of one connection arrive in order: the second press is counted after every repeat.
  EXPECT_EQ(wait_presses(2), 2);
  std::lock_guard lock(mu_);
  EXPECT_EQ(presses_, 2);
}

TEST_F(X11HotkeysTest, ACombinationHeldElsewhereIsRefusedAndNothingIsLeftGrabbed) {
  auto [holder, answer] = other_grab("grave", ControlMask);
  ASSERT_EQ(answer, "ready");
  auto refused = register_hotkey(*backend_, "ctrl + `", counting());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PlatformError::Kind::HotkeyRegistration);
  EXPECT_EQ(refused.error().message(),
            "hotkey registration failed: RegisterHotKey(Ctrl+`) failed (may be occupied by another app): " +
                std::string(kBadAccess));
  // The lock combinations the other program did not hold were given back as well.
  auto [second, second_answer] = other_grab("grave", ControlMask | LockMask | Mod2Mask);
  EXPECT_EQ(second_answer, "ready");
}

TEST_F(X11HotkeysTest, ASecondRegistrationInThisProcessIsRefusedToo) {
  add("Ctrl+Shift+F5");
  auto again = register_hotkey(*backend_, "Shift+Ctrl+F5", counting());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail(),
            "RegisterHotKey(Ctrl+Shift+F5) failed (may be occupied by another app): " + std::string(kBadAccess));
}

TEST_F(X11HotkeysTest, StoppingReleasesTheGrabAtOnce) {
  HotkeyThread& hotkey = add("Ctrl+Alt+K");
  hotkey.stop();
  EXPECT_FALSE(hotkey.running());
  for (const unsigned locks : {0U, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask)}) {
    auto [other, answer] = other_grab("k", ControlMask | Mod1Mask | locks);
    EXPECT_EQ(answer, "ready") << "locks " << locks;
  }
}

TEST_F(X11HotkeysTest, StopFromItsOwnCallbackReturns) {
  std::optional<HotkeyThread> slot;
  std::promise<void> returned;
  auto hotkey = register_hotkey(*backend_, "Ctrl+Q",
                                std::make_shared<const std::function<void(std::uint32_t)>>([&](std::uint32_t) {
                                  slot->stop();
                                  returned.set_value();
                                }));
  ASSERT_TRUE(hotkey) << hotkey.error().message();
  slot.emplace(std::move(*hotkey));
  ASSERT_TRUE(xdotool({"key", "ctrl+q"}));
  ASSERT_EQ(returned.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(slot->running());
}

TEST_F(X11HotkeysTest, ConsecutiveIdentifiers) {
  const std::uint32_t first = add("Ctrl+1").id();
  const std::uint32_t second = add("Ctrl+2").id();
  EXPECT_EQ(second, first + 1);
}

// Gives `sym` to a key code that had no symbol and takes it from the code that had it.
void move_keysym(const std::string& display, KeySym sym) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const KeyCode old_code = XKeysymToKeycode(dpy, sym);
  int min_code = 0, max_code = 0, per = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  int free_code = 0;
  for (int code = max_code; code >= min_code && free_code == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - min_code) * per + i] == NoSymbol;
    if (empty) free_code = code;
  }
  XFree(map);
  ASSERT_NE(free_code, 0);
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(dpy, free_code, 1, &sym, 1);
  XChangeKeyboardMapping(dpy, old_code, 1, &none, 1);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

void remove_keysym(const std::string& display, KeySym sym) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(dpy, XKeysymToKeycode(dpy, sym), 1, &none, 1);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

TEST_F(X11HotkeysTest, AKeyWithoutAKeyCodeIsARegistrationError) {
  remove_keysym(xvfb_->display(), XK_Insert);
  auto hotkey = register_hotkey(*backend_, "ctrl+ins", counting());
  ASSERT_FALSE(hotkey);
  EXPECT_EQ(hotkey.error().message(), "hotkey registration failed: no key code for Ctrl+Insert on this keyboard");
}

TEST_F(X11HotkeysTest, AKeyboardMappingChangeGrabsTheKeyAgainUnderItsNewCode) {
  add("Ctrl+`");
  move_keysym(xvfb_->display(), XK_grave);
  // Once the hotkey holds the new code, another program's grab of it is refused.
  std::string answer;
  for (int attempt = 0; attempt < 50 && answer != "refused 10"; ++attempt) {
    answer = other_grab("grave", ControlMask).second;
    if (answer != "refused 10") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, "refused 10");
  ASSERT_TRUE(xdotool({"key", "ctrl+grave"}));
  EXPECT_EQ(wait_presses(1), 1);
}

TEST(X11HotkeysOpen, UnknownDisplayIsARegistrationError) {
  X11Hotkeys backend(":9999");
  auto hotkey = register_hotkey(backend, "Ctrl+A", std::make_shared<const std::function<void(std::uint32_t)>>());
  ASSERT_FALSE(hotkey);
  EXPECT_EQ(hotkey.error().message(), "hotkey registration failed: XOpenDisplay failed: :9999");
}

}  // namespace
}  // namespace zorvane::platform::x11
