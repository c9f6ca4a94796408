// The GTK windows and the X11 screen of the desktop shell. A window is an undecorated GtkWindow of
// type hint utility (where its page goes later); its placement, mapping and focus are read and
// driven through X11 and the window manager's EWMH hints, so that what the desktop sees is what
// the server holds, not GTK's cached view.
//
// The click watch records button presses through the X RECORD extension on its own thread with
// two X connections of its own (one to control the recording, one that receives it), so it never
// grabs the pointer and never touches GTK's connection.
#pragma once

#include <memory>

#include "desktop/shell/shell.hpp"
#include "desktop/shell/windows.hpp"

namespace zorvane::desktop::shell {

// Call on the main thread after GTK is initialised. The windows' pages reach `app`.
[[nodiscard]] std::unique_ptr<WindowSystem> make_gtk_window_system(App& app);

// The RECORD-based watch for the X display `display_name`.
[[nodiscard]] tl::expected<std::unique_ptr<ClickWatch>, std::string> start_x11_click_watch(
    const std::string& display_name, std::string thread_name, ClickWatch::PressFn on_press);

// The text caret of the focused text of process `pid` over the accessibility bus, each call to
// it bounded to 200 ms; none without a bus, without that process or without a focused text.
[[nodiscard]] std::optional<RectF> atspi_caret_rect(std::uint32_t pid);
// Main thread, before the first look-up: starts their accessibility session (a few bus round
// trips); without it every look-up answers none.
void atspi_caret_prepare();

}  // namespace zorvane::desktop::shell
