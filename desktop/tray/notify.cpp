/*
 * Words the notices about deferred updates, a damaged history file and a full disk in English or
 * Chinese, and hands them to the shell. Each history notice has a function that builds its text,
 * escaping paths on the way, and one that passes this text to a shared helper along with the
 * caller's `told` flag. The helper sets that flag before it logs and notifies, so later calls stay
 * silent until the caller clears it. Deferral notices have no such flag and can appear each time.
 * A notification that fails is logged and goes no further.
 */
#include "desktop/tray/notify.hpp"

#include <optional>

#include "base/log.hpp"
#include "desktop/common/history_texts.hpp"
#include "desktop/panel/panel_seams.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop {

std::string escape_notice_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
  // becomes "a&lt;b&amp;c". Escaping a text twice would show the entities themselves. UTF-8 names
  // survive byte by byte, since no byte of a multi-byte character equals one of these three.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void show_notification(const shell::AppHandle& app, const std::string& body) {
  if (auto r = app->notify(kNotificationTitle, body); !r) {
    base::log_warn("could not show updater notification: " + r.error());
  }
}

std::optional<std::string> deferred_restart_text(bool english, const std::string& code) {
  if (code == "app_closing" || code == "no_update_ready") return std::nullopt;
  if (code == "panel_visible") {
    return english ? "Hide the panel before restarting to update." : "关闭面板后再重启以更新。";
  }
  if (code == "paste_in_progress") return english ? "Try again once the paste is complete." : "请在粘贴完成后重试。";
  if (code == "capture_queue_busy") {
    return english ? "Try again once clipboard capture is complete." : "请在剪贴板采集完成后重试。";
  }
  // Whatever is not a known code lands here and is shown as it came, after the general sentence.
  return english ? "Could not install the update. " + code : "无法安装更新。" + code;
}

std::string database_damaged_text(bool english, const std::string& file) {
  // The path is the user's own, but the notification service may read markup.
  const std::string name = escape_notice_markup(file);
  if (english) {
    return "The history file " + name +
           " is damaged. Zorvane keeps running and shows what it can read. Keep a copy of the file; "
           "Export history in Settings saves what can still be read.";
  }
  return "历史文件 " + name + " 已损坏。Zorvane 仍在运行，显示能读取的内容。请保留该文件的副本；在设置中“导出历史”可保存仍能读取的内容。";
}

namespace {

// Shows one notice of the history the first time `told` is clear, saying so in the log.
void tell_once(const shell::AppHandle& app, std::atomic<bool>& told, const std::string& told_line,
               const std::string& body, std::string_view notice) {
  // The exchange reads and sets the flag in one step, so when two threads report together just one
  // goes on. The flag is set before the notification is tried, so a failed one is not repeated by
  // the next report.
  if (told.exchange(true)) return;
  base::log_info(told_line);
  if (auto r = app->notify(kNotificationTitle, body); !r) {
    base::log_warn("could not show the " + std::string(notice) + " notification: " + r.error());
  }
}

}  // namespace

void tell_database_damaged(const shell::AppHandle& app, const AppState* state, std::atomic<bool>& told,
                           const std::string& file) {
  // The log line gets the path as it is, while the body gets it escaped. Both are built before the
  // flag is tested, even when nothing will be shown.
  tell_once(app, told, "telling the user the history file is damaged: " + file,
            database_damaged_text(app_is_english(state), file), "damaged history");
}

std::string copies_not_saved_text(bool english, const std::string& file) {
  const std::string name = escape_notice_markup(file);
  // The names are derived from the unescaped path and escaped afterwards. Passing `name` instead
  // would escape them twice.
  const std::string beside = escape_notice_markup(wal_and_shm_names(english, file));
  if (english) {
    return "The history file " + name +
           " is damaged where new copies are saved: new copies are not being saved. Keep a copy of the file; "
           "Export history in Settings saves what can still be read. To have new copies saved again, quit Zorvane, "
           "move the file (with " + beside + " beside it, if they are there) into another folder, keeping it, then "
           "start Zorvane again: it starts with an empty history.";
  }
  return "历史文件 " + name + " 在保存新复制内容的位置已损坏：新的复制内容不会被保存。请保留该文件的副本；在设置中“导出历史”可保存仍能读取的内容。"
         "如要重新保存新的复制内容，请退出 Zorvane，把该文件（连同旁边的 " + beside +
         "，如果有）移到另一个文件夹并保留，然后重新启动 Zorvane：它将以空的历史记录启动。";
}

void tell_copies_not_saved(const shell::AppHandle& app, const AppState* state, std::atomic<bool>& told,
                           const std::string& file) {
  tell_once(app, told, "telling the user new copies are not being saved to the damaged history file: " + file,
            copies_not_saved_text(app_is_english(state), file), "copies not saved");
}

std::string disk_full_text(bool english, const std::string& folder) {
  const std::string name = escape_notice_markup(folder);
  if (english) {
    return "The disk of the history folder " + name +
           " is full: new copies are not being saved. Free some space there; the copies made after that are saved "
           "again.";
  }
  return "历史文件夹 " + name + " 所在的磁盘已满：新的复制内容不会被保存。请在那里释放一些空间；之后的复制内容会再次被保存。";
}

void tell_disk_full(const shell::AppHandle& app, const AppState* state, std::atomic<bool>& told,
                    const std::string& folder) {
  tell_once(app, told, "telling the user new copies are not being saved: the disk of " + folder + " is full",
            disk_full_text(app_is_english(state), folder), "full disk");
}

void add_notification_plugin(shell::Builder& builder) { builder.notification_plugin(); }

void show_update_deferred_notification(const shell::AppHandle& app, const AppState* state, const std::string& code) {
  // An empty result means there is nothing to tell the user, so nothing is shown.
  if (auto text = deferred_restart_text(app_is_english(state), code)) show_notification(app, *text);
}

}  // namespace zorvane::desktop
