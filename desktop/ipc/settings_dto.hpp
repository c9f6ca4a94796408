// `SettingsDto`: the settings as the pages read them (`get_settings`, `settings_changed`), the
// stored record with the hotkey normalised, some stored keys left out, and three desktop switches
// kept outside the record. Pure; any thread.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/store/settings.hpp"
#include "base/json.hpp"
#include "desktop/ipc/services.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::ipc {

struct SettingsDto {
  std::string hotkey;
  std::uint32_t max_items = 0;
  std::vector<std::string> blacklist;
  bool launch_at_login = false;
  bool collapse_after_paste = false;
  bool collapse_on_blur = false;
  bool paused = false;
  bool record_images = false;
  bool record_files = false;
  bool sync_images = false;
  bool sync_files = false;
  std::uint32_t sync_files_max_mb = 0;
  store::FileSyncFilter sync_file_filter = store::FileSyncFilter::Exclude;
  std::vector<std::string> sync_file_exclude;
  std::vector<std::string> sync_file_include;
  std::optional<std::uint32_t> auto_download_mb;
  std::optional<store::UpdateChannel> update_channel;
  bool auto_check_updates = false;
  std::optional<store::OnboardingStatus> onboarding_status;
  std::uint32_t onboarding_version = 0;
  store::PermissionTimes permission_snoozed_until;
  std::vector<store::PermissionId> permissions_seen;  // in the permissions' order
  bool auto_clipboard = true;
  std::string delete_scope = "everywhere";
  bool record_unknown_source = false;
  friend bool operator==(const SettingsDto&, const SettingsDto&) = default;
};

template <json::SelfOf<SettingsDto> Self>
auto json_fields(Self& v) {
  return json::fields(
      json::field("hotkey", v.hotkey), json::field("maxItems", v.max_items), json::field("blacklist", v.blacklist),
      json::field("launchAtLogin", v.launch_at_login), json::field("collapseAfterPaste", v.collapse_after_paste),
      json::field("collapseOnBlur", v.collapse_on_blur), json::field("paused", v.paused),
      json::field("recordImages", v.record_images), json::field("recordFiles", v.record_files),
      json::field("syncImages", v.sync_images), json::field("syncFiles", v.sync_files),
      json::field("syncFilesMaxMb", v.sync_files_max_mb), json::field("syncFileFilter", v.sync_file_filter),
      json::field("syncFileExclude", v.sync_file_exclude), json::field("syncFileInclude", v.sync_file_include),
      json::field("autoDownloadMb", v.auto_download_mb), json::field("updateChannel", v.update_channel),
      json::field("autoCheckUpdates", v.auto_check_updates), json::field("onboardingStatus", v.onboarding_status),
      json::field("onboardingVersion", v.onboarding_version),
      json::field("permissionSnoozedUntil", v.permission_snoozed_until),
      json::field("permissionsSeen", v.permissions_seen), json::field("autoClipboard", v.auto_clipboard),
      json::field("deleteScope", v.delete_scope), json::field("recordUnknownSource", v.record_unknown_source));
}

// The desktop switches outside the stored record.
struct DesktopSwitches {
  bool auto_clipboard = true;  // also when the desktop has no auto-clipboard state
  bool delete_scope_this_device = false;
  bool record_unknown_source = false;
};

[[nodiscard]] SettingsDto build_ui_settings(const store::Settings& s, const DesktopSwitches& switches);

// The switches as the application holds them now; a switch whose object does not exist yet reads
// as its default.
[[nodiscard]] DesktopSwitches desktop_switches(const AppState* state,
                                               const std::shared_ptr<AutoClipboardSwitch>& auto_clipboard,
                                               const std::shared_ptr<PeerRuntime>& peer);
[[nodiscard]] DesktopSwitches desktop_switches(const Services& services);

}  // namespace zorvane::desktop::ipc
