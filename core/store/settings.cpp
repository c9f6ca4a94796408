#include "core/store/settings.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"
#include "core/store/file_filter.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/settings.hpp"
#include "core/store/internal/sync_state.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace zj = zorvane::json;

namespace zorvane::store {

namespace {

// ---- JSON forms ----

constexpr PermissionId kPermissions[] = {PermissionId::Accessibility, PermissionId::Pasteboard,
                                         PermissionId::BackgroundLogin, PermissionId::Notifications,
                                         PermissionId::LocalNetwork, PermissionId::FilesAndFolders};
static_assert(std::size(kPermissions) == std::tuple_size_v<decltype(PermissionTimes::at)>);

// The onboarding fields as they stand flattened in the settings object. Reading takes the snooze
// times as a map of words (a key given twice keeps its last value); writing emits them in the
// permissions' order.
struct OnboardingForm {
  std::map<std::string, std::uint64_t> snooze_in;
  PermissionTimes snooze_out;
  std::optional<std::string> ax_granted_identity;
  std::string last_seen_os_version;
  std::vector<PermissionId> permissions_seen;
  std::optional<ResumeTarget> resume_target;
};
template <zj::SelfOf<OnboardingForm> Self>
auto json_fields(Self& v) {
  if constexpr (std::is_const_v<Self>) {
    return zj::fields(zj::field("permissionSnoozedUntil", v.snooze_out),
                      zj::omit("axGrantedIdentity", v.ax_granted_identity),
                      zj::field("lastSeenOsVersion", v.last_seen_os_version),
                      zj::field("permissionsSeen", v.permissions_seen), zj::field("resumeTarget", v.resume_target));
  } else {
    return zj::fields(zj::with_default("permissionSnoozedUntil", v.snooze_in, std::map<std::string, std::uint64_t>{}),
                      zj::omit("axGrantedIdentity", v.ax_granted_identity),
                      zj::with_default("lastSeenOsVersion", v.last_seen_os_version, std::string()),
                      zj::with_default("permissionsSeen", v.permissions_seen, std::vector<PermissionId>{}),
                      zj::field("resumeTarget", v.resume_target));
  }
}

// The settings' own keys in their written order, then the onboarding keys. A missing key reads as
// the default.
struct SettingsForm {
  Settings s;
  OnboardingForm onboarding;
};
template <zj::SelfOf<SettingsForm> Self>
auto json_fields(Self& v) {
  static const Settings d{};
  auto& s = v.s;
  return zj::fields(zj::with_default("maxItems", s.max_items, d.max_items), zj::field("maxAgeDays", s.max_age_days),
                    zj::with_default("recordImages", s.record_images, d.record_images),
                    zj::with_default("syncImages", s.sync_images, d.sync_images),
                    zj::with_default("wifiOnlyImages", s.wifi_only_images, d.wifi_only_images),
                    zj::with_default("syncFiles", s.sync_files, d.sync_files),
                    zj::with_default("syncFilesMaxMb", s.sync_files_max_mb, d.sync_files_max_mb),
                    zj::with_default("syncFileFilter", s.sync_file_filter, d.sync_file_filter),
                    zj::with_default("syncFileExclude", s.sync_file_exclude, d.sync_file_exclude),
                    zj::with_default("syncFileInclude", s.sync_file_include, d.sync_file_include),
                    zj::field("autoDownloadMb", s.auto_download_mb),
                    zj::with_default("recordFiles", s.record_files, d.record_files),
                    zj::with_default("paused", s.paused, d.paused), zj::with_default("hotkey", s.hotkey, d.hotkey),
                    zj::with_default("launchAtLogin", s.launch_at_login, d.launch_at_login),
                    zj::with_default("blacklist", s.blacklist, d.blacklist),
                    zj::with_default("collapseAfterPaste", s.collapse_after_paste, d.collapse_after_paste),
                    zj::with_default("collapseOnBlur", s.collapse_on_blur, d.collapse_on_blur),
                    zj::field("updateChannel", s.update_channel),
                    zj::with_default("autoCheckUpdates", s.auto_check_updates, d.auto_check_updates),
                    zj::field("onboardingStatus", s.onboarding_status),
                    zj::with_default("onboardingVersion", s.onboarding_version, d.onboarding_version),
                    zj::flatten(v.onboarding));
}

std::optional<PermissionId> permission_of(std::string_view word) {
  const auto& words = zj::EnumWords<PermissionId>::words;
  for (const auto& [p, w] : words) {
    if (w == word) return p;
  }
  return std::nullopt;
}

std::string expected_permission_words() {
  std::string out;
  const auto& words = zj::EnumWords<PermissionId>::words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += i + 1 == words.size() ? ", or " : ", ";
    out += "`" + std::string(words[i].second) + "`";
  }
  return out;
}

constexpr std::string_view kUpsertKv =
    "INSERT INTO kv (k, v) VALUES (?1, ?2)\n"
    "ON CONFLICT(k) DO UPDATE SET v = excluded.v";

}  // namespace

