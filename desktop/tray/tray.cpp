/*
 * Builds the tray icon and its menu, routes clicks on them to the panel, settings, update and quit
 * actions, and switches clipboard recording on and off. build_tray must run first: it stores the
 * links that the handlers, labels and menu read, and the serial of the menu whose pause label is
 * changed later. A toggle records its target under the pause state's mutex, then a posted job
 * writes the setting and settles the record. Changes to the label and icon are posted to the main
 * thread, holding the application and tray state weakly. The tray state's mutex guards the links
 * and the menu serial.
 */
#include "desktop/tray/tray.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/panel/panel.hpp"
#include "desktop/state/state.hpp"
#include "desktop/tray/tray_frames.hpp"
#include "desktop/tray/tray_motion.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::string_view kTogglePauseItem = "toggle_pause";

// The links the tray was built with; empty ones before.
TrayLinks tray_links(TrayState& tray) {
  // Returns a copy, so callers run the link callbacks after the mutex is released. A callback may
  // then use the tray state itself without blocking on this lock.
  base::MutexLock g(tray.mutex);
  return tray.links;
}

// The panel the tray's clicks show; one with no parts when the tray has none.
std::shared_ptr<Panel> tray_panel(TrayState& tray) {
  // The result is never null, so callers dereference it without a check.
  if (auto panel = tray_links(tray).panel.lock()) return panel;
  return std::make_shared<Panel>();
}

bool tray_is_english(TrayState& tray) { return app_is_english(tray_links(tray).state.lock().get()); }

// One toggle has finished (successfully or not).
void finish_toggle(PauseState& pause, std::optional<bool> stored) {
  base::MutexLock g(pause.mutex);
  if (stored) pause.paused = *stored;
  // The request is dropped just with the last toggle under way. Take a start at false and two
  // quick clicks, requesting true and then false: after the first job `paused` is true, but a
  // third click must still flip the pending false to true.
  if (pause.in_flight <= 1) pause.requested.reset();
  pause.in_flight = pause.in_flight > 0 ? pause.in_flight - 1 : 0;
}

void run_pause_job(const shell::AppHandle& app, const std::weak_ptr<AppState>& state,
                   const std::shared_ptr<PauseState>& pause, const std::shared_ptr<store::Store>& core, bool target,
                   bool notify) {
  store::SettingsPatch patch;
  patch.paused = target;
  // The setting is written before `paused` changes, so a failed write leaves the old value in
  // place and shows no notification.
  if (auto r = core->update_settings(patch); !r) {
    finish_toggle(*pause, std::nullopt);
    base::log_error("failed to toggle pause state: " + r.error().message());
    return;
  }
  base::log_info(std::string("clipboard recording ") + (target ? "paused" : "resumed"));
  finish_toggle(*pause, target);
  if (!notify) return;
  const bool english = app_is_english(state.lock().get());
  if (target) {
    show_notification(app, english ? "Clipboard recording paused" : "已暂停记录剪贴板");
  } else {
    show_notification(app, english ? "Clipboard recording resumed" : "已恢复记录剪贴板");
  }
}

// Sets the icon without the motion worker (it refused the event).
void set_paused_icon(const shell::AppHandle& app, bool paused) {
  auto* tray = app->tray();
  // Without the icon there is nothing to change; a failure below is logged and the old icon stays.
  if (tray == nullptr || !tray->has(kTrayId)) return;
  auto image = decode_tray_frame(paused ? TrayFrame::Paused : TrayFrame::Rest);
  if (!image) {
    base::log_warn("failed to decode tray icon (paused=" + std::string(paused ? "true" : "false") +
                   "): " + image.error());
    return;
  }
  if (auto r = tray->set_icon(kTrayId, *image); !r) base::log_warn("failed to update tray icon: " + r.error());
}

}  // namespace

std::string tray_tooltip(bool english) { return english ? "Zorvane Clipboard" : "Zorvane 剪贴板"; }

std::string tray_pause_label(bool english, bool paused) {
  if (english) return paused ? "Resume Recording" : "Pause Recording";
  return paused ? "恢复记录" : "暂停记录";
}

std::vector<shell::MenuEntry> tray_menu_entries(bool english, bool paused,
                                                const std::optional<std::string>& ready_version) {
  std::vector<shell::MenuEntry> menu;
  menu.push_back({"show_panel", english ? "Open Panel" : "打开面板"});
  menu.push_back({"open_settings", english ? "Settings…" : "设置…"});
  menu.push_back({std::string(kTogglePauseItem), tray_pause_label(english, paused)});
  menu.push_back({});
  // The update item exists just while a version is ready, so the menu has to be rebuilt when that
  // changes; see refresh_tray_menu.
  if (ready_version) {
    menu.push_back({"restart_to_update",
                    english ? "Restart to Update to " + *ready_version : "重启以更新到 " + *ready_version});
  }
  menu.push_back({"quit", english ? "Quit" : "退出"});
  return menu;
}

