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

#include "core/util/log.hpp"
#include "desktop/extra_hotkeys.hpp"
#include "desktop/hotkeys.hpp"
#include "desktop/ipc/args.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/settings_dto.hpp"
#include "desktop/lib.hpp"
#include "desktop/panel.hpp"
#include "desktop/seams.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/state.hpp"

// The same false positive of GCC 12 as in frame.hpp, here for the body's own frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zorvane::desktop::ipc {

namespace {

constexpr std::size_t kPatchKeys = 23;
constexpr std::array<std::string_view, kPatchKeys> kKeys{
    "hotkey",         "maxItems",         "blacklist",      "launchAtLogin",   "collapseAfterPaste", "collapseOnBlur",
    "paused",         "recordImages",     "recordFiles",    "syncImages",      "syncFiles",          "syncFilesMaxMb",
    "syncFileFilter", "syncFileExclude",  "syncFileInclude", "autoDownloadMb", "updateChannel",      "autoCheckUpdates",
    "onboardingStatus", "onboardingVersion", "autoClipboard", "deleteScope",  "recordUnknownSource"};

using Err = tl::expected<void, std::string>;

Err type_error(const json::Value& v, std::string_view expected) {
  return tl::unexpected("invalid type: " + describe_json(v) + ", expected " + std::string(expected));
}

Err read_text(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  const auto* s = v.as_string();
  if (!s) return type_error(v, "a string");
  out = *s;
  return {};
}

Err read_bool(const json::Value& v, std::optional<bool>& out) {
  if (v.is_null()) return {};
  auto b = v.as_bool();
  if (!b) return type_error(v, "a boolean");
  out = *b;
  return {};
}

tl::expected<std::uint32_t, std::string> u32_of(const json::Value& v) {
  using K = json::Value::Kind;
  if (v.kind() != K::U64 && v.kind() != K::I64) return tl::unexpected(type_error(v, "u32").error());
  auto n = v.as_u64();
  if (!n || *n > 0xFFFFFFFFu) return tl::unexpected("invalid value: " + describe_json(v) + ", expected u32");
  return static_cast<std::uint32_t>(*n);
}

Err read_u32(const json::Value& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) return {};
  auto n = u32_of(v);
  if (!n) return tl::unexpected(n.error());
  out = *n;
  return {};
}

Err read_texts(const json::Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  const auto* a = v.as_array();
  if (!a) return type_error(v, "a sequence");
  std::vector<std::string> list;
  list.reserve(a->size());
  for (const auto& x : *a) {
    const auto* s = x.as_string();
    if (!s) return type_error(x, "a string");
    list.push_back(*s);
  }
  out = std::move(list);
  return {};
}

// An enumeration word: the position in `words`, none for null.
tl::expected<std::optional<std::size_t>, std::string> word_of(const json::Value& v,
                                                              std::initializer_list<std::string_view> words) {
  if (v.is_null()) return std::nullopt;
  const auto* s = v.as_string();
  if (!s) return tl::unexpected(type_error(v, "a string").error());
  std::size_t i = 0;
  for (auto w : words) {
    if (w == *s) return i;
    ++i;
  }
  std::string list;
  for (auto w : words) list.append(list.empty() ? "" : ", ").append("`").append(w).append("`");
  return tl::unexpected("unknown variant `" + *s + "`, expected one of " + list);
}

Err read_key(std::size_t key, const json::Value& v, SettingsPatchDto& p) {
  auto& s = p.store;
  switch (key) {
    case 0: return read_text(v, s.hotkey);
    case 1: return read_u32(v, s.max_items);
    case 2: return read_texts(v, s.blacklist);
    case 3: return read_bool(v, s.launch_at_login);
    case 4: return read_bool(v, s.collapse_after_paste);
    case 5: return read_bool(v, s.collapse_on_blur);
    case 6: return read_bool(v, s.paused);
    case 7: return read_bool(v, s.record_images);
    case 8: return read_bool(v, s.record_files);
    case 9: return read_bool(v, s.sync_images);
    case 10: return read_bool(v, s.sync_files);
    case 11: return read_u32(v, s.sync_files_max_mb);
    case 12: {
      auto w = word_of(v, {"exclude", "include"});
      if (!w) return tl::unexpected(w.error());
      if (*w) s.sync_file_filter = **w == 0 ? store::FileSyncFilter::Exclude : store::FileSyncFilter::Include;
      return {};
    }
    case 13: return read_texts(v, s.sync_file_exclude);
    case 14: return read_texts(v, s.sync_file_include);
    case 15: {
      if (v.is_null()) {
        s.auto_download_mb = std::optional<std::uint32_t>();
        return {};
      }
      auto n = u32_of(v);
      if (!n) return tl::unexpected(n.error());
      s.auto_download_mb = std::optional<std::uint32_t>(*n);
      return {};
    }
    case 16: {
      auto w = word_of(v, {"stable", "beta"});
      if (!w) return tl::unexpected(w.error());
      s.update_channel = *w ? std::optional(**w == 0 ? store::UpdateChannel::Stable : store::UpdateChannel::Beta)
                            : std::optional<store::UpdateChannel>();
      return {};
    }
    case 17: return read_bool(v, s.auto_check_updates);
    case 18: {
      auto w = word_of(v, {"completed", "skipped"});
      if (!w) return tl::unexpected(w.error());
      s.onboarding_status = *w ? std::optional(**w == 0 ? store::OnboardingStatus::Completed
                                                        : store::OnboardingStatus::Skipped)
                               : std::optional<store::OnboardingStatus>();
      return {};
    }
    case 19: return read_u32(v, s.onboarding_version);
    case 20: return read_bool(v, p.auto_clipboard);
    case 21: {
      auto w = word_of(v, {"everywhere", "this_device"});
      if (!w) return tl::unexpected(w.error());
      if (*w) p.delete_scope_this_device = **w == 1;
      return {};
    }
    case 22: return read_bool(v, p.record_unknown_source);
  }
  return {};
}

