// The account command answered on the dispatching thread: `server_inspect` (a typed server URL
// checked and normalised; blank takes the server a revoked device last used).
#pragma once

#include "desktop/ipc/shell_commands.hpp"

namespace zorvane::desktop::ipc {

[[nodiscard]] BodyResult server_inspect(const CommandInput& in);

}  // namespace zorvane::desktop::ipc
