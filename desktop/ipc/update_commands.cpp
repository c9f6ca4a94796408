// `restart_to_update`: installs the update the updater has downloaded and restarts, as the user
// asked; a refusal or failure comes back as its text ("no_update_ready", "panel_visible", …).
#include "desktop/ipc/frame.hpp"
#include "desktop/quit.hpp"

namespace zorvane::desktop::ipc {
namespace {

util::Task<BodyResult> restart_to_update(AsyncCall call) {
  // A named closure: GCC 12 destroys a temporary one twice across the co_await.
  auto install = [app = call.app]() -> tl::expected<std::monostate, Failure> {
    auto started = install_update_and_restart(app, RestartMode::RestartToUpdate);
    if (!started) return tl::unexpected(Failure(std::move(started.error())));
    return std::monostate{};
  };
  auto r = co_await run_blocking(call, std::move(install));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return null_value();
}

}  // namespace

void install_update_commands() { register_async_body("restart_to_update", restart_to_update); }

}  // namespace zorvane::desktop::ipc
