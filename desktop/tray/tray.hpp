// The tray icon with its tooltip and menu, the handlers of its clicks and menu choices, and the
// recording pause toggle. The icon's picture is the tray motion worker's (tray_motion.hpp).
//
// Threads: the tray and its menu belong to the main thread; `build_tray`, `refresh_tray_menu`
// and the handlers run there. `toggle_pause`, `apply_paused_to_tray`, `post_tray_menu_refresh`
// and `cursor_over_tray_icon` are callable from any thread.
//
// Pausing: the stored setting `paused` is the only truth. `toggle_pause` writes it on the worker
// "zorvane-toggle-pause", one toggle at a time in request order; a toggle requested while another
// is in flight flips the value that one requested, not the stored one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "desktop/shell/shell.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

inline constexpr std::string_view kTrayId = "zorvane-tray";

class AppState;
class Panel;
class TrayMotionQueue;

// What the tray reaches above itself, handed to `build_tray` by the start-up: the application's
// state (the pause and the UI language) and the panel its clicks show, both held weakly (the tray
// lives inside the application, which owns them); the updater's version ready to install (the
// menu's restart item), the settings window, the quit path's two entries (the restart to update
// and the quit), and LAN sync's health for the motion worker's start (read on the worker). Each
// left empty does nothing: no pause, the session's language, a panel with no parts, no ready
// version, the health unknown.
struct TrayLinks {
  std::weak_ptr<AppState> state;
  std::weak_ptr<Panel> panel;
  std::function<std::optional<std::string>()> ready_version;
  std::function<void(const shell::AppHandle&)> open_settings;
  std::function<void(const shell::AppHandle&)> restart_to_update;
  std::function<void(const shell::AppHandle&)> quit;
  std::function<std::uint8_t()> peer_health;
};

// The tray's own state, made by the start-up before anything can post to the tray: the menu that
// holds the current "toggle_pause" item, and the links the tray was built with (empty before).
struct TrayState {
  base::Mutex mutex;
  std::optional<shell::MenuSerial> toggle_item GUARDED_BY(mutex);
  TrayLinks links GUARDED_BY(mutex);
  // The queue of the tray motion worker (tray_motion.hpp); none before it starts. A queue whose
  // worker has ended (its application stopped) is replaced by the next start.
  std::shared_ptr<TrayMotionQueue> motion GUARDED_BY(mutex);
};

[[nodiscard]] std::string tray_tooltip(bool english);
// "Pause Recording" while recording, "Resume Recording" while paused (or the Chinese labels).
[[nodiscard]] std::string tray_pause_label(bool english, bool paused);
// The menu in order: show_panel, open_settings, toggle_pause, a separator, restart_to_update
// (only with a ready version), quit.
[[nodiscard]] std::vector<shell::MenuEntry> tray_menu_entries(bool english, bool paused,
                                                              const std::optional<std::string>& ready_version);

// The menu for `paused`, in the UI language of the tray's application state, with the updater's
// ready version.
[[nodiscard]] std::vector<shell::MenuEntry> build_tray_menu(TrayState& tray, bool paused);
// Builds the tray with its picture, records `links` in `tray` and starts the tray motion worker;
// an error text when the shell refuses. Main thread, once.
[[nodiscard]] tl::expected<void, std::string> build_tray(const shell::AppHandle& app,
                                                         const std::shared_ptr<TrayState>& tray, bool paused,
                                                         TrayLinks links);

void handle_tray_menu_event(const shell::AppHandle& app, TrayState& tray, const std::string& item_id);
void handle_tray_icon_event(const shell::AppHandle& app, TrayState& tray, shell::TrayButton button);

// Flips the recording pause of `state` on the worker; with `notify` the worker also shows a
// notification. Nothing without a state.
void toggle_pause(const shell::AppHandle& app, const std::shared_ptr<AppState>& state, bool notify);
// Relabels the current menu's pause item; errors are ignored. Main thread.
void set_tray_pause_label(const shell::AppHandle& app, TrayState& tray, bool paused);
// After every settings change: tells the motion worker and relabels the pause item of `tray`;
// sets the icon itself when the worker refuses the event. Without a tray state only the icon.
void apply_paused_to_tray(const shell::AppHandle& app, const std::shared_ptr<TrayState>& tray, bool paused);

// Rebuilds the menu of `tray` on the main thread; nothing without a tray state.
void post_tray_menu_refresh(const shell::AppHandle& app, const std::shared_ptr<TrayState>& tray);
// Rebuilds the menu (the update item may have come or gone). Main thread.
[[nodiscard]] tl::expected<void, std::string> refresh_tray_menu(const shell::AppHandle& app, TrayState& tray);

// Whether the pointer lies on the tray icon. Off the main thread it asks the main thread (300 ms)
// and answers false when that fails.
[[nodiscard]] bool cursor_over_tray_icon(const shell::AppHandle& app);

}  // namespace zorvane::desktop
