#include "desktop/app/startup_failure.hpp"

#include "desktop/common/history_texts.hpp"

namespace zorvane::desktop {

StartupErrorDialog startup_error_dialog(bool english, const SetupFailure& failure,
                                        const std::optional<std::filesystem::path>& log_file) {
  StartupErrorDialog dialog{english ? "Zorvane could not start" : "Zorvane 无法启动", failure.text};
  if (failure.history_file) dialog.text = history_unusable_text(english, failure.history_file->string(), failure.text);
  if (log_file) dialog.text += (english ? "\n\nLog file: " : "\n\n日志文件：") + log_file->string();
  return dialog;
}

std::string setup_failure_line(const SetupFailure& failure) {
  if (!failure.history_file) return failure.text;
  return failure.text + " (history file " + failure.history_file->string() + ")";
}

}  // namespace zorvane::desktop
