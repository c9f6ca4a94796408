// What the user is told when the history file cannot be opened, read or written: the start-up
// dialog's words, in the UI language, and the log line of a step on the history that failed.
#pragma once

#include <string>
#include <string_view>

namespace zorvane::desktop {

// The write-ahead log and its index beside `file`, named for the user ("zorvane.db-wal and
// zorvane.db-shm"): whoever moves the file aside moves them with it, or a new history would take in
// the old one's last changes.
[[nodiscard]] std::string wal_and_shm_names(bool english, const std::string& file);

// Names `file`, keeps `error` (the failure's own text) as it stands, and says what the user can
// do: free space when the disk is full, or move the file aside, keeping it, to start with an
// empty history. Nothing here touches the file: it is the user's.
[[nodiscard]] std::string history_unusable_text(bool english, const std::string& file, const std::string& error);

// As history_unusable_text, for a file this user may not read or write: the advice is to check
// the permissions and the owner of the file and of the two files beside it.
[[nodiscard]] std::string history_no_access_text(bool english, const std::string& file, const std::string& error);

// A step on the history that failed with the store's `error`, logged as WARN "{step} failed:
// {error} (history file {file})".
void log_history_step_failed(std::string_view step, const std::string& file, const std::string& error);

// log_history_step_failed, answered with history_unusable_text's words for the page.
[[nodiscard]] std::string history_step_failed(std::string_view step, bool english, const std::string& file,
                                              const std::string& error);

}  // namespace zorvane::desktop
