// The one quit path: every orderly end (an exit request, the tray's Quit item) runs through it.
// It does nothing while the shell is already closing and is refused while a paste runs;
// otherwise it takes the paste lock, sets the closing flags, stops the LAN runtime and the shell's
// workers, allows the exit and ends the application.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

enum class RestartMode : std::uint8_t { RestartToUpdate = 0, Quit = 1, ExitRequest = 2 };

// Spawns the quit task unless the shell is closing already. With `notify`, a refusal is also shown
// to the user.
void start_quit_task(const shell::AppHandle& app, bool notify);

// Success, or a refusal code ("app_closing", "no_update_ready", "panel_visible",
// "paste_in_progress", "capture_queue_busy") or a failure text. From a worker.
[[nodiscard]] tl::expected<void, std::string> install_update_and_restart(const shell::AppHandle& app, RestartMode mode);

}  // namespace zorvane::desktop
