/*
 * Builds the messages for a history file that cannot be used, in English or Chinese, and logs the
 * failed step. Both long texts name the file, quote the error unchanged and get the names of its
 * two companion files from wal_and_shm_names; they differ in their advice. history_step_failed
 * logs first and then returns the general text.
 */
#include "desktop/common/history_texts.hpp"

#include <filesystem>

#include "base/log.hpp"

namespace zorvane::desktop {

std::string wal_and_shm_names(bool english, const std::string& file) {
  // Keeps only the last path component: "/data/zorvane.db" gives "zorvane.db-wal and
  // zorvane.db-shm", while the messages show the main file's path as it was passed in.
  const std::string name = std::filesystem::path(file).filename().string();
  return name + "-wal" + (english ? " and " : " 和 ") + name + "-shm";
}

std::string history_unusable_text(bool english, const std::string& file, const std::string& error) {
  const std::string beside = wal_and_shm_names(english, file);
  // Both language versions carry the same advice, so a change to one belongs in the other too.
  if (english) {
    return "Zorvane cannot open, read or write its history file " + file + ".\n\n" + error +
           "\n\nWhat you can do:\n"
           "- If the disk is full, free some space, then try again.\n"
           "- To start with an empty history, quit Zorvane and move the file (with " + beside +
           " beside it, if they are there) into another folder, keeping it; then start Zorvane again.";
  }
  return "Zorvane 无法打开、读取或写入历史文件 " + file + "。\n\n" + error +
         "\n\n您可以：\n"
         "- 如果磁盘已满，请释放一些空间，然后重试。\n"
         "- 如要以空的历史记录启动，请退出 Zorvane，把该文件（连同旁边的 " + beside +
         "，如果有）移到另一个文件夹并保留，然后重新启动 Zorvane。";
}

std::string history_no_access_text(bool english, const std::string& file, const std::string& error) {
  const std::string beside = wal_and_shm_names(english, file);
  if (english) {
    return "Zorvane cannot open, read or write its history file " + file + ".\n\n" + error +
           "\n\nWhat you can do:\n"
           "- Zorvane may not read or write the file. Check its owner and its permissions (and those of " + beside +
           " beside it, if they are there): they must be yours, and you must be able to read and write them; then "
           "start Zorvane again.";
  }
  return "Zorvane 无法打开、读取或写入历史文件 " + file + "。\n\n" + error +
         "\n\n您可以：\n"
         "- Zorvane 没有读取或写入该文件的权限。请检查它（以及旁边的 " + beside +
         "，如果有）的权限和所有者：它们应属于您，并且您可以读写；然后重新启动 Zorvane。";
}

void log_history_step_failed(std::string_view step, const std::string& file, const std::string& error) {
  base::log_warn(std::string(step) + " failed: " + error + " (history file " + file + ")");
}

std::string history_step_failed(std::string_view step, bool english, const std::string& file,
                                const std::string& error) {
  // The log line is in English whatever `english` says; the flag affects only the returned text.
  log_history_step_failed(step, file, error);
  return history_unusable_text(english, file, error);
}

}  // namespace zorvane::desktop
