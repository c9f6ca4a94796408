// The asynchronous command bodies of every area: each area registers its own from its source file
// through one install function, called here once, before the first asynchronous call is read.
#include "desktop/ipc/export_commands.hpp"
#include "desktop/ipc/file_manager.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/history_commands.hpp"
#include "desktop/ipc/item_commands.hpp"
#include "desktop/ipc/media_commands.hpp"
#include "desktop/ipc/peer_commands.hpp"
#include "desktop/ipc/permission_commands.hpp"
#include "desktop/ipc/settings_commands.hpp"

namespace zorvane::desktop::ipc {

void install_hotkey_commands();
void install_paste_commands();
void install_app_commands();
void install_media_limits_command();
void install_update_commands();
void install_sync_commands();
void install_account_commands();
void install_peer_pairing_commands();
void install_peer_group_commands();

void install_async_bodies() {
  install_history_commands();
  install_item_commands();
  install_media_commands();
  install_permission_commands();
  install_settings_commands();
  install_hotkey_commands();
  install_paste_commands();
  install_app_commands();
  install_media_limits_command();
  install_update_commands();
  install_export_commands();
  install_sync_commands();
  install_account_commands();
  install_peer_commands();
  install_peer_pairing_commands();
  install_peer_group_commands();
  install_file_manager_commands();
}

}  // namespace zorvane::desktop::ipc
