// The panel's window and item commands: `hide_panel`, `set_panel_pinned`, `set_pinned`, `remove`
// and `commit_pending_deletes`.
#pragma once

namespace zorvane::desktop::ipc {

void install_item_commands();

}  // namespace zorvane::desktop::ipc