std::vector<shell::MenuEntry> build_tray_menu(TrayState& tray, bool paused) {
  const auto links = tray_links(tray);
  return tray_menu_entries(app_is_english(links.state.lock().get()), paused,
                           links.ready_version ? links.ready_version() : std::nullopt);
}

tl::expected<void, std::string> build_tray(const shell::AppHandle& app, const std::shared_ptr<TrayState>& state,
                                           bool paused, TrayLinks links) {
  auto* tray = app->tray();
  if (tray == nullptr) return tl::unexpected(std::string("build tray icon failed: the shell has no tray"));
  // Copied out before `links` is moved into the state, because it is needed again at the end.
  auto peer_health = links.peer_health;
  {
    base::MutexLock g(state->mutex);
    // Stored before the tooltip and menu are made, since both read the language from these links
    // and the menu also asks them for the ready version.
    state->links = std::move(links);
  }
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = tray_tooltip(tray_is_english(*state));
  spec.menu = build_tray_menu(*state, paused);
  if (auto image = decode_tray_frame(paused ? TrayFrame::Paused : TrayFrame::Rest)) {
    spec.icon = std::move(*image);
  } else {
    // A missing icon does not stop the tray from being built: the spec goes on without one.
    base::log_warn("failed to load tray icon, falling back to default window icon: " + image.error());
  }
  // The handlers hold the application and the tray's state weakly: the tray lives inside the
  // application, which owns its state.
  std::weak_ptr<shell::App> weak = app;
  std::weak_ptr<TrayState> weak_state = state;
  // Both are locked for the whole of the handling, so neither can go away halfway; a click that
  // arrives after either has gone is dropped.
  spec.on_menu = [weak, weak_state](const std::string& item) {
    auto a = weak.lock();
    auto s = weak_state.lock();
    if (a && s) handle_tray_menu_event(a, *s, item);
  };
  spec.on_button = [weak, weak_state](shell::TrayButton button) {
    auto a = weak.lock();
    auto s = weak_state.lock();
    if (a && s) handle_tray_icon_event(a, *s, button);
  };
  // On failure the function leaves here, with no menu serial stored and the motion not started.
  ZV_ASSIGN_OR_RETURN(auto created, tray->create(std::move(spec)), "build tray icon failed: " + error);
  {
    base::MutexLock g(state->mutex);
    state->toggle_item = created;
  }
  start_tray_motion(app, *state, paused, std::move(peer_health));
  base::log_info(std::string("system tray initialized (paused=") + (paused ? "true" : "false") +
                 ", show_permissions_item=false)");
  return {};
}

// Link callbacks may be empty, in which case the click does nothing, as with an unknown id. The
// ids must match those given in tray_menu_entries.
void handle_tray_menu_event(const shell::AppHandle& app, TrayState& tray, const std::string& item_id) {
  if (item_id == "show_panel") {
    start_hotkey_flow(app, *tray_panel(tray), "tray", std::nullopt);
  } else if (item_id == "open_settings") {
    if (auto open = tray_links(tray).open_settings) open(app);
  } else if (item_id == kTogglePauseItem) {
    toggle_pause(app, tray_links(tray).state.lock(), false);
  } else if (item_id == "restart_to_update") {
    if (auto restart = tray_links(tray).restart_to_update) restart(app);
  } else if (item_id == "quit") {
    if (auto quit = tray_links(tray).quit) quit(app);
  }
}

void handle_tray_icon_event(const shell::AppHandle& app, TrayState& tray, shell::TrayButton button) {
  const auto panel = tray_panel(tray);
  switch (button) {
    case shell::TrayButton::LeftPressed: tray_press_started(app, *panel); return;
    case shell::TrayButton::LeftReleased:
      // The panel flow starts on release, not on press, and the release is reported to the panel
      // before it starts.
      tray_press_released(app, *panel);
      start_hotkey_flow(app, *panel, "tray", std::nullopt);
      return;
  }
}