// ---- get_settings ----

util::Task<BodyResult> get_settings(AsyncCall call) {
  auto store = call.state<AppState>()->core();
  DesktopSwitches switches = desktop_switches(*call.app);
  auto dto_job = [store, switches]() mutable -> tl::expected<SettingsDto, Failure> {
    auto s = store->read_settings();
    if (!s) return tl::unexpected(store_text(s.error()));
    switches.record_unknown_source = record_unknown_source();
    return build_ui_settings(*s, switches);
  };
  auto dto = co_await run_blocking(call, std::move(dto_job));
  if (!dto) co_return tl::unexpected(std::move(dto.error()));
  co_return json_value(*dto);
}

// ---- set_settings ----

// One update at a time: the switches' compare-and-set and the hotkey's old spec stay consistent.
std::mutex g_settings_job;

tl::expected<void, std::string> set_autostart(const shell::AppHandle& app, bool on) {
  auto autostart = app->try_state<shell::Autostart>();
  if (!autostart) return tl::unexpected(std::string("no autostart service"));
  if (!on) return autostart->disable();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(ec.message());
  return autostart->enable(exe);
}

// Steps 1 to 5 of the update: the hotkey, the login item and the stored record.
tl::expected<void, std::string> apply_patch(const shell::AppHandle& app, AppState& state, store::Store& store,
                                            SyncRuntime& sync, SettingsPatchDto& patch) {
  auto current = store.read_settings();
  if (!current) return tl::unexpected(current.error().message());
  const std::string old_spec = normalize_hotkey(current->hotkey);

  std::optional<std::string> new_spec;
  if (patch.store.hotkey) {
    auto canonical = validate_settings_hotkey(*patch.store.hotkey);
    if (!canonical) return tl::unexpected(canonical.error());
    new_spec = std::move(*canonical);
    auto extra = app->try_state<ExtraHotkeyState>();
    if (*new_spec != old_spec && extra && extra->uses_spec(*new_spec)) {
      return tl::unexpected("HOTKEY_REGISTER_FAILED:" + *new_spec);
    }
    patch.store.hotkey = *new_spec;
  }
  const bool error_recorded = state.hotkey_error().has_value();

  if (patch.store.auto_download_mb) sync.set_auto_download_chosen();

  bool moved = false;
  if (new_spec && (*new_spec != old_spec || error_recorded)) {
    if (auto r = update_hotkey_on_main_thread(app, old_spec, *new_spec); !r) {
      util::log_warn("set_settings hotkey registration failed for '" + *new_spec + "': " + r.error());
      return tl::unexpected("HOTKEY_REGISTER_FAILED:" + *new_spec);
    }
    state.set_hotkey_error(std::nullopt);
    util::log_info("global hotkey re-registered: " + *new_spec);
    moved = true;
  }
  auto move_back = [&](std::string_view after) {
    if (!moved) return;
    if (auto r = update_hotkey_on_main_thread(app, *new_spec, old_spec); !r) {
      util::log_warn("rollback hotkey to '" + old_spec + "' failed after " + std::string(after) + ": " + r.error());
      state.set_hotkey_error(old_spec + ": " + r.error());
    }
  };

  bool autostart_switched = false;
  if (patch.store.launch_at_login && *patch.store.launch_at_login != current->launch_at_login) {
    const bool on = *patch.store.launch_at_login;
    if (auto r = set_autostart(app, on); !r) {
      util::log_warn(std::string("autostart set(") + (on ? "true" : "false") + ") failed: " + r.error());
      move_back("autostart error");
      return tl::unexpected("AUTOSTART_FAILED:" + r.error());
    }
    util::log_info(std::string("autostart updated: enabled=") + (on ? "true" : "false"));
    autostart_switched = true;
  }

  if (auto stored = store.update_settings(patch.store); !stored) {
    const std::string text = stored.error().message();
    util::log_warn("set_settings persistence failed: " + text + "; rolling back");
    if (autostart_switched) {
      const bool back = current->launch_at_login;
      if (auto r = set_autostart(app, back); !r) {
        util::log_warn(std::string("rollback autostart to ") + (back ? "true" : "false") +
                       " failed after persistence error: " + r.error());
      }
    }
    move_back("persistence error");
    return tl::unexpected(text);
  }
  util::log_info("settings updated and persisted");
  return {};
}

