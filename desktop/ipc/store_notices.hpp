// The pages' notices of store changes: the store's listener (desktop/app/lib.cpp) and the commands
// that change the history or the settings send them.
#pragma once

#include "core/store/store.hpp"
#include "desktop/ipc/services.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

// Sends `settings_changed` with the desktop switches the commands' handles hold now.
void emit_settings_changed(const shell::AppHandle& app, const ipc::Services& services, const store::Settings& settings);
// Sends `items_changed` to every window (on the main thread).
void emit_items_changed(const shell::AppHandle& app, const store::ItemsChanged& change);

}  // namespace zorvane::desktop
