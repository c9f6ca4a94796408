#include "desktop/common/history_texts.hpp"

#include <filesystem>

#include "base/log.hpp"

namespace zorvane::desktop {

std::string history_unusable_text(bool english, const std::string& file, const std::string& error) {
  // The write-ahead log and its index belong to the file: moved without them, a new history
  // would take in the old one's last changes.
  const std::string name = std::filesystem::path(file).filename().string();
  const std::string beside = name + "-wal" + (english ? " and " : " 和 ") + name + "-shm";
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

void log_history_step_failed(std::string_view step, const std::string& file, const std::string& error) {
  base::log_warn(std::string(step) + " failed: " + error + " (history file " + file + ")");
}

std::string history_step_failed(std::string_view step, bool english, const std::string& file,
                                const std::string& error) {
  log_history_step_failed(step, file, error);
  return history_unusable_text(english, file, error);
}

}  // namespace zorvane::desktop
