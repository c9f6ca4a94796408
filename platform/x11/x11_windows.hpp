// The window system of an X11 session for the paste target: the active window
// (_NET_ACTIVE_WINDOW, else the input focus), its top-level client window (the one with WM_STATE
// below a window manager's frame), the owner's process (_NET_WM_PID on this machine, else the
// server's record through XRes), and the creating client's resource base as the window's identity.
// Desktop and dock windows (_NET_WM_WINDOW_TYPE) are the shell's.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/paste_target.hpp"
#include "platform/platform_error.hpp"

namespace zorvane::platform::x11 {

// Connects for window queries (`display` empty: $DISPLAY); errors use the unsupported variant:
// "cannot open X display {}". The window system is safe to use from any thread.
[[nodiscard]] tl::expected<std::unique_ptr<WindowSystem>, PlatformError> open_x11_windows(
    const std::string& display = {});

}  // namespace zorvane::platform::x11
