// Where the session bus is when the environment names none. GLib and libdbus then start a bus of
// their own (dbus-launch's "autolaunch" on the X display), and that bus starts the keyring daemon
// and the accessibility bus on its own; all of them outlive the program, and the keyring daemon
// waits for a prompt. The program starts nothing of the kind: without a session bus it runs
// without one, and the keyring, the notifications and the single instance report themselves
// unavailable.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/common/env.hpp"

namespace zorvane::desktop {

// The address to put into DBUS_SESSION_BUS_ADDRESS, or none to leave the environment as it is:
// none when the variable names a bus, or when the user's bus socket "$XDG_RUNTIME_DIR/bus" exists
// (GLib and libdbus find that one themselves). Otherwise that socket's address (under
// /run/user/UID without XDG_RUNTIME_DIR): connecting to it fails at once while it does not
// exist, and finds the user's bus should one be started later. `exists` tells whether a path
// exists.
[[nodiscard]] std::optional<std::string> session_bus_fallback(const Environment& env, unsigned uid,
                                                              const std::function<bool(const std::string&)>& exists);

// Sets DBUS_SESSION_BUS_ADDRESS as session_bus_fallback says. From main, before any thread runs
// and before GLib, GTK or libdbus read it.
void keep_session_bus_from_autolaunching();

}  // namespace zorvane::desktop
