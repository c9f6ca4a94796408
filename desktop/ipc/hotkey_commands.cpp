// The extra hotkeys' command and the probe the pages use to suggest a free hotkey. Both wait on
// the main thread (the registrations live there), so both wait on the blocking pool, never on an
// I/O thread of the commands' run-time.
#include "base/expected_macros.hpp"
#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/hotkeys/extra_hotkeys_file.hpp"
#include "desktop/hotkeys/hotkeys.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/hotkey_links.hpp"

namespace zorvane::desktop::ipc {

namespace {

base::Task<BodyResult> set_extra_hotkey(AsyncCall call) {
  auto extra = call.services->extra_hotkeys.get();  // not injected: consulted when it exists
  if (!extra) co_return tl::unexpected(Failure(std::string("the extra hotkeys are not set up")));
  const auto action = extra_action_from_word(call.text(0));
  if (!action) co_return tl::unexpected(Failure("unknown extra hotkey action " + call.text(0)));
  auto job = [app = call.app, extra, links = hotkey_links(*call.services), action = *action,
              spec = call.opt_text(1)]() -> tl::expected<ExtraHotkeyStatus, Failure> {
    ZV_ASSIGN_OR_RETURN(auto status, extra->set_action(app, links, action, spec ? std::optional<std::string_view>(*spec) : std::nullopt),
        Failure(std::move(error)));
    return status;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto status, co_await run_blocking(call, std::move(job)));
  co_return json_value(status);
}

base::Task<BodyResult> probe_hotkey_command(AsyncCall call) {
  auto job = [app = call.app, links = hotkey_links(*call.services), hotkey = call.text(0)]() -> tl::expected<bool, Failure> {
    ZV_ASSIGN_OR_RETURN(auto free, probe_hotkey(app, links, hotkey), Failure(std::move(error)));
    return free;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto free, co_await run_blocking(call, std::move(job)));
  co_return std::string(free ? "true" : "false");
}

}  // namespace

void install_hotkey_commands() {
  register_async_body("set_extra_hotkey", set_extra_hotkey);
  register_async_body("probe_hotkey", probe_hotkey_command);
}

}  // namespace zorvane::desktop::ipc
