// System notifications titled "Zorvane", through the shell's notification plug-in.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

class AppState;

inline constexpr const char* kNotificationTitle = "Zorvane";

// Shows the notification; a failure is logged (WARN "could not show updater notification: {}").
// Any thread.
void show_notification(const shell::AppHandle& app, const std::string& body);

// The text shown when a quit or restart was deferred for `code` (a refusal code or a failure
// text); none for "app_closing" and "no_update_ready".
[[nodiscard]] std::optional<std::string> deferred_restart_text(bool english, const std::string& code);

// The notification that the history file is damaged, naming it and saying what the user can do.
[[nodiscard]] std::string database_damaged_text(bool english, const std::string& file);

// Tells the user of a damaged history file, the first time `told` is clear (once per start: the
// store reports a check's findings, the first failed read and the first failed write); later
// reports were told already. In the UI language of `state` (the session's without one). Any
// thread; hands the notification over without waiting on it.
void tell_database_damaged(const shell::AppHandle& app, const AppState* state, std::atomic<bool>& told,
                           const std::string& file);

// The notification that copies are not being saved because the history file is damaged where
// they would go, naming it and saying what the user can do: export what can still be read, and
// start again with the file moved aside to have copies saved again.
[[nodiscard]] std::string copies_not_saved_text(bool english, const std::string& file);

// Tells the user that new copies are not being saved, the first time `told` is clear (once per
// start: every later copy fails the same way). As `tell_database_damaged` otherwise.
void tell_copies_not_saved(const shell::AppHandle& app, const AppState* state, std::atomic<bool>& told,
                           const std::string& file);

// The notification that copies are not being saved because the disk holding the history's
// folder `folder` is full, naming the folder and saying that freeing space there is enough.
[[nodiscard]] std::string disk_full_text(bool english, const std::string& folder);

// Tells the user that new copies are not being saved for a full disk, the first time `told` is
// clear. The caller clears `told` once a copy is saved again, so that the next time the disk fills
// is told as well. As `tell_database_damaged` otherwise.
void tell_disk_full(const shell::AppHandle& app, const AppState* state, std::atomic<bool>& told,
                    const std::string& folder);

// Enables the shell's notifications.
void add_notification_plugin(shell::Builder& builder);
// A notification that a restart or quit was deferred (by its refusal code or failure text), in the
// UI language of `state` (the session's without one).
void show_update_deferred_notification(const shell::AppHandle& app, const AppState* state, const std::string& code);
// A peer's text for a notification: "&", "<" and ">" as entities.
[[nodiscard]] std::string escape_notice_markup(std::string_view text);

}  // namespace zorvane::desktop
