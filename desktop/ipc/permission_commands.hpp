// `permissions_status`, `mark_permissions_seen`, `snooze_permission`, `open_permission_settings`
// and `relaunch_app`.
#pragma once

namespace zorvane::desktop::ipc {

void install_permission_commands();

}  // namespace zorvane::desktop::ipc
