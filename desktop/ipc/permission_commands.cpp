// The permission commands the onboarding and settings pages share. This system asks for no
// permission: each reads and checks its arguments, then answers a fixed value and stores nothing.
#include "desktop/ipc/permission_commands.hpp"

#include "desktop/ipc/frame.hpp"

namespace zorvane::desktop::ipc {

namespace {

util::Task<BodyResult> permissions_status(AsyncCall) { co_return std::string("[]"); }
util::Task<BodyResult> nothing_stored(AsyncCall) { co_return null_value(); }
util::Task<BodyResult> no_settings_page(AsyncCall) { co_return std::string("false"); }
util::Task<BodyResult> relaunch_app(AsyncCall) { co_return tl::unexpected(Failure(std::string("unsupported"))); }

}  // namespace

void install_permission_commands() {
  register_async_body("permissions_status", permissions_status);
  register_async_body("mark_permissions_seen", nothing_stored);
  register_async_body("snooze_permission", nothing_stored);
  register_async_body("open_permission_settings", no_settings_page);
  register_async_body("relaunch_app", relaunch_app);
}

}  // namespace zorvane::desktop::ipc
