// The one quit path: every orderly end (a restart to update, the tray's Quit item, an exit request)
// runs through it. It refuses while the shell is closing already, while the panel is visible, a
// paste runs or captures are pending (in that order, each with its code), takes the paste lock,
// sets the closing flags, installs the held update when there is one to install (unpacked beside
// the running version, then PREFIX/current swapped to it), stops the LAN runtime and the shell's
// workers, and ends or restarts the application.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

struct AppParts;

enum class RestartMode : std::uint8_t { RestartToUpdate = 0, Quit = 1, ExitRequest = 2 };

// The quit path works with the application's parts as start-up has filled them so far (one not
// made yet is done without). The tasks it spawns hold `parts` (never null) until they end.

// Spawns the quit task unless the shell is closing already. With `notify`, a refusal is also shown
// to the user.
void start_quit_task(const shell::AppHandle& app, std::shared_ptr<const AppParts> parts, bool notify);
// The tray's "restart_to_update" item.
void restart_to_update_from_tray(const shell::AppHandle& app, std::shared_ptr<const AppParts> parts);

// Success, or a refusal code ("app_closing", "no_update_ready", "panel_visible",
// "paste_in_progress", "capture_queue_busy") or a failure text. From a worker.
[[nodiscard]] tl::expected<void, std::string> install_update_and_restart(const shell::AppHandle& app, const AppParts& parts,
                                                                         RestartMode mode);

// Just before the new version takes over: shuts the LAN runtime down, runs cloud sync's exit hook
// (the pairing notices stop), shuts the shell's workers down and
// has the main thread give up the single-instance name, waiting at most 5 s; when that does not
// happen the process ends at once with code 1, so two instances never run side by side. From the
// installing thread.
void before_installer_exit(const shell::AppHandle& app, const AppParts& parts);

// Ends the keyring calls still waiting (for the secret service, a prompt or their deadline) with
// "shut down" and fails later ones at once, so that no step of the exit waits on another process.
// Once the application is certain to end; any thread, never blocks.
void abandon_keyring_calls(const AppParts& parts);

}  // namespace zorvane::desktop
