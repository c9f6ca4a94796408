// The permission commands the onboarding and settings pages share, and the onboarding window's
// own two. This system asks for no permission: each permission command reads and checks its
// arguments, then answers a fixed value and stores nothing.
#include "desktop/ipc/permission_commands.hpp"

#include "base/expected_macros.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/windows/onboarding_window.hpp"

namespace zorvane::desktop::ipc {

namespace {

base::Task<BodyResult> permissions_status(AsyncCall) { co_return std::string("[]"); }
base::Task<BodyResult> nothing_stored(AsyncCall) { co_return null_value(); }
base::Task<BodyResult> no_settings_page(AsyncCall) { co_return std::string("false"); }
base::Task<BodyResult> relaunch_app(AsyncCall) { co_return tl::unexpected(Failure(std::string("unsupported"))); }

BodyResult done(tl::expected<void, std::string> r) {
  if (!r) return tl::unexpected(Failure(std::move(r.error())));
  return null_value();
}

// An absent status counts as skipped.
base::Task<BodyResult> close_onboarding(AsyncCall call) {
  const bool skipped = call.opt_text(0).value_or("skipped") != "completed";
  const bool show_panel = call.opt_flag(1).value_or(false);
  auto close_job = [app = call.app, services = call.services, panel = call.services->panel.get(), skipped,
                    show_panel]() -> BodyResult {
    return done(close_onboarding_window(app, services->state.get(), skipped, show_panel, panel));
  };
  ZV_CO_ASSIGN_OR_RETURN(auto r, co_await run_blocking(call, std::move(close_job)));
  co_return std::move(r);
}

base::Task<BodyResult> restart_onboarding(AsyncCall call) {
  auto open_job = [app = call.app, services = call.services]() -> BodyResult {
    auto opened = open_onboarding_window(app, window_links(*services), OnboardingOpen::Always);
    if (!opened) return tl::unexpected(Failure(std::move(opened.error())));
    return null_value();
  };
  ZV_CO_ASSIGN_OR_RETURN(auto r, co_await run_blocking(call, std::move(open_job)));
  co_return std::move(r);
}

}  // namespace

void install_permission_commands() {
  register_async_body("permissions_status", permissions_status);
  register_async_body("mark_permissions_seen", nothing_stored);
  register_async_body("snooze_permission", nothing_stored);
  register_async_body("open_permission_settings", no_settings_page);
  register_async_body("relaunch_app", relaunch_app);
  register_async_body("close_onboarding", close_onboarding);
  register_async_body("restart_onboarding", restart_onboarding);
}

}  // namespace zorvane::desktop::ipc
