/*
 * Stands in for the tray and the notification service by keeping what the program set and handing
 * it back to tests. Each tray operation that can be made to fail checks for a planned failure
 * first, then that the tray exists, and only then changes the record. Menu serials tie label
 * changes to the menu they were meant for. Button presses and menu choices go the other way, from
 * a test to the handlers in the tray's spec.
 */
#include "desktop/shell/memory/memory_tray.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::shell {

// Uses up one planned failure per call: after fail_next("create", 2) two calls fail and the third
// goes through. The caller must hold mutex_.
bool MemoryTray::failing(const std::string& operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

tl::expected<MenuSerial, std::string> MemoryTray::create(TraySpec spec) {
  base::MutexLock g(mutex_);
  if (failing("create")) return tl::unexpected(std::string("create refused"));
  // There is room for one tray only, so a second create is refused whatever its id.
  if (spec_) return tl::unexpected("a tray with the id " + spec.id + " exists already");
  // The icon is copied before the spec is moved from on the next line.
  icons_.push_back(spec.icon);
  spec_.emplace(std::move(spec));
  // Create and set_menu draw from the same counter: create returns 1, the first set_menu after it
  // 2.
  return ++serial_;
}

bool MemoryTray::has(std::string_view id) const {
  base::MutexLock g(mutex_);
  return spec_ && spec_->id == id;
}

// Replaces the whole menu. A refused call leaves both the old menu and its serial valid.
tl::expected<MenuSerial, std::string> MemoryTray::set_menu(std::string_view id, std::vector<MenuEntry> menu) {
  base::MutexLock g(mutex_);
  if (failing("set_menu")) return tl::unexpected(std::string("set_menu refused"));
  if (!spec_ || spec_->id != id) return tl::unexpected(std::string("no such tray"));
  spec_->menu = std::move(menu);
  return ++serial_;
}

tl::expected<void, std::string> MemoryTray::set_item_label(std::string_view id, MenuSerial menu,
                                                           std::string_view item, std::string_view label) {
  base::MutexLock g(mutex_);
  if (failing("set_item_label")) return tl::unexpected(std::string("set_item_label refused"));
  // Only the newest serial is accepted. A label change carrying serial 1 after set_menu has
  // returned 2 fails, even if the new menu has an item with that id.
  if (!spec_ || spec_->id != id || menu != serial_) return tl::unexpected(std::string("no such menu"));
  for (auto& entry : spec_->menu) {
    if (entry.id == item) {
      entry.label = std::string(label);
      return {};
    }
  }
  return tl::unexpected(std::string("no such item"));
}

tl::expected<void, std::string> MemoryTray::set_icon(std::string_view id, const Image& icon) {
  base::MutexLock g(mutex_);
  if (failing("set_icon")) return tl::unexpected(std::string("set_icon refused"));
  if (!spec_ || spec_->id != id) return tl::unexpected(std::string("no such tray"));
  // Added to the history, not written to the spec, so a test can see each change in order.
  icons_.emplace_back(icon);
  return {};
}

std::optional<ScreenRect> MemoryTray::icon_rect(std::string_view id) const {
  base::MutexLock g(mutex_);
  // An unknown tray and a tray whose place was not set both give an empty result.
  if (!spec_ || spec_->id != id) return std::nullopt;
  return rect_;
}

std::optional<std::pair<int, int>> MemoryTray::cursor_position() const {
  base::MutexLock g(mutex_);
  return cursor_;
}

void MemoryTray::fail_next(const std::string& operation, int n) {
  base::MutexLock g(mutex_);
  // Replaces the count left from an earlier call instead of adding to it, so 0 cancels the planned
  // failures.
  failures_[operation] = n;
}

std::optional<std::string> MemoryTray::tooltip() const {
  base::MutexLock g(mutex_);
  if (!spec_) return std::nullopt;
  return spec_->tooltip;
}

std::vector<MenuEntry> MemoryTray::menu() const {
  base::MutexLock g(mutex_);
  if (!spec_) return {};
  // A copy, so the test can look at it while the main thread changes the menu.
  return spec_->menu;
}

std::vector<std::optional<Image>> MemoryTray::icons() const {
  base::MutexLock g(mutex_);
  return icons_;
}

void MemoryTray::set_icon_rect(std::optional<ScreenRect> rect) {
  base::MutexLock g(mutex_);
  rect_ = rect;
}

void MemoryTray::set_cursor(std::optional<std::pair<int, int>> at) {
  base::MutexLock g(mutex_);
  cursor_ = at;
}

void MemoryTray::press(TrayButton button) {
  std::function<void(TrayButton)> handler;
  {
    base::MutexLock g(mutex_);
    // The handler is copied under the lock and called after it is released, because a handler may
    // well call back into the tray, for example to set a menu. Without a tray the press does
    // nothing.
    if (spec_) handler = spec_->on_button;
  }
  if (handler) handler(button);
}

// Calls the handler the same way as press. The id is passed on without a look at the menu.
void MemoryTray::choose(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    base::MutexLock g(mutex_);
    if (spec_) handler = spec_->on_menu;
  }
  if (handler) handler(item_id);
}

tl::expected<void, std::string> MemoryNotifier::show(const std::string& title, const std::string& body) {
  base::MutexLock g(mutex_);
  if (failures_ > 0) {
    // A refused notification uses up one planned failure and is not recorded as shown.
    --failures_;
    return tl::unexpected(std::string("notification refused"));
  }
  shown_.emplace_back(title, body);
  return {};
}

void MemoryNotifier::fail_next(int n) {
  base::MutexLock g(mutex_);
  failures_ = n;
}

std::vector<std::pair<std::string, std::string>> MemoryNotifier::shown() const {
  base::MutexLock g(mutex_);
  return shown_;
}

}  // namespace zorvane::desktop::shell
