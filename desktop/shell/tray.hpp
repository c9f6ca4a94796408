// The shell's tray icon and system notifications, as the backends provide them.
//
// Tray: one icon per id with a tooltip, a picture and a menu of items and separators. The shell
// opens the menu on a right click by itself; left-button presses and releases go to the
// program's handler, menu choices to its menu handler with the item's id. Every call and every
// handler runs on the main thread. A menu is replaced whole; `set_item_label` names the menu it
// was meant for, so a label change aimed at a menu that has been replaced since fails instead of
// touching the new one.
//
// Notifications: a title and a body, shown by the desktop's notification service; callable from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zorvane::desktop::shell {

// 8-bit RGBA pixels, row by row without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string label;
  [[nodiscard]] bool separator() const noexcept { return id.empty(); }
};

enum class TrayButton : std::uint8_t { LeftPressed, LeftReleased };

// A rectangle in the screen's physical pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  std::optional<Image> icon;  // none: the application's default window icon, if it has one
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(TrayButton)> on_button;
};

// Identifies one menu of a tray (a new one per set_menu).
using MenuSerial = std::uint64_t;

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // The serial of its menu, or the backend's error.
  [[nodiscard]] virtual tl::expected<MenuSerial, std::string> create(TraySpec spec) = 0;
  [[nodiscard]] virtual bool has(std::string_view id) const = 0;
  [[nodiscard]] virtual tl::expected<MenuSerial, std::string> set_menu(std::string_view id,
                                                                       std::vector<MenuEntry> menu) = 0;
  [[nodiscard]] virtual tl::expected<void, std::string> set_item_label(std::string_view id, MenuSerial menu,
                                                                       std::string_view item,
                                                                       std::string_view label) = 0;
  [[nodiscard]] virtual tl::expected<void, std::string> set_icon(std::string_view id, const Image& icon) = 0;
  // The icon's rectangle; none while it is not embedded anywhere.
  [[nodiscard]] virtual std::optional<ScreenRect> icon_rect(std::string_view id) const = 0;
  // The pointer's position in the same pixels as icon_rect.
  [[nodiscard]] virtual std::optional<std::pair<int, int>> cursor_position() const = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands a notification over without waiting for the notification service; an error only where
  // it cannot even be handed over (a backend whose service refuses later logs that itself).
  [[nodiscard]] virtual tl::expected<void, std::string> show(const std::string& title, const std::string& body) = 0;
};

}  // namespace zorvane::desktop::shell
