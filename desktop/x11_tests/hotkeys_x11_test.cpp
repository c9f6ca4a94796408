// The summon hotkey's changes on a real X server of the test's own (Xvfb), with another X client
// holding a combination: the program on the memory shell, its hotkeys on X11.
#include <gtest/gtest.h>

#include "desktop/app/desktop_fixture.hpp"
#include "desktop/hotkeys/hotkeys.hpp"
#include "platform/x11/testing/x_test_support.hpp"
#include "platform/x11/x11_hotkeys.hpp"

// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace zorvane::desktop {
namespace {

using testing::Desktop;
using testing::eventually;
using testing::ProcessLog;
using testing::TempDir;

// Presses and releases the key with Control held, through XTest.
void press_ctrl(const std::string& display, KeySym key) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(dpy, key);
  XTestFakeKeyEvent(dpy, ctrl, True, 0);
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
  XTestFakeKeyEvent(dpy, ctrl, False, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

class X11HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::x11::on_path("Xvfb")) GTEST_SKIP() << "no Xvfb";
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    desktop_ = std::make_unique<Desktop>(tmp_, std::vector<std::string>{"zorvane", "--autostart"});
    desktop_->use_hotkey_backend(std::make_shared<platform::x11::X11Hotkeys>(xvfb_.display()));
    mark_ = ProcessLog::mark();
    ASSERT_TRUE(desktop_->start());
    ASSERT_FALSE(desktop_->ready());
    app_ = desktop_->app();
    ASSERT_TRUE(ProcessLog::contains(mark_, "INFO global hotkey registered: Ctrl+`"));
  }
  void TearDown() override {
    app_.reset();
    if (desktop_) {
      EXPECT_EQ(desktop_->stop(), 0);
    }
  }
  // Another program's grab of the key with these modifiers; true once it holds it.
  std::unique_ptr<platform::x11::Child> grab(const std::string& keysym, unsigned mask) {
    auto child = std::make_unique<platform::x11::Child>(
        std::vector<std::string>{ZORVANE_X11_CLIENT, "grab", keysym, std::to_string(mask)}, xvfb_.display(), true);
    std::string got;
    EXPECT_TRUE(child->wait_output("\n", &got));
    EXPECT_EQ(got, "ready\n");
    return child;
  }
  std::size_t triggers() {
    std::size_t n = 0;
    for (const auto& m : ProcessLog::messages_since(mark_)) n += m == "INFO hotkey flow triggered (source=hotkey)";
    return n;
  }

  platform::x11::Xvfb xvfb_;
  TempDir tmp_;
  std::unique_ptr<Desktop> desktop_;
  shell::AppHandle app_;
  std::uintmax_t mark_ = 0;
};

TEST_F(X11HotkeyTest, AnUpdateToACombinationAnotherClientHoldsPutsTheOldHotkeyBack) {
  auto other = grab("k", ControlMask | Mod1Mask);
  const auto mark = ProcessLog::mark();
  auto r = update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+`", "Ctrl+Alt+K");
  ASSERT_FALSE(r);
  const std::string head = "hotkey registration failed: RegisterHotKey(Ctrl+Alt+K) failed (may be occupied by another app): ";
  EXPECT_EQ(r.error().rfind(head, 0), 0u) << r.error();
  EXPECT_TRUE(ProcessLog::contains(mark, "WARN failed to register hotkey 'Ctrl+Alt+K': " + r.error() + "; restoring 'Ctrl+`'"));
  EXPECT_EQ(desktop_->summon_hotkey()->registered_spec(), "Ctrl+`");

  // The old hotkey still fires.
  const auto before = triggers();
  press_ctrl(xvfb_.display(), XK_grave);
  EXPECT_TRUE(eventually([&] { return triggers() == before + 1; }));
}

TEST_F(X11HotkeyTest, AProbeReleasesItsTrialGrabAtOnce) {
  auto other = grab("k", ControlMask | Mod1Mask);
  EXPECT_EQ(probe_hotkey(app_, desktop_->hotkey_links(), "Ctrl+Alt+K"), false);
  EXPECT_EQ(probe_hotkey(app_, desktop_->hotkey_links(), "Ctrl+`"), false);  // the summon hotkey itself
  EXPECT_EQ(probe_hotkey(app_, desktop_->hotkey_links(), "Ctrl+Alt+Y"), true);
  auto after = grab("y", ControlMask | Mod1Mask);  // free again for anybody
  // An update to a free combination moves the hotkey there.
  ASSERT_TRUE(update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+`", "Ctrl+Shift+U"));
  const auto before = triggers();
  press_ctrl(xvfb_.display(), XK_grave);  // released: no longer the hotkey
  Display* dpy = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(dpy, nullptr);
  for (KeySym k : {XK_Control_L, XK_Shift_L, XK_u}) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, 0);
  for (KeySym k : {XK_u, XK_Shift_L, XK_Control_L}) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), False, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  EXPECT_TRUE(eventually([&] { return triggers() == before + 1; }));
  auto grave = grab("grave", ControlMask);  // the old combination was released
}

}  // namespace
}  // namespace zorvane::desktop
