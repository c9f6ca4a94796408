// Why start-up stopped, and the dialog that tells the user: the program started at log-in has no
// terminal, so the dialog is all the user sees of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::desktop {

// Why the history could not be opened, read or written, as far as the advice differs: this
// process may not read or write the file (its mode or its owner), or anything else (a damaged
// file, a full disk, something else in its place).
enum class HistoryCause : std::uint8_t { Unusable, NoAccess };

// The failing step's text and, when the history could not be opened, read or written, its file.
struct SetupFailure {
  // Implicit: the start-up steps fail with their texts.
  SetupFailure(std::string text) : text(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  SetupFailure(std::string text, std::filesystem::path history_file, HistoryCause cause = HistoryCause::Unusable)
      : text(std::move(text)), history_file(std::move(history_file)), history_cause(cause) {}

  std::string text;
  std::optional<std::filesystem::path> history_file;
  HistoryCause history_cause = HistoryCause::Unusable;
};

// NoAccess when this process may not open the history file, or the write-ahead log or its index
// beside it, for reading and writing; Unusable otherwise (also when a file is missing). Checks the
// files' permissions only: nothing is opened or changed.
[[nodiscard]] HistoryCause history_cause_of(const std::filesystem::path& file);

struct StartupErrorDialog {
  std::string headline;
  std::string text;
  friend bool operator==(const StartupErrorDialog&, const StartupErrorDialog&) = default;
};

// In the UI language: the failure's text as it stands, for the history what the user can do
// (history_no_access_text or history_unusable_text, by its cause), and the log file when one is
// open.
[[nodiscard]] StartupErrorDialog startup_error_dialog(bool english, const SetupFailure& failure,
                                                      const std::optional<std::filesystem::path>& log_file);

// The failure's one line for the log and standard error: its text, and the history file it names.
[[nodiscard]] std::string setup_failure_line(const SetupFailure& failure);

}  // namespace zorvane::desktop
