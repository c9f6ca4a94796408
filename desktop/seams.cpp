#include "desktop/seams.hpp"

namespace zorvane::desktop {

void register_media_scheme(shell::Builder&) {}
void add_notification_plugin(shell::Builder&) {}
void add_updater_plugin(shell::Builder&) {}
void install_command_handler(shell::Builder&) {}

void init_device_names(const std::filesystem::path&) {}
void start_stage_cleanup(const std::filesystem::path&) {}

tl::expected<void, std::string> PeerRuntime::propagate_deletes(const std::string& item_id, bool) {
  auto r = core->remove_item_and_notify(item_id);
  if (!r) return tl::unexpected(r.error().message());
  return {};
}
void PeerRuntime::set_app_handle(const shell::AppHandle&) {}
void PeerRuntime::shutdown() {}

std::shared_ptr<PeerRuntime> load_peer_data_files(std::shared_ptr<store::Store> core, const CredentialStore&,
                                                 const std::filesystem::path&) {
  auto runtime = std::make_shared<PeerRuntime>();
  runtime->core = std::move(core);
  return runtime;
}

void detect_install_kind(const shell::AppHandle&) {}
void start_geometry_store_worker(const shell::AppHandle&) {}

std::shared_ptr<SyncRuntime> sync_setup_step(std::shared_ptr<store::Store>, const CredentialStore&,
                                            const std::filesystem::path&) {
  return std::make_shared<SyncRuntime>();
}
void restore_data_key_logged(SyncRuntime&) {}
void stop_engine_on_close_task(const shell::AppHandle&) {}
void subscribe_core_events(SyncRuntime&, const shell::AppHandle&) {}
void start_sync_at_launch(const std::shared_ptr<SyncRuntime>&, const shell::AppHandle&) {}
void start_peer_at_launch(const std::shared_ptr<PeerRuntime>&) {}

std::optional<AutoClipboardInput> read_auto_clipboard_state(store::Store&) { return std::nullopt; }
bool auto_clipboard_step(store::Store&, std::optional<AutoClipboardInput>&) { return false; }

void install_panel_window_handler(const shell::AppHandle&) {}
tl::expected<void, std::string> init_panel(const shell::AppHandle&) { return {}; }
tl::expected<void, std::string> build_tray(const shell::AppHandle&, bool) { return {}; }
void start_updater(const shell::AppHandle&) {}

void apply_settings_to_updater(const shell::AppHandle&, const store::Settings&) {}
void apply_paused_to_tray(const shell::AppHandle&, bool) {}
void emit_settings_changed(const shell::AppHandle&, const store::Settings&) {}
void emit_items_changed(const shell::AppHandle&, const store::ItemsChanged&) {}
void post_tray_motion(TrayMotionEvent) {}

tl::expected<void, std::string> place_and_show_panel(const shell::AppHandle& app, std::uint64_t epoch,
                                                     const PanelAnchor& anchor, PanelShowSource source,
                                                     bool was_visible) {
  if (auto o = app->try_state<SeamOverrides>(); o && o->place_and_show_panel) {
    return o->place_and_show_panel(epoch, anchor, source, was_visible);
  }
  // No window: the show did not happen, so the status must not say it did.
  if (auto panel = app->try_state<PanelStatus>()) {
    panel->update([&](PanelStatusRecord& r) {
      if (r.epoch != epoch || !r.visible) return;
      r.visible = false;
      r.unfocused = false;
      r.pinned = false;
      r.hiding.reset();
      r.epoch = epoch + 1;
    });
  }
  return tl::unexpected(std::string("panel HWND unavailable"));
}

void spawn_panel_hide(const shell::AppHandle& app, PanelHideReason reason, std::uint64_t epoch) {
  if (auto o = app->try_state<SeamOverrides>(); o && o->spawn_panel_hide) o->spawn_panel_hide(reason, epoch);
}

PanelAnchor choose_panel_anchor(std::string_view source, const std::optional<platform::PasteTarget>&) {
  if (source == "single_instance" || source == "launch" || source == "tray") return PanelAnchor{PanelAnchor::Kind::Center, {}};
  // The caret's rectangle is not read on this system yet.
  return PanelAnchor{PanelAnchor::Kind::Mouse, {}};
}

void toggle_pause(const shell::AppHandle& app, bool notify) {
  if (auto o = app->try_state<SeamOverrides>(); o && o->toggle_pause) o->toggle_pause(notify);
}

tl::expected<bool, std::string> open_onboarding_if_needed(const shell::AppHandle&) { return false; }

bool panel_visible(const shell::AppHandle&) { return false; }
void cancel_all_pairings(const shell::AppHandle&) {}
void await_engine_slot(const shell::AppHandle&) {}
void show_update_deferred_notification(const shell::AppHandle&, const std::string&) {}
void panel_teardown(const shell::AppHandle&) {}

}  // namespace zorvane::desktop
