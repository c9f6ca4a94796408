#include "platform/x11/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/unique_fd.hpp"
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
  explicit X11Windows(DisplayHandle dpy) : dpy_(std::move(dpy)) {
    XInternAtoms(dpy_.get(), const_cast<char**>(kWindowAtomNames.data()), kWindowAtomCount, False, atoms_.data());
    xres_ = has_xres_client_ids(dpy_.get());
    claim_reply_errors(dpy_.get());
  }

  WindowId active_window() override {
    base::MutexLock lock(mu_);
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
    base::MutexLock lock(mu_);
    auto w = static_cast<Window>(window);
    // Up to the child of the root, stopping at a client window (one with WM_STATE).
    for (int depth = 0; depth < 64; ++depth) {
      if (has_wm_state(w)) return w;
      const auto node = tree(w);
      if (!node) return 0;
      if (node->first == None) break;
      w = node->first;
    }
    // A window manager's frame: the client window is below it.
    if (const Window client = client_below(w, 3); client != None) return client;
    return w;
  }

  std::optional<WindowFacts> facts(WindowId window) override {
    base::MutexLock lock(mu_);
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
  bool has_wm_state(Window w) REQUIRES(mu_) {
    return window_items32(dpy_.get(), w, atoms_[kWmState], AnyPropertyType, 2).has_value();
  }

  // The parent and the children of a window; none when it is gone.
  std::optional<std::pair<Window, std::vector<Window>>> tree(Window w) REQUIRES(mu_) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy_.get(), w, &root, &parent, &children, &count) == 0) return std::nullopt;
    std::vector<Window> list;
    if (children != nullptr) {
      list.assign(children, children + count);
      XFree(children);
    }
    return std::pair{parent == root ? None : parent, std::move(list)};
  }

  Window client_below(Window w, int depth) REQUIRES(mu_) {
    if (depth == 0) return None;
    const auto node = tree(w);
    if (!node) return None;
    const std::vector<Window>& list = node->second;
    for (const Window child : list) {
      if (has_wm_state(child)) return child;
    }
    for (const Window child : list) {
      if (const Window found = client_below(child, depth - 1); found != None) return found;
    }
    return None;
  }

  bool is_shell_window(Window w) REQUIRES(mu_) {
    const auto types = window_items32(dpy_.get(), w, atoms_[kNetWmWindowType], XA_ATOM, 32);
    if (!types) return false;
    return std::any_of(types->begin(), types->end(), [&](long type) {
      return static_cast<Atom>(type) == atoms_[kNetWmWindowTypeDesktop] ||
             static_cast<Atom>(type) == atoms_[kNetWmWindowTypeDock];
    });
  }

  base::Mutex mu_;
  DisplayHandle dpy_ GUARDED_BY(mu_);  // one request at a time on the connection
  std::array<Atom, kWindowAtomCount> atoms_{};
  bool xres_ = false;
};

}  // namespace

tl::expected<std::unique_ptr<WindowSystem>, PlatformError> open_x11_windows(const std::string& display) {
  DisplayHandle dpy = open_display(display);
  if (!dpy) return tl::unexpected(PlatformError::unsupported("cannot open X display " + display_label(display)));
  return std::make_unique<X11Windows>(std::move(dpy));
}

}  // namespace zorvane::platform::x11
