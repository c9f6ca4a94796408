// The in-memory tray and notification service of the memory backend. They record everything the
// program asks of them; a test reads the records and steers the tray (clicks, menu choices, the
// icon's place, the cursor) and makes the next calls fail. Tray calls happen on the backend's
// main thread, test reads on the test's thread: every member locks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/tray.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::shell {

class MemoryTray final : public TrayHost {
 public:
  tl::expected<MenuSerial, std::string> create(TraySpec spec) override;
  bool has(std::string_view id) const override;
  tl::expected<MenuSerial, std::string> set_menu(std::string_view id, std::vector<MenuEntry> menu) override;
  tl::expected<void, std::string> set_item_label(std::string_view id, MenuSerial menu, std::string_view item,
                                                 std::string_view label) override;
  tl::expected<void, std::string> set_icon(std::string_view id, const Image& icon) override;
  std::optional<ScreenRect> icon_rect(std::string_view id) const override;
  std::optional<std::pair<int, int>> cursor_position() const override;

  // ---- for tests ----
  // The next `n` calls of the named operation ("create", "set_menu", "set_item_label",
  // "set_icon") fail with "{operation} refused".
  void fail_next(const std::string& operation, int n);
  [[nodiscard]] std::optional<std::string> tooltip() const;
  [[nodiscard]] std::vector<MenuEntry> menu() const;
  // Every picture the icon had, the first one included (none for the default icon).
  [[nodiscard]] std::vector<std::optional<Image>> icons() const;
  void set_icon_rect(std::optional<ScreenRect> rect);
  void set_cursor(std::optional<std::pair<int, int>> at);
  // Deliver an icon button event or a menu choice, as the shell would (call on the main thread).
  void press(TrayButton button);
  void choose(const std::string& item_id);

 private:
  bool failing(const std::string& operation);

  mutable base::Mutex mutex_;
  std::optional<TraySpec> spec_ GUARDED_BY(mutex_);
  MenuSerial serial_ GUARDED_BY(mutex_) = 0;
  std::vector<std::optional<Image>> icons_ GUARDED_BY(mutex_);
  std::map<std::string, int> failures_;
  std::optional<ScreenRect> rect_ GUARDED_BY(mutex_);
  std::optional<std::pair<int, int>> cursor_;
};

class MemoryNotifier final : public Notifier {
 public:
  tl::expected<void, std::string> show(const std::string& title, const std::string& body) override;

  // The next `n` notifications fail with "notification refused".
  void fail_next(int n);
  // (title, body) of every notification shown.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  mutable base::Mutex mutex_;
  int failures_ = 0;
  std::vector<std::pair<std::string, std::string>> shown_ GUARDED_BY(mutex_);
};

}  // namespace zorvane::desktop::shell
