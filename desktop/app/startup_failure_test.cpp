/*
 * Checks the start-up dialog and the log line against whole expected strings. Three failures are
 * built by hand, one per path through startup_error_dialog: a history file with the default cause,
 * one with NoAccess, and a step without a file. A table pairs them with a language and an optional
 * log file, and one loop compares the results. No file is opened or probed, so the paths need not
 * exist.
 */
#include "desktop/app/startup_failure.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorvane::desktop {
namespace {

// The dialog's words, whole, for the history and for any other step, in both languages.
TEST(StartupErrorDialog, NamesTheFileKeepsTheErrorAndSaysWhatToDo) {
  // Repeated inside the expected texts, which shows that the failure's own words come through
  // unchanged, in the Chinese dialog too.
  const std::string error = "Core::open failed: database error: file is not a database";
  // No cause is passed, so the constructor's default, Unusable, selects the advice about a full
  // disk and moving the file away.
  const SetupFailure history(error, "/home/u/.local/share/zorvane/zorvane.db");
  const std::string open_error = "Core::open failed: database error: unable to open database file";
  const SetupFailure no_access(open_error, "/home/u/.local/share/zorvane/zorvane.db", HistoryCause::NoAccess);
  // The one-argument constructor leaves history_file empty, so this failure gets neither advice
  // nor a file name.
  const SetupFailure tray("build tray icon failed: create refused");
  const std::filesystem::path log = "/home/u/.cache/zorvane/zorvane.log";
  struct Case {
    const char* name;
    bool english;
    // Must refer to one of the named failures above. The vector copies each Case, and a copied
    // reference to a temporary made in the initializer would dangle.
    const SetupFailure& failure;
    // With nullopt the dialog ends after the failure's text, without a blank line or a log label.
    std::optional<std::filesystem::path> log;
    StartupErrorDialog want;
  };
  const std::vector<Case> cases = {
      {"history, English", true, history, log,
       {"Zorvane could not start",
        "Zorvane cannot open, read or write its history file /home/u/.local/share/zorvane/zorvane.db.\n\n" + error +
            "\n\nWhat you can do:\n"
            "- If the disk is full, free some space, then try again.\n"
            "- To start with an empty history, quit Zorvane and move the file (with zorvane.db-wal and zorvane.db-shm "
            "beside it, if they are there) into another folder, keeping it; then start Zorvane again.\n\n"
            "Log file: /home/u/.cache/zorvane/zorvane.log"}},
      {"history, Chinese", false, history, log,
       {"Zorvane 无法启动",
        "Zorvane 无法打开、读取或写入历史文件 /home/u/.local/share/zorvane/zorvane.db。\n\n" + error +
            "\n\n您可以：\n"
            "- 如果磁盘已满，请释放一些空间，然后重试。\n"
            "- 如要以空的历史记录启动，请退出 Zorvane，把该文件（连同旁边的 zorvane.db-wal 和 zorvane.db-shm，如果有）"
            "移到另一个文件夹并保留，然后重新启动 Zorvane。\n\n"
            "日志文件：/home/u/.cache/zorvane/zorvane.log"}},
      // A file this user may not read or write: its owner and permissions are what to check.
      {"no access, English", true, no_access, log,
       {"Zorvane could not start",
        "Zorvane cannot open, read or write its history file /home/u/.local/share/zorvane/zorvane.db.\n\n" + open_error +
            "\n\nWhat you can do:\n"
            "- Zorvane may not read or write the file. Check its owner and its permissions (and those of "
            "zorvane.db-wal and zorvane.db-shm beside it, if they are there): they must be yours, and you must be "
            "able to read and write them; then start Zorvane again.\n\n"
            "Log file: /home/u/.cache/zorvane/zorvane.log"}},
      {"no access, Chinese", false, no_access, log,
       {"Zorvane 无法启动",
        "Zorvane 无法打开、读取或写入历史文件 /home/u/.local/share/zorvane/zorvane.db。\n\n" + open_error +
            "\n\n您可以：\n"
            "- Zorvane 没有读取或写入该文件的权限。请检查它（以及旁边的 zorvane.db-wal 和 zorvane.db-shm，如果有）"
            "的权限和所有者：它们应属于您，并且您可以读写；然后重新启动 Zorvane。\n\n"
            "日志文件：/home/u/.cache/zorvane/zorvane.log"}},
      {"another step, Chinese", false, tray, log,
       {"Zorvane 无法启动", "build tray icon failed: create refused\n\n日志文件：/home/u/.cache/zorvane/zorvane.log"}},
      {"another step, no log, English", true, tray, std::nullopt,
       {"Zorvane could not start", "build tray icon failed: create refused"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(startup_error_dialog(c.english, c.failure, c.log), c.want) << c.name;
  // The log line has no headline, advice or cause, just the text and the file in brackets.
  EXPECT_EQ(setup_failure_line(history), error + " (history file /home/u/.local/share/zorvane/zorvane.db)");
  // Without a history file the text is returned as it stands, with no empty brackets.
  EXPECT_EQ(setup_failure_line(tray), "build tray icon failed: create refused");
}

}  // namespace
}  // namespace zorvane::desktop
