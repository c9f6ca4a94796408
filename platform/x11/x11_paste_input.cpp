#include "platform/x11/x11_paste_input.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <array>
#include <cstring>
#include <mutex>

#include "base/expected_macros.hpp"
#include "platform/readers.hpp"
#include "platform/x11/x11_display.hpp"
#include "platform/x11/x11_windows.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform::x11 {
namespace {

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::LeftAlt: return XK_Alt_L;
    case Key::RightAlt: return XK_Alt_R;
    case Key::LeftShift: return XK_Shift_L;
    case Key::RightShift: return XK_Shift_R;
    case Key::LeftSuper: return XK_Super_L;
    case Key::RightSuper: return XK_Super_R;
    case Key::LeftCtrl: return XK_Control_L;
    case Key::RightCtrl: return XK_Control_R;
    case Key::V: return XK_v;
    case Key::Insert: return XK_Insert;
  }
  return NoSymbol;
}

std::optional<std::string> executable_of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::string buf(4096, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(buf).ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return image_file_name(buf);
}

class X11PasteInput final : public PasteInput {
 public:
  X11PasteInput(std::unique_ptr<WindowSystem> windows, DisplayHandle dpy)
      : windows_(std::move(windows)), dpy_(std::move(dpy)) {
    int event = 0, error = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(dpy_.get(), &event, &error, &major, &minor) == True;
    active_atom_ = XInternAtom(dpy_.get(), "_NET_ACTIVE_WINDOW", False);
  }

  WindowId active_window() override { return windows_->active_window(); }
  WindowId top_level(WindowId window) override { return windows_->top_level(window); }
  std::optional<WindowFacts> facts(WindowId window) override { return windows_->facts(window); }
  std::uint32_t own_process_id() override { return windows_->own_process_id(); }

  void request_activation(WindowId window) override {
    base::MutexLock lock(mu_);
    Display* dpy = dpy_.get();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(window);
    ev.xclient.message_type = active_atom_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: window managers honour it without focus-stealing rules
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
  }

  // Checked on the XCB side: the window may be gone or unmapped, and its error must not reach the
  // process's Xlib error handler.
  void raise_and_focus(WindowId window) override {
    base::MutexLock lock(mu_);
    xcb_connection_t* c = XGetXCBConnection(dpy_.get());
    const auto w = static_cast<xcb_window_t>(window);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    const auto raised = xcb_configure_window_checked(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    const auto focused = xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    free(xcb_request_check(c, raised));
    free(xcb_request_check(c, focused));
  }

  std::vector<Key> held_modifiers() override {
    base::MutexLock lock(mu_);
    std::array<char, 32> keys{};
    XQueryKeymap(dpy_.get(), keys.data());
    std::vector<Key> held;
    for (const Key key : kModifierKeys) {
      const KeyCode code = XKeysymToKeycode(dpy_.get(), keysym_of(key));
      if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) held.push_back(key);
    }
    return held;
  }

  tl::expected<void, std::string> send_keys(std::span<const KeyEvent> events) override {
    base::MutexLock lock(mu_);
    if (!xtest_) return tl::unexpected(std::string("XTEST extension unavailable"));
    Display* dpy = dpy_.get();
    std::vector<std::pair<KeyCode, bool>> codes;
    for (const auto& e : events) {
      const KeyCode code = XKeysymToKeycode(dpy, keysym_of(e.key));
      if (code == 0) return tl::unexpected(std::string("no key code for a keystroke key"));
      codes.emplace_back(code, e.down);
    }
    for (const auto& [code, down] : codes) {
      if (XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime) == 0) {
        return tl::unexpected(std::string("XTestFakeKeyEvent failed"));
      }
    }
    XSync(dpy, False);
    if (connection_broken(dpy)) return tl::unexpected(std::string("X display connection lost"));
    return {};
  }

  std::optional<std::string> executable_name(WindowId window) override {
    const auto f = windows_->facts(window);
    return f ? executable_of(f->process_id) : std::nullopt;
  }

  std::vector<std::string> window_classes(WindowId window) override {
    base::MutexLock lock(mu_);
    xcb_connection_t* c = XGetXCBConnection(dpy_.get());
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        nullptr);
    std::vector<std::string> out;
    if (r != nullptr && r->format == 8) {
      const std::string_view v(static_cast<const char*>(xcb_get_property_value(r)),
                               static_cast<std::size_t>(xcb_get_property_value_length(r)));
      for (std::size_t start = 0; start < v.size();) {
        const std::size_t end = std::min(v.find('\0', start), v.size());
        if (end > start) out.emplace_back(v.substr(start, end - start));
        start = end + 1;
      }
    }
    free(r);
    return out;
  }

 private:
  std::unique_ptr<WindowSystem> windows_;
  base::Mutex mu_;
  DisplayHandle dpy_ GUARDED_BY(mu_);
  bool xtest_ = false;
  Atom active_atom_ = None;
};

}  // namespace

tl::expected<std::unique_ptr<PasteInput>, PlatformError> open_x11_paste_input(const std::string& display) {
  ZV_ASSIGN_OR_RETURN(auto windows, open_x11_windows(display));
  DisplayHandle dpy = open_display(display);
  if (!dpy) return tl::unexpected(PlatformError::unsupported("cannot open X display " + display_label(display)));
  return std::make_unique<X11PasteInput>(std::move(windows), std::move(dpy));
}

}  // namespace zorvane::platform::x11
