// The user's settings record, the panel's saved geometry and the store's settings operations on
// a connection. The settings are stored as one camelCase JSON text under the key "settings" of the
// key-value table; the store caches one parsed copy (see Store::settings).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// Which suffix list of file sync applies.
enum class FileSyncFilter : std::uint8_t { Exclude = 0, Include = 1 };
enum class UpdateChannel : std::uint8_t { Stable, Beta };
enum class OnboardingStatus : std::uint8_t { Completed, Skipped };
enum class ResumeTarget : std::uint8_t { Onboarding2, SettingsPermissions };  // "onboarding:2", "settings:permissions"
// Variant order decides the order of the permission map and set in JSON.
enum class PermissionId : std::uint8_t {
  Accessibility,
  Pasteboard,
  BackgroundLogin,
  Notifications,
  LocalNetwork,
  FilesAndFolders,
};

// Times by permission as written: one member per permission, in the permissions' order, a
// permission without a time left out (the stored snooze times and the pages' form of them).
struct PermissionTimes {
  std::array<std::optional<std::uint64_t>, 6> at;
  friend bool operator==(const PermissionTimes&, const PermissionTimes&) = default;
};
template <json::SelfOf<PermissionTimes> Self>
auto json_fields(Self& v) {
  return json::fields(json::omit("accessibility", v.at[0]), json::omit("pasteboard", v.at[1]),
                      json::omit("backgroundLogin", v.at[2]), json::omit("notifications", v.at[3]),
                      json::omit("localNetwork", v.at[4]), json::omit("filesAndFolders", v.at[5]));
}

// The onboarding fields, written flattened into the settings object after the settings' own keys.
// No settings update changes them; they are written back as they were read.
struct OnboardingState {
  std::map<PermissionId, std::uint64_t> permission_snoozed_until;  // "permissionSnoozedUntil"
  std::optional<std::string> ax_granted_identity;                  // "axGrantedIdentity", left out when absent
  std::string last_seen_os_version;                                // "lastSeenOsVersion"
  std::set<PermissionId> permissions_seen;                         // "permissionsSeen"
  std::optional<ResumeTarget> resume_target;                       // "resumeTarget"

  friend bool operator==(const OnboardingState&, const OnboardingState&) = default;
};

