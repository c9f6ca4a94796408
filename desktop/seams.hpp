// The steps of start-up, launch and shut-down whose subsystems are not built yet: the panel and
// its windows, the web pages and their commands, the updater,
// cloud and LAN sync and device names. Each keeps its place in the order of the
// steps that call it and does nothing (and logs nothing) until its subsystem replaces it; the
// panel's show answers that it did not happen.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/peer/discovery/mdns_service.hpp"
#include "core/store/store.hpp"
#include "base/async.hpp"
#include "base/mutex.hpp"
#include "desktop/peer/peer_runtime.hpp"
#include "desktop/panel_status.hpp"
#include "desktop/sync_runtime.hpp"
#include "platform/credential_store.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_motion.hpp"
#include "desktop/updater.hpp"  // Updater::ready_version for the tray and the quit path
#include "platform/paste_target.hpp"

namespace zorvane::desktop {

// ---- the entry's shell builder ----
// The media URI scheme "zorvane-media" for the pages' images.
void register_media_scheme(shell::Builder& builder);
// Enables the shell's notifications (desktop/notify.cpp).
void add_notification_plugin(shell::Builder& builder);
// The updater needs nothing of the shell's builder: it is set up by detect_install_kind.
void add_updater_plugin(shell::Builder& builder);
// The command dispatcher of the web pages.
void install_command_handler(shell::Builder& builder);

// ---- setup ----
// Loads the names of other devices ("device-sources.json") as the managed DeviceNames.
void init_device_names(const shell::AppHandle& app, const std::filesystem::path& data_dir);
// Removes the save stages a crash left behind (desktop/save_stage.cpp).
void start_stage_cleanup(const std::filesystem::path& data_dir);

// The handle of the user's credential store, under one service name, shared by cloud and LAN
// sync.
struct CredentialStore {
  std::string service;
  std::shared_ptr<platform::CredentialStore> store;
};

// The delete scope of the LAN group: on means a deletion stays on this device. Backed by the
// marker "delete-scope-this-device" of the data directory, read once at load; without a marker
// path (tests) only the in-memory value changes.
class DeleteScopeFlag {
 public:
  DeleteScopeFlag() = default;
  explicit DeleteScopeFlag(std::filesystem::path data_dir);
  [[nodiscard]] bool this_device() const noexcept { return on_.load(); }
  // Creates or removes the marker, then sets the value; whether it changed. The marker's I/O
  // error text on failure, and the value stays.
  [[nodiscard]] tl::expected<bool, std::string> set_flag_file(bool on);

 private:
  util::Mutex mutex_;
  std::filesystem::path marker_;
  std::atomic<bool> on_{false};
};

// The desktop's LAN sync controller: the managed state every peer command receives. `lan` is the
// runtime itself (desktop/peer/peer_runtime.hpp); a record made by hand (tests) has none and
// answers as outside a group.
struct PeerRuntime {
  PeerRuntime() = default;
  PeerRuntime(const PeerRuntime&) = delete;
  PeerRuntime& operator=(const PeerRuntime&) = delete;
  // Shuts the LAN side down, then its run-time, so that the tasks still waiting on it let go of
  // the node before the rest goes.
  ~PeerRuntime();

  // Deletes the item on this device only when `this_device` is set and this device is in a LAN
  // group; otherwise everywhere (once LAN sync exists).
  [[nodiscard]] tl::expected<void, std::string> propagate_deletes(const std::string& item_id, bool this_device);
  // Installs the sink that forwards the LAN events to the pages, the tray and the notifications.
  void set_app_handle(const shell::AppHandle& app);
  [[nodiscard]] bool delete_scope_this_device() const noexcept { return delete_scope->this_device(); }
  // The time this device joined its current LAN group; none outside a group.
  [[nodiscard]] std::optional<std::int64_t> refresh_join_time();
  void shutdown();