const char* on_off(bool on) { return on ? "on" : "off"; }

// Steps 6 to 8: the switches in their order. Whether one changed, and the failure that ended them.
struct SwitchOutcome {
  bool changed = false;
  std::optional<std::string> failure;
};

SwitchOutcome apply_switches(const shell::AppHandle& app, const SettingsPatchDto& patch) {
  SwitchOutcome out;
  if (patch.auto_clipboard) {
    auto sw = app->try_state<AutoClipboardSwitch>();
    auto r = sw ? save_auto_clipboard_setting(*sw, *patch.auto_clipboard) : tl::expected<bool, std::string>(false);
    if (!r) {
      out.failure = "auto clipboard setting not saved: " + r.error();
      return out;
    }
    if (*r) {
      util::log_info(std::string("auto clipboard: switched ") + on_off(*patch.auto_clipboard));
      out.changed = true;
    }
  }
  if (patch.record_unknown_source) {
    auto r = set_record_unknown_source(*patch.record_unknown_source);
    if (!r) {
      out.failure = "could not save the setting: " + r.error();
      return out;
    }
    if (*r) {
      util::log_info(std::string("record unknown source: switched ") + on_off(*patch.record_unknown_source));
      out.changed = true;
    }
  }
  if (patch.delete_scope_this_device) {
    auto peer = app->try_state<PeerRuntime>();
    auto r = peer && peer->delete_scope ? peer->delete_scope->set_flag_file(*patch.delete_scope_this_device)
                                        : tl::expected<bool, std::string>(false);
    if (!r) {
      out.failure = "delete scope not saved: " + r.error();
      return out;
    }
    if (*r) {
      util::log_info(std::string("delete scope: ") + (*patch.delete_scope_this_device ? "ThisDevice" : "Everywhere"));
      out.changed = true;
    }
  }
  return out;
}

util::Task<BodyResult> set_settings(AsyncCall call) {
  auto patch = read_settings_patch(*call.record(0));  // checked by the argument reader already
  if (!patch) co_return tl::unexpected(Failure(patch.error()));
  auto done_job = [app = call.app, state = call.state<AppState>(), sync = call.state<SyncRuntime>(),
                                           patch = std::move(*patch)]() mutable -> tl::expected<std::monostate, Failure> {
    std::lock_guard g(g_settings_job);
    auto& store = *state->core();
    if (auto r = apply_patch(app, *state, store, *sync, patch); !r) return tl::unexpected(Failure(r.error()));
    // A switch that changed is announced even when a later one fails: the page must not show the
    // old value as if everything had been put back.
    const SwitchOutcome switched = apply_switches(app, patch);
    if (switched.changed) {
      auto now = store.read_settings();
      if (!now) return tl::unexpected(store_text(now.error()));
      emit_settings_changed(app, *now);
    }
    if (switched.failure) return tl::unexpected(Failure(*switched.failure));
    return std::monostate{};
  };
  auto done = co_await run_blocking(call, std::move(done_job));
  // collapseOnBlur may have changed, whatever else happened.
  post_hook_resync(call.app);
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return null_value();
}

}  // namespace

tl::expected<SettingsPatchDto, std::string> read_settings_patch(const json::Value& v) {
  SettingsPatchDto p;
  if (const auto* o = v.as_object()) {
    std::array<bool, kPatchKeys> seen{};
    for (const auto& [key, x] : *o) {
      for (std::size_t i = 0; i < kPatchKeys; ++i) {
        if (key != kKeys[i]) continue;
        if (seen[i]) return tl::unexpected("duplicate field `" + key + "`");
        seen[i] = true;
        if (auto ok = read_key(i, x, p); !ok) return tl::unexpected(ok.error());
      }
    }
    return p;
  }
  if (const auto* a = v.as_array()) {
    if (a->size() != kPatchKeys) {
      return tl::unexpected("invalid length " + std::to_string(a->size()) +
                            ", expected struct SettingsPatchDto with 23 elements");
    }
    for (std::size_t i = 0; i < kPatchKeys; ++i) {
      // In the array form a null is the value of a three-state key, and absent for the others.
      if (auto ok = read_key(i, (*a)[i], p); !ok) return tl::unexpected(ok.error());
    }
    return p;
  }
  return tl::unexpected("invalid type: " + describe_json(v) + ", expected struct SettingsPatchDto");
}

void install_settings_commands() {
  register_async_body("get_settings", get_settings);
  register_async_body("set_settings", set_settings);
}

}  // namespace zorvane::desktop::ipc
