// The steps of start-up, launch and shut-down whose subsystems are not built yet: the panel and
// its windows, the tray, hotkeys, the web pages and their commands, the updater, cloud and LAN
// sync, save stages and device names. Each keeps its place in the order of the steps that call
// it and does nothing (and logs nothing) until its subsystem replaces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/store/store.hpp"
#include "platform/credential_store.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

// ---- the entry's shell builder ----
// The media URI scheme "zorvane-media" for the pages' images.
void register_media_scheme(shell::Builder& builder);
void add_notification_plugin(shell::Builder& builder);
void add_updater_plugin(shell::Builder& builder);
// The command dispatcher of the web pages.
void install_command_handler(shell::Builder& builder);

// ---- setup ----
void init_device_names(const std::filesystem::path& data_dir);
void start_stage_cleanup(const std::filesystem::path& data_dir);

// The handle of the user's credential store, under one service name, shared by cloud and LAN
// sync.
struct CredentialStore {
  std::string service;
  std::shared_ptr<platform::CredentialStore> store;
};

// The desktop's LAN sync controller.
struct PeerRuntime {
  // Deletes the item on this device (everywhere in the LAN group once LAN sync exists).
  [[nodiscard]] tl::expected<void, std::string> propagate_deletes(const std::string& item_id, bool everywhere);
  void set_app_handle(const shell::AppHandle& app);
  [[nodiscard]] bool delete_scope_everywhere() const noexcept { return false; }
  void shutdown();

  std::shared_ptr<store::Store> core;
};
[[nodiscard]] std::shared_ptr<PeerRuntime> load_peer_data_files(std::shared_ptr<store::Store> core,
                                                                const CredentialStore& credentials,
                                                                const std::filesystem::path& data_dir);

void detect_install_kind(const shell::AppHandle& app);
void start_geometry_store_worker(const shell::AppHandle& app);

// The desktop's cloud sync state.
struct SyncRuntime {
  std::atomic<bool> closing{false};
};
[[nodiscard]] std::shared_ptr<SyncRuntime> sync_setup_step(std::shared_ptr<store::Store> core,
                                                          const CredentialStore& credentials,
                                                          const std::filesystem::path& data_dir);
void restore_data_key_logged(SyncRuntime& runtime);
void stop_engine_on_close_task(const shell::AppHandle& app);
void subscribe_core_events(SyncRuntime& runtime, const shell::AppHandle& app);
void start_sync_at_launch(const std::shared_ptr<SyncRuntime>& runtime, const shell::AppHandle& app);
void start_peer_at_launch(const std::shared_ptr<PeerRuntime>& runtime);

// The automatic clipboard writer's starting input and one step of it; the step answers whether
// it wants to run again soon.
struct AutoClipboardInput {};
[[nodiscard]] std::optional<AutoClipboardInput> read_auto_clipboard_state(store::Store& store);
[[nodiscard]] bool auto_clipboard_step(store::Store& store, std::optional<AutoClipboardInput>& input);

// The extra hotkeys of "extra-hotkeys.json".
struct ExtraHotkeyState {};
[[nodiscard]] std::shared_ptr<ExtraHotkeyState> load_extra_hotkeys(const std::filesystem::path& data_dir);
void register_extra_hotkeys(const shell::AppHandle& app);

void install_panel_window_handler(const shell::AppHandle& app);
[[nodiscard]] tl::expected<void, std::string> init_panel(const shell::AppHandle& app);
void register_summon_hotkey(const shell::AppHandle& app, const std::string& spec);
[[nodiscard]] tl::expected<void, std::string> build_tray(const shell::AppHandle& app, bool paused);
void start_updater(const shell::AppHandle& app);

// ---- store notices ----
void apply_settings_to_updater(const shell::AppHandle& app, const store::Settings& settings);
void apply_paused_to_tray(const shell::AppHandle& app, bool paused);
void emit_settings_changed(const shell::AppHandle& app, const store::Settings& settings);
// Sends `items_changed` to every window (on the main thread).
void emit_items_changed(const shell::AppHandle& app, const store::ItemsChanged& change);
enum class TrayMotionEvent : std::uint8_t { LocalInsert, RemoteChange };
void post_tray_motion(TrayMotionEvent event);

// ---- launch ----
// The panel epoch mirror.
[[nodiscard]] std::optional<std::uint64_t> current_panel_epoch(const shell::AppHandle& app);
// Opens the onboarding window when it is due; true when it was opened or brought forward.
[[nodiscard]] tl::expected<bool, std::string> open_onboarding_if_needed(const shell::AppHandle& app);
// The hotkey flow: shows the panel, or hides it when it is shown.
void start_hotkey_flow(const shell::AppHandle& app, std::string_view source, std::optional<std::uint64_t> epoch);

// ---- quit and exit ----
[[nodiscard]] bool panel_visible(const shell::AppHandle& app);
void cancel_all_pairings(const shell::AppHandle& app);
void await_engine_slot(const shell::AppHandle& app);
// A notification that a restart or quit was deferred (by its refusal code or failure text).
void show_update_deferred_notification(const shell::AppHandle& app, const std::string& code);
// The panel's teardown at exit: geometry flushed, monitors stopped.
void panel_teardown(const shell::AppHandle& app);

}  // namespace zorvane::desktop
