// `update_status` and `check_for_updates` answer with the updater's status record;
// `restart_to_update` installs the update the updater has downloaded and restarts, as the user
// asked; a refusal or failure comes back as its text ("no_update_ready", "panel_visible", …).
#include "desktop/ipc/update_commands.hpp"

#include "base/expected_macros.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/lifecycle/quit.hpp"
#include "desktop/update/updater.hpp"

namespace zorvane::desktop::ipc {
namespace {

// Before the updater's setup step has run, this copy answers as a development build would.
UpdateStatus status_without_updater(const shell::App& app) {
  UpdaterConfig config;
  if (auto v = update::parse_version(app.context().version)) config.running = *v;
  return Updater(std::move(config)).status();
}

}  // namespace

BodyResult update_status(const CommandInput& in) {
  auto updater = in.services.updater.get();
  return json_value(updater ? updater->status() : status_without_updater(*in.app));
}

namespace {

// The user's check: the status once the check has ended (at once when one is running), or the
// updater's failure text.
base::Task<BodyResult> check_for_updates(AsyncCall call) {
  auto updater = call.services->updater.get();
  if (!updater) co_return json_value(status_without_updater(*call.app));
  ZV_CO_ASSIGN_OR_RETURN(auto r, co_await updater->check_and_download(true), Failure(std::move(error)));
  co_return json_value(r);
}

base::Task<BodyResult> restart_to_update(AsyncCall call) {
  // A named closure: GCC 12 destroys a temporary one twice across the co_await.
  auto install = [app = call.app, services = call.services]() -> tl::expected<std::monostate, Failure> {
    auto started = install_update_and_restart(app, *services, RestartMode::RestartToUpdate);
    if (!started) return tl::unexpected(Failure(std::move(started.error())));
    return std::monostate{};
  };
  auto r = co_await run_blocking(call, std::move(install));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return null_value();
}

}  // namespace

void install_update_commands() {
  register_async_body("check_for_updates", check_for_updates);
  register_async_body("restart_to_update", restart_to_update);
}

}  // namespace zorvane::desktop::ipc