void toggle_pause(const shell::AppHandle& app, const std::shared_ptr<AppState>& state, bool notify) {
  if (!state) return;
  const auto& pause = state->pause_state();
  bool target = false;
  {
    base::MutexLock g(pause->mutex);
    // The newest request counts before the stored value, so clicks made faster than the writes
    // still alternate. From `paused` false, the first click targets true and a second one, before
    // the first job ends, targets false.
    target = !pause->requested.value_or(pause->paused);
    pause->requested = target;
    ++pause->in_flight;
  }
  // The job keeps the pause state and the store alive but not the application state, which it
  // needs just for the language of the notification.
  const bool sent = pause->toggles.post(
      [app, weak_state = std::weak_ptr<AppState>(state), pause, core = state->core(), target, notify] {
        run_pause_job(app, weak_state, pause, core, target, notify);
      });
  if (!sent) {
    // A refused job will never settle its toggle, so it is done here. Otherwise the count would
    // stay above zero and the request would keep overriding `paused`.
    finish_toggle(*pause, std::nullopt);
    base::log_error("pause toggle worker is gone");
  }
}

void set_tray_pause_label(const shell::AppHandle& app, TrayState& state, bool paused) {
  auto* tray = app->tray();
  if (tray == nullptr) return;
  std::optional<shell::MenuSerial> menu;
  {
    // The lock covers just the copy of the serial: tray_is_english below takes the same mutex.
    // Before build_tray has stored a serial there is no label to set.
    base::MutexLock g(state.mutex);
    menu = state.toggle_item;
  }
  if (!menu) return;
  // A label that cannot be set stays as it was: the next toggle sets it again.
  (void)tray->set_item_label(kTrayId, *menu, kTogglePauseItem, tray_pause_label(tray_is_english(state), paused));
}

void apply_paused_to_tray(const shell::AppHandle& app, const std::shared_ptr<TrayState>& tray, bool paused) {
  // The motion worker normally changes the icon. Its answer travels with the posted task, which
  // sets the icon directly if the worker refused, so a pause still shows.
  const bool taken = post_tray_motion(tray.get(), SetPaused{paused});
  post_to_main_thread(*app, [weak = std::weak_ptr<shell::App>(app), weak_tray = std::weak_ptr<TrayState>(tray),
                             paused, taken] {
    auto a = weak.lock();
    if (!a) return;
    if (auto t = weak_tray.lock()) set_tray_pause_label(a, *t, paused);
    if (!taken) set_paused_icon(a, paused);
  });
}

void post_tray_menu_refresh(const shell::AppHandle& app, const std::shared_ptr<TrayState>& tray) {
  post_to_main_thread(*app, [weak = std::weak_ptr<shell::App>(app), weak_tray = std::weak_ptr<TrayState>(tray)] {
    auto a = weak.lock();
    auto t = weak_tray.lock();
    if (!a || !t) return;
    if (auto r = refresh_tray_menu(a, *t); !r) base::log_warn("failed to refresh tray update item: " + r.error());
  });
}

tl::expected<void, std::string> refresh_tray_menu(const shell::AppHandle& app, TrayState& state) {
  auto* tray = app->tray();
  // Having no tray or no icon counts as success, as there is no menu to refresh.
  if (tray == nullptr || !tray->has(kTrayId)) return {};
  bool paused = false;
  if (auto app_state = tray_links(state).state.lock()) {
    // The value is copied under the pause mutex, which is released before the menu is built. If
    // the application state is gone, the menu is built as not paused.
    base::MutexLock g(app_state->pause_state()->mutex);
    paused = app_state->pause_state()->paused;
  }
  ZV_ASSIGN_OR_RETURN(auto menu, tray->set_menu(kTrayId, build_tray_menu(state, paused)),
      "build tray menu failed: " + error);
  base::MutexLock g(state.mutex);
  // Label changes name the menu by its serial, so the new one replaces the old. When set_menu
  // fails this is not reached and the old serial stays.
  state.toggle_item = menu;
  return {};
}

bool cursor_over_tray_icon(const shell::AppHandle& app) {
  auto test = [&app] {
    auto* tray = app->tray();
    if (tray == nullptr || !tray->has(kTrayId)) return false;
    const auto rect = tray->icon_rect(kTrayId);
    const auto cursor = tray->cursor_position();
    // An unknown position or an empty rectangle counts as not over the icon.
    if (!rect || !cursor || rect->width <= 0 || rect->height <= 0) return false;
    const auto [x, y] = *cursor;
    // The right and bottom edges are outside: an icon at x 100 with width 24 covers 100 up to, but
    // not including, 124.
    return rect->x <= x && x < rect->x + rect->width && rect->y <= y && y < rect->y + rect->height;
  };
  if (app->is_main_thread()) return test();
  // Off the main thread the test is run there and waited for; if no answer comes within the
  // timeout, the result is false.
  auto r = run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout, test);
  return r && *r;
}

}  // namespace zorvane::desktop
