/*
 * Turns a failed start-up step into the words the user and the log get. The cause found by probing
 * the history file's access picks between two advice texts, and a failure without a file keeps its
 * own text. The dialog follows the UI language, while the log line adds only English words.
 */
#include "desktop/app/startup_failure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/common/history_texts.hpp"

namespace zorvane::desktop {

HistoryCause history_cause_of(const std::filesystem::path& file) {
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    // The suffix goes after the whole name: h.db is probed as h.db, h.db-wal and h.db-shm.
    const std::string path = file.string() + suffix;
    // Against the effective user and its capabilities, as the open itself was.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
      return HistoryCause::NoAccess;
    }
  }
  // A missing file fails with ENOENT, which the loop passes over, so an absent side file does not
  // count as NoAccess.
  return HistoryCause::Unusable;
}

StartupErrorDialog startup_error_dialog(bool english, const SetupFailure& failure,
                                        const std::optional<std::filesystem::path>& log_file) {
  StartupErrorDialog dialog{english ? "Zorvane could not start" : "Zorvane 无法启动", failure.text};
  if (failure.history_file) {
    const std::string file = failure.history_file->string();
    dialog.text = failure.history_cause == HistoryCause::NoAccess ? history_no_access_text(english, file, failure.text)
                                                                   : history_unusable_text(english, file, failure.text);
  }
  // Added after the text is chosen, so it ends the history dialogs and the others alike.
  if (log_file) dialog.text += (english ? "\n\nLog file: " : "\n\n日志文件：") + log_file->string();
  return dialog;
}

std::string setup_failure_line(const SetupFailure& failure) {
  if (!failure.history_file) return failure.text;
  return failure.text + " (history file " + failure.history_file->string() + ")";
}

}  // namespace zorvane::desktop
