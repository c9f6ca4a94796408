// The shell backend of this desktop: GTK 3 on the default GLib main context, with GApplication on
// the session bus for the single instance.
//
// Why the session bus: owning a well-known bus name is atomic, so two launches racing each other
// cannot both become the first, a crashed instance leaves no stale lock or socket behind, only the
// user's own processes reach the user's session bus, and GApplication forwards a second launch's
// whole command line (and its working directory) to the running instance, whose handler runs on
// the main thread; the second process then exits.
//
// Bus names cannot have an element that starts with a digit, and the data-directory suffix of the
// identifier may; `bus_application_id` maps the identifier for the bus only (an element starting
// with a digit gets a leading "_"). Everything else keeps the identifier as it is.
//
// SIGTERM, SIGINT and SIGHUP become exit requests (no code), so a logout or `kill` runs the quit
// path and closes the history cleanly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::shell {

[[nodiscard]] std::string bus_application_id(std::string_view identifier);

[[nodiscard]] std::unique_ptr<Backend> make_gtk_backend();

}  // namespace zorvane::desktop::shell
