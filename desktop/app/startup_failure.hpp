// Why start-up stopped, and the dialog that tells the user: the program started at log-in has no
// terminal, so the dialog is all the user sees of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::desktop {

// The failing step's text and, when the history could not be opened, read or written, its file.
struct SetupFailure {
  // Implicit: the start-up steps fail with their texts.
  SetupFailure(std::string text) : text(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  SetupFailure(std::string text, std::filesystem::path history_file)
      : text(std::move(text)), history_file(std::move(history_file)) {}

  std::string text;
  std::optional<std::filesystem::path> history_file;
};

struct StartupErrorDialog {
  std::string headline;
  std::string text;
  friend bool operator==(const StartupErrorDialog&, const StartupErrorDialog&) = default;
};

// In the UI language: the failure's text as it stands, for the history what the user can do
// (history_unusable_text), and the log file when one is open.
[[nodiscard]] StartupErrorDialog startup_error_dialog(bool english, const SetupFailure& failure,
                                                      const std::optional<std::filesystem::path>& log_file);

// The failure's one line for the log and standard error: its text, and the history file it names.
[[nodiscard]] std::string setup_failure_line(const SetupFailure& failure);

}  // namespace zorvane::desktop
