// The panel's commands on its own window (hide, pin the panel) and on single items (pin, delete,
// commit the delayed deletes). The window's steps run on the main thread, waited for from the
// blocking pool; the store work runs on the blocking pool too, so no I/O thread ever waits.
#include "desktop/ipc/item_commands.hpp"

#include <utility>

#include "base/expected_macros.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "desktop/common/history_texts.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/panel/panel.hpp"
#include "desktop/lan/lan_sync.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/state/state.hpp"

namespace zorvane::desktop::ipc {

namespace {

base::Task<BodyResult> hide_panel(AsyncCall call) {
  const auto epoch = call.opt_count(0);
  if (!epoch) {
    base::log_warn("hide_panel rejected: no epoch");
    co_return json_value(std::string("cancelled"));
  }
  auto cancelled_job = [app = call.app, panel = panel_or_empty(*call.services), e = *epoch] {
    return run_panel_hide(app, *panel, PanelHideReason::Escape, e);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto cancelled, co_await run_blocking(call, std::move(cancelled_job)));
  co_return json_value(std::string(cancelled ? "cancelled" : "hidden"));
}

base::Task<BodyResult> set_panel_pinned(AsyncCall call) {
  const bool pinned = call.flag(0);
  const auto epoch = call.opt_count(1);
  if (!epoch) {
    base::log_warn("set_panel_pinned rejected: no epoch");
    co_return json_value(false);
  }
  auto applied_job = [app = call.app, panel = panel_or_empty(*call.services), e = *epoch, pinned]() -> tl::expected<bool, Failure> {
    ZV_ASSIGN_OR_RETURN(auto r, run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout,
                                                             [app, panel, e, pinned] { return apply_panel_pin(*app, *panel, e, pinned); }),
        Failure(error.message()));
    return r;
  };
  ZV_CO_ASSIGN_OR_RETURN(auto applied, co_await run_blocking(call, std::move(applied_job)));
  co_return json_value(applied);
}

base::Task<BodyResult> set_pinned(AsyncCall call) {
  auto store = call.inject.state->core();
  const bool english = app_is_english(call.inject.state.get());
  auto done_job = [store, english, id = call.text(0), on = call.flag(1)]() -> tl::expected<std::monostate, Failure> {
    auto pinned = store->pin_item_and_notify(id, on);
    // A damaged file is told in the words of a clear that fails on it, the store's own text inside.
    if (!pinned && store::is_damage_error(pinned.error())) {
      return tl::unexpected(Failure(history_step_failed("pin", english, store->db_path().string(), pinned.error().message())));
    }
    ZV_TRY(std::move(pinned), store_text(error));
    return std::monostate{};
  };
  auto done = co_await run_blocking(call, std::move(done_job));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return null_value();
}

base::Task<BodyResult> remove(AsyncCall call) {
  auto peer = call.inject.peer;
  auto done_job = [peer, id = call.text(0)]() -> tl::expected<std::monostate, Failure> {
    ZV_TRY(peer->propagate_deletes(id, peer->delete_scope_this_device()), Failure(error));
    return std::monostate{};
  };
  auto done = co_await run_blocking(call, std::move(done_job));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return null_value();
}

base::Task<BodyResult> commit_pending_deletes(AsyncCall call) {
  auto deletes = call.inject.state->pending_deletes();
  auto n_job = [deletes]() -> std::uint64_t { return deletes ? deletes->commit_all() : 0; };
  ZV_CO_ASSIGN_OR_RETURN(auto n, co_await run_blocking(call, std::move(n_job)));
  co_return json_value(n);
}

}  // namespace

void install_item_commands() {
  register_async_body("hide_panel", hide_panel);
  register_async_body("set_panel_pinned", set_panel_pinned);
  register_async_body("set_pinned", set_pinned);
  register_async_body("remove", remove);
  register_async_body("commit_pending_deletes", commit_pending_deletes);
}

}  // namespace zorvane::desktop::ipc