  std::shared_ptr<store::Store> core;
  std::shared_ptr<DeleteScopeFlag> delete_scope = std::make_shared<DeleteScopeFlag>();
  // The run-time of the node, its listener and its tasks; then the advertiser and the runtime.
  std::shared_ptr<util::Runtime> runtime;
  std::shared_ptr<peer::MdnsService> mdns;
  std::shared_ptr<PeerLan> lan;
  // Cuts the mDNS threads off the discovery channel; called before the run-time goes, since those
  // threads may outlive it.
  std::function<void()> close_discovery;
};
// A peer's text for a notification: "&", "<" and ">" as entities.
[[nodiscard]] std::string escape_notice_markup(std::string_view text);
// The sink of the LAN events: the pages' events, the tray's LAN state, the join notification.
void forward_peer_events(const std::weak_ptr<shell::App>& app, const PeerUiEvent& event);
[[nodiscard]] std::shared_ptr<PeerRuntime> load_peer_data_files(std::shared_ptr<store::Store> core,
                                                                const CredentialStore& credentials,
                                                                const std::filesystem::path& data_dir);

// The updater's setup step (desktop/updater_seams.cpp): the install kind of this copy, the
// `Updater` with its first status registered as managed state, its emitter started.
void detect_install_kind(const shell::AppHandle& app);
void start_geometry_store_worker(const shell::AppHandle& app);

// The desktop's cloud sync state: desktop/sync_runtime.hpp.
[[nodiscard]] std::shared_ptr<SyncRuntime> sync_setup_step(std::shared_ptr<store::Store> core,
                                                          const CredentialStore& credentials,
                                                          const std::filesystem::path& data_dir);
void restore_data_key_logged(SyncRuntime& runtime);
void stop_engine_on_close_task(const shell::AppHandle& app);
void subscribe_core_events(SyncRuntime& runtime, const shell::AppHandle& app);
void start_sync_at_launch(const std::shared_ptr<SyncRuntime>& runtime, const shell::AppHandle& app);
void start_peer_at_launch(const std::shared_ptr<PeerRuntime>& runtime);
// Opens the LAN group in the background (its failure is logged; the next peer command retries).
void start_peer_opening(const std::shared_ptr<PeerRuntime>& runtime);

// The automatic clipboard writer: desktop/auto_clipboard.hpp.

void install_panel_window_handler(const shell::AppHandle& app);
[[nodiscard]] tl::expected<void, std::string> init_panel(const shell::AppHandle& app);
// Records the running version and starts the periodic update check.
void start_updater(const shell::AppHandle& app);

// ---- store notices ----
void apply_settings_to_updater(const shell::AppHandle& app, const store::Settings& settings);
void emit_settings_changed(const shell::AppHandle& app, const store::Settings& settings);
// Sends `items_changed` to every window (on the main thread).
void emit_items_changed(const shell::AppHandle& app, const store::ItemsChanged& change);

// ---- the panel window and the pause toggle ----
// Filled by the panel (panel_seams.cpp) and the tray. A test registers `SeamOverrides` as managed
// state to stand in for the window and to observe the calls.
struct SeamOverrides {
  std::function<tl::expected<void, std::string>(std::uint64_t epoch, const PanelAnchor& anchor,
                                                PanelShowSource source, bool was_visible)>
      place_and_show_panel;
  std::function<void(PanelHideReason reason, std::uint64_t epoch)> spawn_panel_hide;
};
// Main thread: places and shows the panel for the show accepted with `epoch`.
[[nodiscard]] tl::expected<void, std::string> place_and_show_panel(const shell::AppHandle& app, std::uint64_t epoch,
                                                                 const PanelAnchor& anchor, PanelShowSource source,
                                                                 bool was_visible);
// Starts the hide of the panel shown at `epoch` without waiting for it.
void spawn_panel_hide(const shell::AppHandle& app, PanelHideReason reason, std::uint64_t epoch);
// Centred for the launches and the tray; under the caret when a target was captured and the caret
// can be found; else at the mouse pointer.
[[nodiscard]] PanelAnchor choose_panel_anchor(std::string_view source,
                                              const std::optional<platform::PasteTarget>& target);


// ---- launch ----
// Opens the onboarding window when it is due; true when it was opened or brought forward.
[[nodiscard]] tl::expected<bool, std::string> open_onboarding_if_needed(const shell::AppHandle& app);

// ---- the tray's neighbours ----
// The tray's "restart_to_update" item.
void restart_to_update_from_tray(const shell::AppHandle& app);
// The tray-click hold of the panel: the left button went down / up on the tray icon.
void tray_press_started(const shell::AppHandle& app);
void tray_press_released(const shell::AppHandle& app);

// ---- quit and exit ----
[[nodiscard]] bool panel_visible(const shell::AppHandle& app);
void cancel_all_pairings(const shell::AppHandle& app);
void await_engine_slot(const shell::AppHandle& app);
// A notification that a restart or quit was deferred (by its refusal code or failure text);
// desktop/notify.cpp.
void show_update_deferred_notification(const shell::AppHandle& app, const std::string& code);
// The panel's teardown at exit: geometry flushed, monitors stopped.
void panel_teardown(const shell::AppHandle& app);

}  // namespace zorvane::desktop
