#include "desktop/ipc/settings_dto.hpp"

#include "desktop/lan/lan_sync.hpp"

#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/state/state.hpp"
#include "desktop/state/switches.hpp"

namespace zorvane::desktop::ipc {

SettingsDto build_ui_settings(const store::Settings& s, const DesktopSwitches& switches) {
  SettingsDto d;
  d.hotkey = normalize_hotkey(s.hotkey);
  d.max_items = s.max_items;
  d.blacklist = s.blacklist;
  d.launch_at_login = s.launch_at_login;
  d.collapse_after_paste = s.collapse_after_paste;
  d.collapse_on_blur = s.collapse_on_blur;
  d.paused = s.paused;
  d.record_images = s.record_images;
  d.record_files = s.record_files;
  d.sync_images = s.sync_images;
  d.sync_files = s.sync_files;
  d.sync_files_max_mb = s.sync_files_max_mb;
  d.sync_file_filter = s.sync_file_filter;
  d.sync_file_exclude = s.sync_file_exclude;
  d.sync_file_include = s.sync_file_include;
  d.auto_download_mb = s.auto_download_mb;
  d.update_channel = s.update_channel;
  d.auto_check_updates = s.auto_check_updates;
  d.onboarding_status = s.onboarding_status;
  d.onboarding_version = s.onboarding_version;
  for (const auto& [id, until] : s.onboarding.permission_snoozed_until) {
    const auto i = static_cast<std::size_t>(id);
    if (i < d.permission_snoozed_until.at.size()) d.permission_snoozed_until.at[i] = until;
  }
  d.permissions_seen.assign(s.onboarding.permissions_seen.begin(), s.onboarding.permissions_seen.end());
  d.auto_clipboard = switches.auto_clipboard;
  d.delete_scope = switches.delete_scope_this_device ? "this_device" : "everywhere";
  d.record_unknown_source = switches.record_unknown_source;
  return d;
}

DesktopSwitches desktop_switches(const AppState* state, const std::shared_ptr<AutoClipboardSwitch>& auto_clipboard,
                                 const std::shared_ptr<PeerRuntime>& peer) {
  DesktopSwitches s;
  if (auto_clipboard && auto_clipboard->on) s.auto_clipboard = auto_clipboard->on->load();
  if (peer && peer->delete_scope) s.delete_scope_this_device = peer->delete_scope_this_device();
  if (state) s.record_unknown_source = state->unknown_source()->on();
  return s;
}

DesktopSwitches desktop_switches(const Services& services) {
  return desktop_switches(services.state.get().get(), services.auto_clipboard.get(), services.peer.get());
}

}  // namespace zorvane::desktop::ipc