// Defaults are those of a database without a "settings" row. Compared field by field, lists in
// order.
struct Settings {
  std::uint32_t max_items = 10000;  // 0 means no limit
  std::optional<std::uint32_t> max_age_days;
  bool record_images = true;
  bool sync_images = true;
  bool wifi_only_images = true;
  bool sync_files = false;
  std::uint32_t sync_files_max_mb = 25;
  FileSyncFilter sync_file_filter = FileSyncFilter::Exclude;
  std::vector<std::string> sync_file_exclude{"exe", "msi", "dmg", "pkg", "iso", "app"};
  std::vector<std::string> sync_file_include;
  std::optional<std::uint32_t> auto_download_mb;
  bool record_files = true;
  bool paused = false;
  std::string hotkey = "Alt+Backquote";
  bool launch_at_login = false;
  std::vector<std::string> blacklist;
  bool collapse_after_paste = true;
  bool collapse_on_blur = true;
  std::optional<UpdateChannel> update_channel;
  bool auto_check_updates = true;
  std::optional<OnboardingStatus> onboarding_status;
  std::uint32_t onboarding_version = 0;
  OnboardingState onboarding;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A partial update: each present member replaces the same field. The two doubly optional members
// may set a value (an engaged inner optional) or clear it (an empty inner optional). The onboarding
// state has no member.
struct SettingsPatch {
  std::optional<std::uint32_t> max_items;
  std::optional<std::optional<std::uint32_t>> max_age_days;
  std::optional<bool> record_images;
  std::optional<bool> sync_images;
  std::optional<bool> wifi_only_images;
  std::optional<bool> sync_files;
  std::optional<std::uint32_t> sync_files_max_mb;
  std::optional<FileSyncFilter> sync_file_filter;
  std::optional<std::vector<std::string>> sync_file_exclude;
  std::optional<std::vector<std::string>> sync_file_include;
  std::optional<std::optional<std::uint32_t>> auto_download_mb;
  std::optional<bool> record_files;
  std::optional<bool> paused;
  std::optional<std::string> hotkey;
  std::optional<bool> launch_at_login;
  std::optional<std::vector<std::string>> blacklist;
  std::optional<bool> collapse_after_paste;
  std::optional<bool> collapse_on_blur;
  std::optional<std::optional<UpdateChannel>> update_channel;
  std::optional<bool> auto_check_updates;
  std::optional<std::optional<OnboardingStatus>> onboarding_status;
  std::optional<std::uint32_t> onboarding_version;
};

// Applies every member the patch carries to `s`.
void apply_settings_patch(Settings& s, const SettingsPatch& patch);

// The settings JSON text (compact, keys in their fixed order), or the JSON writer's error text.
[[nodiscard]] tl::expected<std::string, std::string> settings_to_json(const Settings& s);
// Reads a settings JSON text; malformed JSON, a wrong type, an unknown enumeration word, a duplicate
// key or trailing text other than white space fail with the reader's message.
[[nodiscard]] tl::expected<Settings, std::string> parse_settings(std::string_view text);

// The panel window's saved geometry.
struct WindowSize {
  double w = 0;
  double h = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
struct WindowPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const WindowPoint&, const WindowPoint&) = default;
};
struct WindowState {
  std::optional<WindowSize> size;
  std::map<std::string, WindowPoint> positions;  // key: monitor name "@" scale; byte order
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

[[nodiscard]] tl::expected<std::string, std::string> window_state_to_json(const WindowState& s);
[[nodiscard]] tl::expected<WindowState, std::string> parse_window_state(std::string_view text);

// One entry of the settings window's list of source applications.
struct LocalAppCount {
  std::string name;
  std::uint64_t count = 0;
  bool blacklisted = false;
  friend bool operator==(const LocalAppCount&, const LocalAppCount&) = default;
};

class Store;
// Stores the record under "settings" and rewrites `app_blacklist` (one row per non-empty trimmed
// entry, with this device's platform), in one write transaction on the store's writer.
[[nodiscard]] StoreResult<void> save_settings(Store& store, const Settings& settings);

// The source applications of local captures with their item counts, merged by trimmed lower-cased
// name; blacklisted names without captures are listed with count 0. Highest count first, equal
// counts by lower-cased name. Reads on one pooled connection.
[[nodiscard]] StoreResult<std::vector<LocalAppCount>> local_source_app_counts(Store& store,
                                                                            const std::vector<std::string>& blacklist);

}  // namespace zorvane::store

// Enumeration words of the settings' JSON form; the first word of each is the first variant.
template <>
struct zorvane::json::EnumWords<zorvane::store::FileSyncFilter> {
  static constexpr std::array words{std::pair{zorvane::store::FileSyncFilter::Exclude, std::string_view("exclude")},
                                    std::pair{zorvane::store::FileSyncFilter::Include, std::string_view("include")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::store::UpdateChannel> {
  static constexpr std::array words{std::pair{zorvane::store::UpdateChannel::Stable, std::string_view("stable")},
                                    std::pair{zorvane::store::UpdateChannel::Beta, std::string_view("beta")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::store::OnboardingStatus> {
  static constexpr std::array words{
      std::pair{zorvane::store::OnboardingStatus::Completed, std::string_view("completed")},
      std::pair{zorvane::store::OnboardingStatus::Skipped, std::string_view("skipped")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::store::ResumeTarget> {
  static constexpr std::array words{
      std::pair{zorvane::store::ResumeTarget::Onboarding2, std::string_view("onboarding:2")},
      std::pair{zorvane::store::ResumeTarget::SettingsPermissions, std::string_view("settings:permissions")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::store::PermissionId> {
  using P = zorvane::store::PermissionId;
  static constexpr std::array words{std::pair{P::Accessibility, std::string_view("accessibility")},
                                    std::pair{P::Pasteboard, std::string_view("pasteboard")},
                                    std::pair{P::BackgroundLogin, std::string_view("backgroundLogin")},
                                    std::pair{P::Notifications, std::string_view("notifications")},
                                    std::pair{P::LocalNetwork, std::string_view("localNetwork")},
                                    std::pair{P::FilesAndFolders, std::string_view("filesAndFolders")}};
};
