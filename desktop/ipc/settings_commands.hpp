// `get_settings` and `set_settings`.
#pragma once

#include <string_view>

#include "desktop/ipc/settings_patch.hpp"

namespace zorvane::desktop::ipc {

// The start of `set_settings`'s refusal when the history file is damaged and the settings cannot be
// stored in it; the history file's path follows. The pages tell it apart from the other refusals
// ("INVALID_HOTKEY:", "HOTKEY_REGISTER_FAILED:", "AUTOSTART_FAILED:" and the store's own text).
inline constexpr std::string_view kHistoryDamagedPrefix = "HISTORY_DAMAGED:";

void install_settings_commands();

}  // namespace zorvane::desktop::ipc
