#include "desktop/ipc/store_notices.hpp"

#include "base/log.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/bridge/paste_records.hpp"
#include "desktop/ipc/settings_dto.hpp"

namespace zorvane::desktop {

void emit_settings_changed(const shell::AppHandle& app, const ipc::Services& services, const store::Settings& settings) {
  if (auto r = ipc::emit_event(*app, "settings_changed", ipc::build_ui_settings(settings, ipc::desktop_switches(services))); !r) {
    base::log_warn("failed to send settings_changed: " + r.error());
  }
}
void emit_items_changed(const shell::AppHandle& app, const store::ItemsChanged& change) {
  if (auto r = ipc::emit_event(*app, "items_changed", ipc::ItemsChangedPayload{change.top_id, change.inserted_id, change.touched_id}); !r) {
    base::log_warn("failed to send items_changed: " + r.error());
  }
}

}  // namespace zorvane::desktop
