// The paste's window system and synthesised input in an X11 session: the window queries of
// x11_windows.hpp, activation through the window manager (_NET_ACTIVE_WINDOW as a pager asks,
// source indication 2), raise and input focus as the fallback, held modifiers from the keyboard's
// key map, the keystroke through the XTEST extension, and the target's executable (/proc) and
// WM_CLASS for the choice of keystroke.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/paste.hpp"
#include "platform/platform_error.hpp"

namespace zorvane::platform::x11 {

// Errors use the unsupported variant: "cannot open X display {}". A server without XTEST still
// opens: its keystrokes fail, so pastes end "copied to clipboard only". Any thread, one at a time.
[[nodiscard]] tl::expected<std::unique_ptr<PasteInput>, PlatformError> open_x11_paste_input(
    const std::string& display = {});

}  // namespace zorvane::platform::x11