tl::expected<std::string, std::string> settings_to_json(const Settings& s) {
  SettingsForm form{s, {}};
  form.onboarding.ax_granted_identity = s.onboarding.ax_granted_identity;
  form.onboarding.last_seen_os_version = s.onboarding.last_seen_os_version;
  form.onboarding.resume_target = s.onboarding.resume_target;
  for (std::size_t i = 0; i < std::size(kPermissions); ++i) {
    if (auto it = s.onboarding.permission_snoozed_until.find(kPermissions[i]);
        it != s.onboarding.permission_snoozed_until.end()) {
      form.onboarding.snooze_out.at[i] = it->second;
    }
  }
  form.onboarding.permissions_seen.assign(s.onboarding.permissions_seen.begin(), s.onboarding.permissions_seen.end());
  std::string out;
  out.reserve(128);
  ZV_TRY(zj::write_json(out, std::as_const(form)), error.message);
  return out;
}

tl::expected<Settings, std::string> parse_settings(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(auto form, zj::from_json<SettingsForm>(text), error.message);
  Settings s = std::move(form.s);
  OnboardingForm& ob = form.onboarding;
  s.onboarding = OnboardingState{};
  for (const auto& [word, at] : ob.snooze_in) {
    auto p = permission_of(word);
    if (!p) {
      return tl::unexpected("unknown variant `" + word + "` in permissionSnoozedUntil, expected one of " +
                            expected_permission_words());
    }
    s.onboarding.permission_snoozed_until[*p] = at;
  }
  s.onboarding.ax_granted_identity = std::move(ob.ax_granted_identity);
  s.onboarding.last_seen_os_version = std::move(ob.last_seen_os_version);
  s.onboarding.permissions_seen.insert(ob.permissions_seen.begin(), ob.permissions_seen.end());
  s.onboarding.resume_target = ob.resume_target;
  return s;
}

template <zj::SelfOf<WindowSize> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("w", v.w), zj::field("h", v.h));
}
template <zj::SelfOf<WindowPoint> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("x", v.x), zj::field("y", v.y));
}
template <zj::SelfOf<WindowState> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("size", v.size),
                    zj::with_default("positions", v.positions, std::map<std::string, WindowPoint>{}));
}

tl::expected<std::string, std::string> window_state_to_json(const WindowState& s) {
  std::string out;
  out.reserve(128);
  ZV_TRY(zj::write_json(out, s), error.message);
  return out;
}

tl::expected<WindowState, std::string> parse_window_state(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(auto r, zj::from_json<WindowState>(text), error.message);
  return r;
}

void apply_settings_patch(Settings& s, const SettingsPatch& p) {
  const auto take = [](auto& field, const auto& member) {
    if (member) field = *member;
  };
  take(s.max_items, p.max_items);
  take(s.max_age_days, p.max_age_days);
  take(s.record_images, p.record_images);
  take(s.sync_images, p.sync_images);
  take(s.wifi_only_images, p.wifi_only_images);
  take(s.sync_files, p.sync_files);
  take(s.sync_files_max_mb, p.sync_files_max_mb);
  take(s.sync_file_filter, p.sync_file_filter);
  take(s.sync_file_exclude, p.sync_file_exclude);
  take(s.sync_file_include, p.sync_file_include);
  take(s.auto_download_mb, p.auto_download_mb);
  take(s.record_files, p.record_files);
  take(s.paused, p.paused);
  take(s.hotkey, p.hotkey);
  take(s.launch_at_login, p.launch_at_login);
  take(s.blacklist, p.blacklist);
  take(s.collapse_after_paste, p.collapse_after_paste);
  take(s.collapse_on_blur, p.collapse_on_blur);
  take(s.update_channel, p.update_channel);
  take(s.auto_check_updates, p.auto_check_updates);
  take(s.onboarding_status, p.onboarding_status);
  take(s.onboarding_version, p.onboarding_version);
}

StoreResult<Settings> load_settings(sql::Connection& conn) {
  // No row, or a row whose value is NULL, holds no settings: the defaults.
  ZV_ASSIGN_OR_RETURN(auto v, conn.query_row("SELECT v FROM kv WHERE k = ?1",
                                             [](const sql::Statement& st) { return st.get_opt_bytes(0); }, "settings"));
  if (!v || !*v) return Settings{};
  const sql::Bytes& bytes = **v;
  auto s = parse_settings(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!s) return fail(StoreError::serialization(std::move(s).error()));
  return std::move(*s);
}


StoreResult<void> save_settings(Store& store, const Settings& settings) {
  auto json = settings_to_json(settings);
  if (!json) return fail(StoreError::serialization(std::move(json).error()));
  return StoreAccess::write(store, [&](sql::Transaction& tx) -> StoreResult<void> {
    sql::Connection& conn = tx.conn();
    ZV_TRY(conn.execute(kUpsertKv, "settings", sql::Blob(std::string_view(*json))));
    ZV_TRY(conn.execute("DELETE FROM app_blacklist"));
    const std::string platform = store.local_device().platform;
    for (const std::string& entry : settings.blacklist) {
      const std::string_view app = base::trim_white_space(entry);
      if (app.empty()) continue;
      ZV_TRY(conn.execute("INSERT OR REPLACE INTO app_blacklist (app, platform) VALUES (?1, ?2)", app, platform));
    }
    return {};
  });
}

