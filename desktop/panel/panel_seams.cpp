// The start-up, launch and exit steps that the panel fills.
#include "desktop/panel/panel_seams.hpp"

#include "desktop/panel/panel.hpp"
#include "desktop/panel/panel_placement.hpp"

namespace zorvane::desktop {

void start_geometry_store_worker(const shell::AppHandle& app, const Panel& panel) {
  (void)ensure_geometry_registry(*app, panel);
}

void install_panel_window_handler(const shell::AppHandle& app, Panel& panel) { install_panel_close_handler(app, panel); }

tl::expected<void, std::string> init_panel(const shell::AppHandle& app, Panel& panel) {
  if (auto r = init_panel_window(app, panel); !r) return r;
  if (shell::Screen* screen = app->screen()) screen->prepare_caret_lookups();
  panel.set_caret_app(app);
  return {};
}

PanelAnchor choose_panel_anchor(const Panel& panel, std::string_view source,
                               const std::optional<platform::PasteTarget>& target) {
  if (source == "single_instance" || source == "launch" || source == "tray") {
    return PanelAnchor{PanelAnchor::Kind::Center, {}};
  }
  if (target) {
    const std::shared_ptr<shell::App> app = panel.caret_app();
    shell::Screen* screen = app ? app->screen() : nullptr;
    if (auto caret = screen != nullptr ? screen->caret_rect(target->process_id) : std::nullopt) {
      return PanelAnchor{PanelAnchor::Kind::Caret,
                         {round_to_pixel(caret->x), round_to_pixel(caret->y), round_to_pixel(caret->w),
                          round_to_pixel(caret->h)}};
    }
  }
  return PanelAnchor{PanelAnchor::Kind::Mouse, {}};
}

bool panel_visible(const Panel& panel) { return panel_state_snapshot(panel).visible; }

void panel_teardown(const shell::AppHandle& app, Panel& panel) { teardown_panel(app, panel); }

}  // namespace zorvane::desktop
