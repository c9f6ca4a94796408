// The paste target over X11, with windows of X clients of the test's own on an Xvfb server.
#include "platform/x11/x11_windows.hpp"

#include <gtest/gtest.h>

// After the test headers: Xlib's macros (None, Bool) would clash with names in them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/testing/x_test_support.hpp"

namespace zorvane::platform::x11 {
namespace {

class X11PasteTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    auto windows = open_x11_windows(xvfb_->display());
    ASSERT_TRUE(windows) << windows.error().message();
    windows_ = std::move(*windows);
  }

  // Another program's window, active and focused; its id.
  std::pair<std::unique_ptr<Child>, WindowId> other_window(const std::string& kind) {
    auto child = std::make_unique<Child>(std::vector<std::string>{ZORVANE_X11_CLIENT, "window", kind},
                                         xvfb_->display(), true);
    std::string got;
    EXPECT_TRUE(child->wait_output("\n", &got));
    WindowId id = 0;
    if (got.starts_with("ready ")) id = std::stoull(got.substr(6));
    EXPECT_NE(id, 0U) << got;
    return {std::move(child), id};
  }

  std::optional<Xvfb> xvfb_;
  std::unique_ptr<WindowSystem> windows_;
};

TEST_F(X11PasteTarget, AnotherProgramsFocusedWindowIsCaptured) {
  EXPECT_EQ(capture_paste_target(*windows_), std::nullopt) << "no window has the focus yet";
  auto [child, window] = other_window("normal");
  const auto target = capture_paste_target(*windows_);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->window, window);
  EXPECT_EQ(target->process_id, static_cast<std::uint32_t>(child->pid()));
  EXPECT_NE(target->thread_id, 0U);
  EXPECT_EQ(target->thread_id, window & ~WindowId{0x1FFFFF}) << "the client's resource base";
  EXPECT_EQ(window_identity(*windows_, window), (TargetIdentity{target->process_id, target->thread_id}));
  // Once the program is gone its window id no longer has an identity.
  child.reset();
  std::optional<TargetIdentity> identity = TargetIdentity{};
  for (int attempt = 0; attempt < 100 && identity; ++attempt) {
    identity = window_identity(*windows_, window);
    if (identity) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(identity, std::nullopt);
}

TEST_F(X11PasteTarget, WithoutAnActiveWindowTheFocusedWindowsClientWindowIsTheTarget) {
  auto [child, client] = other_window("framed");
  const auto target = capture_paste_target(*windows_);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->window, client) << "the window with WM_STATE, not the frame or the focused child";
  EXPECT_EQ(target->process_id, static_cast<std::uint32_t>(child->pid()));
}

TEST_F(X11PasteTarget, ShellUnmappedAndOwnWindowsAreNoTarget) {
  for (const std::string kind : {"dock", "desktop", "unmapped"}) {
    auto [child, window] = other_window(kind);
    EXPECT_EQ(capture_paste_target(*windows_), std::nullopt) << kind;
  }
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window own = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(dpy, own);
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(dpy, DefaultRootWindow(dpy), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&own), 1);
  XSync(dpy, False);
  EXPECT_EQ(capture_paste_target(*windows_), std::nullopt) << "a window of this process";
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace zorvane::platform::x11
