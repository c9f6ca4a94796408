#include "platform/x11/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <vector>

#include "platform/x11/x11_display.hpp"
#include "platform/x11/x11_errors.hpp"
#include "platform/x11/x11_window_info.hpp"

namespace zorvane::platform::x11 {
namespace {

// Atoms of the window queries, interned once per connection, in this order.
enum WindowAtom : std::size_t {
  kNetActiveWindow,
  kNetWmPid,
  kWmState,
  kNetWmWindowType,
  kNetWmWindowTypeDesktop,
  kNetWmWindowTypeDock,
  kWindowAtomCount,
};
constexpr std::array<const char*, kWindowAtomCount> kWindowAtomNames = {
    "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
};

class X11Windows final : public WindowSystem {
 public:
  explicit X11Windows(DisplayPtr dpy) : dpy_(std::move(dpy)) {
    XInternAtoms(dpy_.get(), const_cast<char**>(kWindowAtomNames.data()), kWindowAtomCount, False, atoms_.data());
    xres_ = has_xres_client_ids(dpy_.get());
    claim_reply_errors(dpy_.get());
  }

  WindowId active_window() override {
    std::lock_guard lock(mu_);
    Display* dpy = dpy_.get();
    const Window root = DefaultRootWindow(dpy);
    if (const auto active = window_cardinal(dpy, root, atoms_[kNetActiveWindow], XA_WINDOW); active && *active != 0) {
      return static_cast<WindowId>(*active);
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == root) return 0;
    return static_cast<WindowId>(focus);
  }

  WindowId top_level(WindowId window) override {
    std::lock_guard lock(mu_);
    Display* dpy = dpy_.get();
    auto w = static_cast<Window>(window);
    // Up to the child of the root, stopping at a client window (one with WM_STATE).
    for (int depth = 0; depth < 64; ++depth) {
      if (has_wm_state(w)) return w;
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(dpy, w, &root, &parent, &children, &count) == 0) return 0;
      if (children != nullptr) XFree(children);
      if (parent == root || parent == None) break;
      w = parent;
    }
    // A window manager's frame: the client window is below it.
    if (const Window client = client_below(w, 3); client != None) return client;
    return w;
  }

  std::optional<WindowFacts> facts(WindowId window) override {
    std::lock_guard lock(mu_);
    Display* dpy = dpy_.get();
    const auto w = static_cast<Window>(window);
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(dpy, w, &attrs) == 0) return std::nullopt;
    WindowFacts f;
    f.visible = attrs.map_state == IsViewable;
    f.process_id = window_pid(dpy, w, atoms_[kNetWmPid], xres_).value_or(0);
    f.client_id = client_base(dpy, w, xres_).value_or(0);
    f.shell = is_shell_window(w);
    return f;
  }

  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(getpid()); }

 private:
  bool has_wm_state(Window w) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_.get(), w, atoms_[kWmState], 0, 0, False, AnyPropertyType, &actual, &format, &items,
                           &after, &data) != Success) {
      return false;
    }
    if (data != nullptr) XFree(data);
    return actual != None;
  }

  Window client_below(Window w, int depth) {
    if (depth == 0) return None;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy_.get(), w, &root, &parent, &children, &count) == 0) return None;
    std::vector<Window> list;
    if (children != nullptr) {
      list.assign(children, children + count);
      XFree(children);
    }
    for (const Window child : list) {
      if (has_wm_state(child)) return child;
    }
    for (const Window child : list) {
      if (const Window found = client_below(child, depth - 1); found != None) return found;
    }
    return None;
  }

  bool is_shell_window(Window w) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_.get(), w, atoms_[kNetWmWindowType], 0, 32, False, XA_ATOM, &actual, &format, &items,
                           &after, &data) != Success) {
      return false;
    }
    bool shell = false;
    if (data != nullptr) {
      if (actual == XA_ATOM && format == 32) {
        const auto* types = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < items; ++i) {
          if (types[i] == atoms_[kNetWmWindowTypeDesktop] || types[i] == atoms_[kNetWmWindowTypeDock]) shell = true;
        }
      }
      XFree(data);
    }
    return shell;
  }

  std::mutex mu_;
  DisplayPtr dpy_;
  std::array<Atom, kWindowAtomCount> atoms_{};
  bool xres_ = false;
};

}  // namespace

tl::expected<std::unique_ptr<WindowSystem>, PlatformError> open_x11_windows(const std::string& display) {
  DisplayPtr dpy = open_display(display);
  if (!dpy) return tl::unexpected(PlatformError::unsupported("cannot open X display " + display_label(display)));
  return std::make_unique<X11Windows>(std::move(dpy));
}

}  // namespace zorvane::platform::x11
