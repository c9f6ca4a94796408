// Pasting into a real window: an Xvfb server with openbox as its window manager, a target window
// of our own (testing/x_client.cpp paste-target) that asks for the selection on its paste keys,
// and another window holding the focus when the paste starts. Every wait is bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/paste.hpp"
#include "platform/x11/testing/x_test_support.hpp"
#include "platform/x11/x11_clipboard_owner.hpp"
#include "platform/x11/x11_paste_input.hpp"

// Xlib last: its macros (None, Bool) collide with gtest's names.
#include <X11/Xlib.h>

namespace zorvane::platform::x11 {
namespace {

std::string fnv_line(std::string_view keys, std::string_view text) {
  std::uint32_t h = 2166136261U;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619U;
  char head[64];
  std::snprintf(head, sizeof head, "got %.*s %zu %08x ", static_cast<int>(keys.size()), keys.data(), text.size(), h);
  std::string out = head;
  for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(text[i]));
    out += hex;
  }
  return out + "\n";
}

class X11Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("openbox")) GTEST_SKIP() << "Xvfb or openbox is not installed";
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    wm_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb_->display());
    ASSERT_TRUE(wait_for_window_manager()) << "openbox did not start";
    auto owner = open_x11_clipboard_owner({xvfb_->display()});
    ASSERT_TRUE(owner) << owner.error().message();
    owner_ = *owner;
    auto input = open_x11_paste_input(xvfb_->display());
    ASSERT_TRUE(input) << input.error().message();
    input_ = std::move(*input);
  }

  // The window manager announces itself on the root window once it manages windows.
  bool wait_for_window_manager() {
    Display* dpy = XOpenDisplay(xvfb_->display().c_str());
    if (dpy == nullptr) return false;
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!up && std::chrono::steady_clock::now() < deadline) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format, &items,
                         &after, &data);
      up = items == 1;
      if (data != nullptr) XFree(data);
      if (!up) usleep(10'000);
    }
    XCloseDisplay(dpy);
    return up;
  }

  // Starts the target window and waits until it is the active window; its target.
  std::optional<PasteTarget> start_target(const std::string& wm_class) {
    target_.emplace(std::vector<std::string>{ZORVANE_X11_CLIENT, "paste-target", wm_class}, xvfb_->display(), true);
    std::string ready;
    if (!target_->wait_output("\n", &ready)) return std::nullopt;
    const auto id = std::stoull(ready.substr(ready.find(' ') + 1));
    for (int i = 0; i < 1'000; ++i) {
      if (auto t = capture_paste_target(*input_); t && t->window == id) return t;
      // A window mapped while the window manager was still starting is managed without the focus.
      if (i % 50 == 49) input_->request_activation(id);
      usleep(10'000);
    }
    return std::nullopt;
  }

  // Another program's window takes the focus.
  void focus_elsewhere() {
    other_.emplace(std::vector<std::string>{ZORVANE_X11_CLIENT, "paste-target", "other"}, xvfb_->display(), true);
    std::string ready;
    ASSERT_TRUE(other_->wait_output("\n", &ready));
    const auto id = std::stoull(ready.substr(ready.find(' ') + 1));
    for (int i = 0; i < 1'000 && input_->active_window() != id; ++i) {
      if (i % 50 == 49) input_->request_activation(id);
      usleep(10'000);
    }
    ASSERT_EQ(input_->active_window(), id);
  }

  std::optional<Xvfb> xvfb_;
  std::optional<Child> wm_;
  std::shared_ptr<ClipboardSink> owner_;
  std::unique_ptr<PasteInput> input_;
  std::optional<Child> target_;
  std::optional<Child> other_;
};

TEST_F(X11Paste, TheTargetReceivesTheTextWithItsKeystroke) {
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 101) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string wm_class;
    std::string text;
    std::string keys;
  };
  const std::vector<Case> cases = {
      {"gedit", "plain ascii", "ctrl+v"},
      {"gedit", "\xE4\xB8\xAD\xE6\x96\x87 \xE3\x81\x8B\xE3\x81\xAA", "ctrl+v"},
      {"gedit", big, "ctrl+v"},
      {"kitty", "to a terminal", "ctrl+shift+v"},
      {"xterm", "to xterm's primary", "shift+insert"},
  };
  for (const auto& c : cases) {
    const auto target = start_target(c.wm_class);
    ASSERT_TRUE(target) << c.wm_class;
    focus_elsewhere();
    const PasteOutcome out = paste_to_target(target, TextPayload{c.text}, {}, *owner_, *input_);
    EXPECT_EQ(out, (PasteOutcome{PasteOutcome::Kind::Pasted, {}})) << c.wm_class << ": " << out.message;
    std::string got;
    EXPECT_TRUE(target_->wait_output("\n", &got)) << c.wm_class;
    EXPECT_EQ(got, fnv_line(c.keys, c.text)) << c.wm_class;
    target_.reset();
    other_.reset();
  }
}

TEST_F(X11Paste, AWindowClosedMeanwhileGetsTheClipboardOnly) {
  const auto target = start_target("gedit");
  ASSERT_TRUE(target);
  target_.reset();
  focus_elsewhere();
  const PasteOutcome out = paste_to_target(target, TextPayload{"kept"}, {}, *owner_, *input_);
  EXPECT_EQ(out, (PasteOutcome{PasteOutcome::Kind::CopiedOnly,
                               "target window is closed or invalid; copied to clipboard only"}));
}

}  // namespace
}  // namespace zorvane::platform::x11
