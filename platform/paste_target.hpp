// The window a paste goes to, captured when the panel is summoned. The window system is reached
// through `WindowSystem` (memory/ for tests, x11/ here); the rules of what qualifies are here.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/clipboard.hpp"

namespace zorvane::platform {

// A top-level window, the process that owns it and the identity of its creator: on X11 the
// window's X client id (the resource base of the connection that created it), so that a window id
// reused by another client no longer matches.
struct PasteTarget {
  WindowId window = 0;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  friend bool operator==(const PasteTarget&, const PasteTarget&) = default;
};

struct TargetIdentity {
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  friend bool operator==(const TargetIdentity&, const TargetIdentity&) = default;
};

// What the window system tells of one window.
struct WindowFacts {
  std::uint32_t process_id = 0;  // 0 when unknown
  std::uint32_t client_id = 0;   // the creator's identity (X11: client resource base); 0 when unknown
  bool visible = false;          // mapped / shown
  bool shell = false;            // a desktop or dock window of the shell, never a paste target
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The window the user works in; 0 for none.
  [[nodiscard]] virtual WindowId active_window() = 0;
  // The top-level window of `window` (itself when it is one); 0 when it cannot be found.
  [[nodiscard]] virtual WindowId top_level(WindowId window) = 0;
  // None when the window does not exist (any more).
  [[nodiscard]] virtual std::optional<WindowFacts> facts(WindowId window) = 0;
  // The id of this process as the window system reports owners' processes.
  [[nodiscard]] virtual std::uint32_t own_process_id() = 0;
};

// The active window's top-level window, when it belongs to another process, is visible, is no
// shell window and has an identity; otherwise none. Callable from any thread.
[[nodiscard]] std::optional<PasteTarget> capture_paste_target(WindowSystem& windows);
// The same for `active`, the window that was active at a moment already past (0: none).
[[nodiscard]] std::optional<PasteTarget> paste_target_of(WindowSystem& windows, WindowId active);

// (process id, creator id) of an existing window whose two ids are known; none for window 0.
[[nodiscard]] std::optional<TargetIdentity> window_identity(WindowSystem& windows, WindowId window);

}  // namespace zorvane::platform
