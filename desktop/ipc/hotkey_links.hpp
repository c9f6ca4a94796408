// The hotkeys' handles as the commands have them: the application's state, the summon hotkey and
// the panel, each none until start-up has made it.
#pragma once

#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/ipc/services.hpp"

namespace zorvane::desktop::ipc {

[[nodiscard]] inline HotkeyLinks hotkey_links(const Services& services) {
  return HotkeyLinks{services.state.get(), services.panel.get(), services.summon_hotkey.get()};
}

}  // namespace zorvane::desktop::ipc
