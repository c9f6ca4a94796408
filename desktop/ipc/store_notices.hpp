// The pages' notices of store changes: the store's listener (desktop/app/lib.cpp) and the commands
// that change the history or the settings send them.
#pragma once

#include "core/store/store.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

void emit_settings_changed(const shell::AppHandle& app, const store::Settings& settings);
// Sends `items_changed` to every window (on the main thread).
void emit_items_changed(const shell::AppHandle& app, const store::ItemsChanged& change);

}  // namespace zorvane::desktop
