// The `paste` command: the guards against stale and overlapping requests, the pre-check of the
// panel on the main thread, the paste job on the blocking pool, its log lines, and exactly one
// answer and one `paste_finished` notice for the onboarding window on every path.
#include <memory>
#include <string>

#include "base/log.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/bridge/paste_records.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/panel/panel.hpp"
#include "desktop/paste/paste.hpp"
#include "desktop/ipc/store_notices.hpp"
#include "desktop/state/state.hpp"
#include "desktop/windows/window_requests.hpp"
#include "core/store/history/search.hpp"

namespace zorvane::desktop::ipc {
namespace {

using Outcome = tl::expected<PasteResult, PasteFailure>;

PasteFailure internal(std::string message) { return PasteFailure{FailInternal{std::move(message)}}; }

// Holds the paste-in-flight flag from a successful test-and-set to the end of the call (also when
// the call's task is dropped).
class PasteFlag {
 public:
  PasteFlag() = default;
  PasteFlag(const PasteFlag&) = delete;
  PasteFlag& operator=(const PasteFlag&) = delete;
  ~PasteFlag() { release(); }
  void own(std::shared_ptr<std::atomic<bool>> flag) { flag_ = std::move(flag); }
  void release() {
    if (flag_) std::exchange(flag_, nullptr)->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

std::string_view status_word(platform::PasteOutcome::Kind kind) {
  switch (kind) {
    case platform::PasteOutcome::Kind::CopiedOnly: return "CopiedOnly";
    case platform::PasteOutcome::Kind::Failed: return "Failed";
    case platform::PasteOutcome::Kind::Pasted: break;
  }
  return "Ok";
}

PasteStatus status_of(platform::PasteOutcome::Kind kind) {
  switch (kind) {
    case platform::PasteOutcome::Kind::CopiedOnly: return PasteStatus::CopiedOnly;
    case platform::PasteOutcome::Kind::Failed: return PasteStatus::Failed;
    case platform::PasteOutcome::Kind::Pasted: break;
  }
  return PasteStatus::Ok;
}

struct PasteJobResult {
  tl::expected<platform::PasteOutcome, PasteFailure> outcome;
  std::uint64_t latest_epoch = 0;
};

// The end of every call: the flag let go, `paste_finished` for the onboarding window (nothing
// happens when it is not open; the detail is the JSON writer's output alone, which the page turns
// into its DOM event), then the answer.
BodyResult finish(const AsyncCall& call, PasteFlag& flag, const std::string& id, std::optional<std::uint64_t> epoch,
                  const Outcome& outcome) {
  flag.release();
  emit_paste_finished(*call.app, paste_finished_detail(id, epoch, outcome));
  if (outcome) return json_value(*outcome);
  return tl::unexpected(error_record(outcome.error()));
}

base::Task<BodyResult> paste(AsyncCall arg) {
  // The call is moved out of the parameter first: GCC 12 can destroy a coroutine's parameter copy
  // twice, which then costs nothing but an empty object.
  const AsyncCall call = std::move(arg);
  auto state = call.inject.state;
  const std::string id = call.text(0);
  std::optional<std::string> text = call.opt_text(3);
  const bool plain = call.flag(1) || text.has_value();
  const std::optional<std::uint64_t> epoch = call.opt_count(2);
  PasteFlag flag;
  const auto fail = [&](PasteFailure f) { return finish(call, flag, id, epoch, Outcome(tl::unexpect, std::move(f))); };
  if (!epoch) {
    base::log_warn("paste(" + id + ") rejected: no epoch");
    co_return fail(PasteFailure{FailCancelled{}});
  }
  if (state->paste_lock()->exchange(true)) {
    base::log_warn("paste(" + id + ") rejected: another paste is in flight");
    co_return fail(PasteFailure{FailBusy{}});
  }
  flag.own(state->paste_lock());

  // Pre-check: the panel the page saw is still the one showing.
  // The jobs hold plain pointers: GCC 12 destroys the closure that run_blocking_raw moves into
  // its own awaited lambda twice, so an owning capture would be released twice. What they point
  // to outlives them: the run-time finishes a started job before the application, its state and
  // this task go.
  const std::shared_ptr<Panel> panel_handle = panel_or_empty(*call.services);
  shell::App* const app = call.app.get();
  AppState* const app_state = state.get();
  const std::shared_ptr<OnboardingPhase> onboarding_handle = call.services->onboarding_phase.get();
  const OnboardingPhase* const onboarding = onboarding_handle.get();
  Panel* const panel_ref = panel_handle.get();
  store::Store* const store = state->core().get();
  auto precheck = co_await run_blocking_raw(call, [app, panel_ref, e = *epoch]() {
    std::weak_ptr<shell::App> weak = app->shared_from_this();
    std::weak_ptr<Panel> weak_panel = panel_ref->weak_from_this();
    return run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout, [weak, weak_panel, e]() -> std::optional<PanelForPaste> {
      auto a = weak.lock();
      if (!a) return std::nullopt;
      auto p = weak_panel.lock();
      if (!p) return std::nullopt;
      return read_panel_for_paste(*p, e);
    });
  });
  if (!precheck) co_return fail(internal("paste task join error: " + precheck.error()));
  if (!*precheck) co_return fail(internal(precheck->error().message()));
  const std::optional<PanelForPaste> panel = **precheck;
  if (!panel) {
    base::log_warn("paste(" + id + ") rejected: stale or hidden panel (frontend epoch " + std::to_string(*epoch) + ")");
    co_return fail(PasteFailure{FailCancelled{}});
  }

  // The settings are read on the blocking pool; unreadable settings count as collapsing.
  auto collapse = co_await run_blocking_raw(call, [store]() {
    auto settings = store->read_settings();
    return !settings || settings->collapse_after_paste;
  });
  if (!collapse) co_return fail(internal("paste task join error: " + collapse.error()));
  const bool stayed_open = panel->pinned || !*collapse;

  const auto request = std::make_unique<PasteRequest>();
  request->item_id = id;
  request->edited_text = std::move(text);
  request->plain = plain;
  request->epoch = panel->epoch;
  request->target = panel->paste_target;
  request->mark_used = !request->edited_text;
  request->reshow = stayed_open;
  request->latest_epoch->store(panel->epoch);
  auto job = co_await run_blocking_raw(call, [app, app_state, onboarding, panel_ref, r = request.get()]() {
    auto outcome = perform_paste(app->shared_from_this(), app_state, onboarding, *panel_ref, *r);
    return PasteJobResult{std::move(outcome), r->latest_epoch->load()};
  });
  if (!job) co_return fail(internal("paste task join error: " + job.error()));

  if (job->outcome) {
    const platform::PasteOutcome& out = *job->outcome;
    base::log_info("paste command completed: status=" + std::string(status_word(out.kind)) +
                   ", stayed_open=" + (stayed_open ? "true" : "false"));
    PasteResult result{status_of(out.kind), std::nullopt, std::nullopt, job->latest_epoch};
    if (out.kind != platform::PasteOutcome::Kind::Pasted && !out.message.empty()) result.message = out.message;
    co_return finish(call, flag, id, epoch, Outcome(std::move(result)));
  }

  const PasteFailure failure = job->outcome.error();
  if (const auto* unreadable = std::get_if<FailPayloadUnreadable>(&failure.v)) {
    // Trying again meets the same stored bytes: the log keeps why.
    base::log_warn("paste(" + id + ") rejected before pasting: the item cannot be read: " + unreadable->message);
  } else {
    base::log_warn("paste(" + id + ") rejected before pasting");
  }
  if (std::holds_alternative<ItemMissing>(failure.v)) {
    // The page's list still shows the item: refresh it from the top of the history.
    auto top = co_await run_blocking_raw(call, [store]() -> std::optional<std::string> {
      auto page = store->search(store::SearchQuery{"", std::nullopt, 0, 1});
      if (!page || page->items.empty()) return std::nullopt;
      return page->items.front().id;
    });
    emit_items_changed(call.app, store::ItemsChanged{std::nullopt, std::nullopt, top ? *top : std::nullopt});
  }
  if (auto rejected = rejected_paste_status(failure, panel->epoch)) {
    co_return finish(call, flag, id, epoch, Outcome(std::move(*rejected)));
  }
  co_return fail(failure);
}

}  // namespace

void install_paste_commands() { register_async_body("paste", paste); }

}  // namespace zorvane::desktop::ipc
