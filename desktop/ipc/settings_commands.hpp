// `get_settings` and `set_settings`.
#pragma once

#include "desktop/ipc/settings_patch.hpp"

namespace zorvane::desktop::ipc {

void install_settings_commands();

}  // namespace zorvane::desktop::ipc