Settings settings_in_effect(const Store& store) {
  Settings out = store.settings();
  if (store.settings_unread()) {
    out.max_items = 0;
    out.max_age_days.reset();
  }
  return out;
}

StoreResult<Settings> Store::read_settings() {
  {
    // A settings row on a damaged page stays unread: the defaults held since the start stand in.
    base::MutexLock lock(settings_mutex_);
    if (settings_unread_) return settings_;
  }
  auto conn = read();
  return load_settings(*conn);
}

StoreResult<Settings> Store::update_settings(const SettingsPatch& patch) {
  Settings next;
  bool changed = false;
  {
    base::MutexLock lock(settings_mutex_);
    // The defaults held for a damaged settings row are not written over it.
    if (settings_unread_) return fail(*settings_unread_);
    next = settings_;
    apply_settings_patch(next, patch);
    ZV_TRY(validate_file_sync_settings(next));
    changed = next != settings_;
    ZV_TRY(save_settings(*this, next));
    settings_ = next;
  }
  if (changed) {
    SettingsChanged event{next};
    event.settings.onboarding.ax_granted_identity.reset();
    publish({.wake_media = true, .events = {std::move(event)}});
  }
  // The new settings have taken effect; a failed clean-up is retried by the periodic one.
  if (auto cleaned = run_cleanup(base::now_ms()); !cleaned) {
    base::log_warn("clean-up after a settings update failed: " + cleaned.error().message());
  }
  return next;
}

StoreResult<WindowState> Store::load_window_state() {
  auto conn = read();
  ZV_ASSIGN_OR_RETURN(auto v, kv_get(*conn, "window_state"));
  if (!v) return WindowState{};
  const sql::Bytes& bytes = *v;
  auto s = parse_window_state(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A damaged value stays until the next save replaces it; the panel starts from nothing.
  if (!s) return WindowState{};
  return std::move(*s);
}

StoreResult<void> Store::save_window_state(const WindowState& state) {
  auto json = window_state_to_json(state);
  if (!json) return fail(StoreError::serialization(std::move(json).error()));
  auto w = writer();
  return w->execute(kUpsertKv, "window_state", sql::Blob(std::string_view(*json)));
}

StoreResult<std::optional<sql::Bytes>> Store::swap_last_run_version(std::string_view version) {
  return write([&](sql::Transaction& tx) -> StoreResult<std::optional<sql::Bytes>> {
    auto previous = kv_get(tx.conn(), "last_run_version");
    if (!previous) return previous;
    const bool same = *previous && std::equal((*previous)->begin(), (*previous)->end(), version.begin(), version.end(),
                                              [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (!same) ZV_TRY(tx.conn().execute(kUpsertKv, "last_run_version", sql::Blob(version)));
    return previous;
  });
}

StoreResult<std::vector<LocalAppCount>> Store::app_filter_view() { return local_source_app_counts(*this, settings().blacklist); }

StoreResult<std::vector<LocalAppCount>> local_source_app_counts(Store& store, const std::vector<std::string>& blacklist) {
  struct Group {
    std::string key;
    std::string name;
    std::uint64_t count = 0;
    std::uint64_t best = 0;
  };
  struct Row {
    std::string app;
    std::int64_t count;
  };
  auto rows = [&] {
    auto conn = StoreAccess::read(store);
    return conn->query_rows(
        "SELECT source_app, COUNT(*) FROM items\n"
        "WHERE origin = 0 AND source_app IS NOT NULL AND TRIM(source_app) <> ''\n"
        "GROUP BY source_app",
        [](const sql::Statement& st) { return st.row_as<Row, std::string, std::int64_t>(); });
  }();
  if (!rows) return fail(std::move(rows).error());

  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const Row& row : *rows) {
    const std::string_view name = base::trim_white_space(row.app);
    const std::uint64_t n = non_negative(row.count);
    std::string key = normalize_app_name(name);
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      groups.push_back(Group{std::move(key), std::string(name), n, n});
      continue;
    }
    Group& g = groups[it->second];
    g.count += n;
    if (n > g.best) {
      g.best = n;
      g.name = std::string(name);
    }
  }

  std::vector<std::string> blacklist_keys;
  for (const std::string& entry : blacklist) {
    const std::string_view name = base::trim_white_space(entry);
    if (name.empty()) continue;
    std::string key = normalize_app_name(name);
    blacklist_keys.push_back(key);
    if (index.try_emplace(key, groups.size()).second) groups.push_back(Group{std::move(key), std::string(name), 0, 0});
  }

  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;
  });
  std::vector<LocalAppCount> out;
  out.reserve(groups.size());
  for (Group& g : groups) {
    const bool listed = std::find(blacklist_keys.begin(), blacklist_keys.end(), g.key) != blacklist_keys.end();
    out.push_back(LocalAppCount{std::move(g.name), g.count, listed});
  }
  return out;
}

}  // namespace zorvane::store
