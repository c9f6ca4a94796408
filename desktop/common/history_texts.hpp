// What the user is told when the history file cannot be opened, read or written: the start-up
// dialog's words, in the UI language, and the log line of a step on the history that failed.
#pragma once

#include <string>
#include <string_view>

namespace zorvane::desktop {

// Names `file`, keeps `error` (the failure's own text) as it stands, and says what the user can
// do: free space when the disk is full, or move the file aside, keeping it, to start with an
// empty history. Nothing here touches the file: it is the user's.
[[nodiscard]] std::string history_unusable_text(bool english, const std::string& file, const std::string& error);

// A step on the history that failed with the store's `error`, logged as WARN "{step} failed:
// {error} (history file {file})".
void log_history_step_failed(std::string_view step, const std::string& file, const std::string& error);

// log_history_step_failed, answered with history_unusable_text's words for the page.
[[nodiscard]] std::string history_step_failed(std::string_view step, bool english, const std::string& file,
                                              const std::string& error);

}  // namespace zorvane::desktop
