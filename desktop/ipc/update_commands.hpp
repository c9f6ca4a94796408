// The updater's commands: `update_status` (answered on the dispatching thread), and
// `check_for_updates` and `restart_to_update` (asynchronous, registered by install_update_commands).
#pragma once

#include "desktop/ipc/shell_commands.hpp"

namespace zorvane::desktop::ipc {

// The updater's status record; an updater that does not exist yet answers as a development build.
[[nodiscard]] BodyResult update_status(const CommandInput& in);

}  // namespace zorvane::desktop::ipc
