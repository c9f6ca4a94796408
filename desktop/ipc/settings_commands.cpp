// The settings window's commands. `set_settings` applies an update in a fixed order (hotkey, login
// item, stored record, then the three switches kept in marker files), undoing the hotkey and the
// login item when the record cannot be stored. It runs as one blocking job: the hotkey move waits
// for the main thread, and the store write may wait for the writer.
#include "desktop/ipc/settings_commands.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/expected_macros.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/hotkeys/summon_hotkey.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/hotkey_links.hpp"
#include "desktop/ipc/settings_dto.hpp"
#include "desktop/state/switches.hpp"
#include "desktop/panel/panel.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/ipc/store_notices.hpp"
#include "desktop/lan/lan_sync.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop::ipc {

namespace {

// ---- get_settings ----

base::Task<BodyResult> get_settings(AsyncCall call) {
  auto store = call.inject.state->core();
  auto unknown_source = call.inject.state->unknown_source();
  DesktopSwitches switches = desktop_switches(call.inject.state.get(), call.inject.auto_clipboard, call.inject.peer);
  auto dto_job = [store, unknown_source, switches]() mutable -> tl::expected<SettingsDto, Failure> {
    ZV_ASSIGN_OR_RETURN(auto s, store->read_settings(), store_text(error));
    switches.record_unknown_source = unknown_source->on();
    return build_ui_settings(s, switches);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto dto, co_await run_blocking(call, std::move(dto_job)));
  co_return json_value(dto);
}

// ---- set_settings ----

tl::expected<void, std::string> set_autostart(const Services& services, bool on) {
  auto autostart = services.autostart.get();
  if (!autostart) return tl::unexpected(std::string("no autostart service"));
  if (!on) return autostart->disable();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(ec.message());
  return autostart->enable(exe);
}

// Steps 1 to 5 of the update: the hotkey, the login item and the stored record.
tl::expected<void, std::string> apply_patch(const shell::AppHandle& app, const Services& services,
                                            store::Store& store, SyncRuntime& sync, SettingsPatchDto& patch) {
  ZV_ASSIGN_OR_RETURN(auto current, store.read_settings(), error.message());
  const std::string old_spec = normalize_hotkey(current.hotkey);

  std::optional<std::string> new_spec;
  if (patch.store.hotkey) {
    ZV_ASSIGN_OR_RETURN(auto canonical, validate_settings_hotkey(*patch.store.hotkey, "set_settings"));
    new_spec = std::move(canonical);
    auto extra = services.extra_hotkeys.get();  // not injected: consulted when it exists
    if (*new_spec != old_spec && extra && extra->uses_spec(*new_spec)) {
      return tl::unexpected("HOTKEY_REGISTER_FAILED:" + *new_spec);
    }
    patch.store.hotkey = *new_spec;
  }
  // Set with the state, which the command has.
  const HotkeyLinks links = hotkey_links(services);
  const auto set_error = [&links](std::optional<std::string> error) {
    if (links.summon) links.summon->set_hotkey_error(std::move(error));
  };
  const bool error_recorded = links.summon && links.summon->hotkey_error().has_value();

  if (patch.store.auto_download_mb) sync.set_auto_download_chosen();

  bool moved = false;
  if (new_spec && (*new_spec != old_spec || error_recorded)) {
    if (auto r = update_hotkey_on_main_thread(app, links, old_spec, *new_spec); !r) {
      base::log_warn("set_settings hotkey registration failed for '" + *new_spec + "': " + r.error());
      return tl::unexpected("HOTKEY_REGISTER_FAILED:" + *new_spec);
    }
    set_error(std::nullopt);
    base::log_info("global hotkey re-registered: " + *new_spec);
    moved = true;
  }
  auto move_back = [&](std::string_view after) {
    if (!moved) return;
    if (auto r = update_hotkey_on_main_thread(app, links, *new_spec, old_spec); !r) {
      base::log_warn("rollback hotkey to '" + old_spec + "' failed after " + std::string(after) + ": " + r.error());
      set_error(old_spec + ": " + platform::hotkey_error_for_user(r.error()));
    }
  };

  bool autostart_switched = false;
  if (patch.store.launch_at_login && *patch.store.launch_at_login != current.launch_at_login) {
    const bool on = *patch.store.launch_at_login;
    if (auto r = set_autostart(services, on); !r) {
      base::log_warn(std::string("autostart set(") + (on ? "true" : "false") + ") failed: " + r.error());
      move_back("autostart error");
      return tl::unexpected("AUTOSTART_FAILED:" + r.error());
    }
    base::log_info(std::string("autostart updated: enabled=") + (on ? "true" : "false"));
    autostart_switched = true;
  }

  if (auto stored = store.update_settings(patch.store); !stored) {
    const std::string text = stored.error().message();
    base::log_warn("set_settings persistence failed: " + text + "; rolling back");
    // A damaged file refuses every save the same way until it is moved aside: the page says so
    // (naming the file) instead of asking for a retry.
    const std::string answer =
        store::is_damage_error(stored.error()) ? std::string(kHistoryDamagedPrefix) + store.db_path().string() : text;
    if (autostart_switched) {
      const bool back = current.launch_at_login;
      if (auto r = set_autostart(services, back); !r) {
        base::log_warn(std::string("rollback autostart to ") + (back ? "true" : "false") +
                       " failed after persistence error: " + r.error());
      }
    }
    move_back("persistence error");
    return tl::unexpected(answer);
  }
  base::log_info("settings updated and persisted");
  return {};
}

const char* on_off(bool on) { return on ? "on" : "off"; }

// Steps 6 to 8: the switches in their order. Whether one changed, and the failure that ended them.
struct SwitchOutcome {
  bool changed = false;
  std::optional<std::string> failure;
};

SwitchOutcome apply_switches(const Injected& inject, const SettingsPatchDto& patch) {
  SwitchOutcome out;
  if (patch.auto_clipboard) {
    const auto& sw = inject.auto_clipboard;
    auto r = sw ? save_auto_clipboard_setting(*sw, *patch.auto_clipboard) : tl::expected<bool, std::string>(false);
    if (!r) {
      out.failure = "auto clipboard setting not saved: " + r.error();
      return out;
    }
    if (*r) {
      base::log_info(std::string("auto clipboard: switched ") + on_off(*patch.auto_clipboard));
      out.changed = true;
    }
  }
  if (patch.record_unknown_source) {
    auto r = inject.state->unknown_source()->set(*patch.record_unknown_source);
    if (!r) {
      out.failure = "could not save the setting: " + r.error();
      return out;
    }
    if (*r) {
      base::log_info(std::string("record unknown source: switched ") + on_off(*patch.record_unknown_source));
      out.changed = true;
    }
  }
  if (patch.delete_scope_this_device) {
    const auto& peer = inject.peer;
    auto r = peer && peer->delete_scope ? peer->delete_scope->set_flag_file(*patch.delete_scope_this_device)
                                        : tl::expected<bool, std::string>(false);
    if (!r) {
      out.failure = "delete scope not saved: " + r.error();
      return out;
    }
    if (*r) {
      base::log_info(std::string("delete scope: ") + (*patch.delete_scope_this_device ? "ThisDevice" : "Everywhere"));
      out.changed = true;
    }
  }
  return out;
}

base::Task<BodyResult> set_settings(AsyncCall call) {
  auto patch = read_settings_patch(*call.record(0));  // checked by the argument reader already
  if (!patch) co_return tl::unexpected(Failure(patch.error()));
  auto done_job = [app = call.app, services = call.services, inject = call.inject, state = call.inject.state,
                   sync = call.inject.sync, patch = std::move(*patch)]() mutable -> tl::expected<std::monostate, Failure> {
    base::MutexLock g(state->settings_update_mutex);
    auto& store = *state->core();
    ZV_TRY(apply_patch(app, *services, store, *sync, patch), Failure(error));
    // A switch that changed is announced even when a later one fails: the page must not show the
    // old value as if everything had been put back.
    const SwitchOutcome switched = apply_switches(inject, patch);
    if (switched.changed) {
      ZV_ASSIGN_OR_RETURN(auto now, store.read_settings(), store_text(error));
      emit_settings_changed(app, *services, now);
    }
    if (switched.failure) return tl::unexpected(Failure(*switched.failure));
    return std::monostate{};
  };
  auto done = co_await run_blocking(call, std::move(done_job));
  // collapseOnBlur may have changed, whatever else happened.
  post_hook_resync(call.app, *panel_or_empty(*call.services));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return null_value();
}

}  // namespace

void install_settings_commands() {
  register_async_body("get_settings", get_settings);
  register_async_body("set_settings", set_settings);
}

}  // namespace zorvane::desktop::ipc
