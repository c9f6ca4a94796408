// System notifications titled "Zorvane", through the shell's notification plug-in.
#pragma once

#include <string>

#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

inline constexpr const char* kNotificationTitle = "Zorvane";

// Shows the notification; a failure is logged (WARN "could not show updater notification: {}").
// Any thread.
void show_notification(const shell::AppHandle& app, const std::string& body);

// The text shown when a quit or restart was deferred for `code` (a refusal code or a failure
// text); none for "app_closing" and "no_update_ready".
[[nodiscard]] std::optional<std::string> deferred_restart_text(bool english, const std::string& code);

}  // namespace zorvane::desktop
