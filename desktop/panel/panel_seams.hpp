// The panel's steps that start-up, the tray, the hotkey flow and the quit path call: its window and
// geometry worker at start-up, its show and hide, the tray-click hold, its teardown at exit
// (desktop/panel/panel_seams.cpp and desktop/panel/panel.cpp). Each takes the `Panel` the start-up
// made (desktop/panel/panel_handle.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/paste_target.hpp"

namespace zorvane::desktop {

void start_geometry_store_worker(const shell::AppHandle& app, const Panel& panel);
void install_panel_window_handler(const shell::AppHandle& app, Panel& panel);
[[nodiscard]] tl::expected<void, std::string> init_panel(const shell::AppHandle& app, Panel& panel);

// Filled by the panel (panel_seams.cpp) and the tray. A test gives its panel `SeamOverrides`
// (Panel::set_overrides) to stand in for the window and to observe the calls.
struct SeamOverrides {
  std::function<tl::expected<void, std::string>(std::uint64_t epoch, const PanelAnchor& anchor,
                                                PanelShowSource source, bool was_visible)>
      place_and_show_panel;
  std::function<void(PanelHideReason reason, std::uint64_t epoch)> spawn_panel_hide;
};
// Main thread: places and shows the panel for the show accepted with `epoch`.
[[nodiscard]] tl::expected<void, std::string> place_and_show_panel(const shell::AppHandle& app, Panel& panel,
                                                                 std::uint64_t epoch, const PanelAnchor& anchor,
                                                                 PanelShowSource source, bool was_visible);
// Starts the hide of the panel shown at `epoch` without waiting for it.
void spawn_panel_hide(const shell::AppHandle& app, Panel& panel, PanelHideReason reason, std::uint64_t epoch);
// Centred for the launches and the tray; under the caret when a target was captured and the caret
// can be found (through the panel's caret application); else at the mouse pointer.
[[nodiscard]] PanelAnchor choose_panel_anchor(const Panel& panel, std::string_view source,
                                              const std::optional<platform::PasteTarget>& target);

// The tray-click hold of the panel: the left button went down / up on the tray icon.
void tray_press_started(const shell::AppHandle& app, const Panel& panel);
void tray_press_released(const shell::AppHandle& app, const Panel& panel);

[[nodiscard]] bool panel_visible(const Panel& panel);
// The panel's teardown at exit: geometry flushed, monitors stopped.
void panel_teardown(const shell::AppHandle& app, Panel& panel);

}  // namespace zorvane::desktop
