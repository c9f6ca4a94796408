// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).

#include "core/cloud/catch_up.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/cloud/store_jobs.hpp"
#include "core/store/cloud/cloud_jobs.hpp"
#include "core/sync/endpoints.hpp"
#include "base/overloaded.hpp"

namespace zorvane::cloud {

namespace {

using store::SyncHistory;

std::int64_t as_signed(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

store::StoreResult<std::optional<CatchUpStart>> read_start(store::Store& st) {
  ZV_ASSIGN_OR_RETURN(auto marks, store::load_catch_up_marks(st));
  if (!marks) return std::optional<CatchUpStart>{};
  return std::optional<CatchUpStart>(
      CatchUpStart{.after = marks->after, .catching_up = marks->catching_up, .history = std::move(marks->history)});
}

}  // namespace

PagePlan plan_page(const SyncHistory& history, bool has_more, std::uint64_t head_seq) {
  PagePlan plan;
  plan.target = as_signed(history.kind == SyncHistory::Kind::Sequence ? history.seq : head_seq);
  if (history.kind == SyncHistory::Kind::NotSet) {
    plan.mode = CatchUpMode::Normal;
  } else {
    plan.mode = has_more ? CatchUpMode::HistoryMore : CatchUpMode::HistoryLast;
  }
  return plan;
}

std::optional<StepOutcome> after_applied_page(CatchUpMode mode, bool has_more, std::uint64_t after,
                                              std::int64_t new_last_seq) {
  const bool advanced = new_last_seq > as_signed(after);
  switch (mode) {
    case CatchUpMode::HistoryLast:
      return std::nullopt;  // the next pass runs without a history pass
    case CatchUpMode::HistoryMore:
      if (advanced) return std::nullopt;
      return StepOutcome::failed("history page made no progress");
    case CatchUpMode::Normal:
      break;
  }
  if (advanced && has_more) return std::nullopt;
  return StepOutcome::done();
}

Task<OrCancelled<std::optional<StepOutcome>>> catch_up_pass(EngineRun& run) {
  if (run.stop.is_cancelled()) co_return StepOutcome::stop();
  auto read = [st = run.store] { return read_start(*st); };
  ZV_CO_ASSIGN_OR_RETURN(auto start, co_await run.run_blocking(read));
  if (!start) co_return co_await run.record_failure(std::move(start.error()));
  if (!*start) {
    run.stop_offline();
    co_return StepOutcome::stop();
  }
  const CatchUpStart from = **start;

  SyncActivity activity = SyncActivity::begin(run.board);
  auto token = run.session();
  // A pause report the server sends back is judged against this instant.
  const sync::Instant sent = sync::now_instant();
  sync::PullHistory history;
  history.history = from.history.kind != SyncHistory::Kind::NotSet;
  if (from.history.kind == SyncHistory::Kind::Sequence) history.through = from.history.seq;
  auto pulled = co_await sync::pull_ops(run.api, token->text, from.after, kPullPageLimit, history);
  if (!pulled) co_return co_await classify_http_failure(run, pulled.error());

  if (std::holds_alternative<sync::CursorExpired>(*pulled)) {
    // The server no longer holds the operations after `after`: a full history pass from 0.
    auto resync = [&run] { return request_history_job(*run.store, run.session_info); };
    ZV_CO_ASSIGN_OR_RETURN(auto requested, co_await run.run_blocking(resync));
    if (!requested) co_return co_await run.record_failure(std::move(requested.error()));
    if (!*requested) co_return StepOutcome::stop();
    co_return std::nullopt;
  }
  auto& page = base::remaining_alternative<sync::GetOpsResponseWire, sync::CursorExpired>(*pulled);

  run.board->mark_synced();
  if (run.is_paused()) {
    ZV_CO_ASSIGN_OR_RETURN(auto resumed, co_await run.resume_if_unpaused(sent));
    if (!resumed) co_return co_await run.record_failure(std::move(resumed.error()));
  }

  const PagePlan plan = plan_page(from.history, page.has_more, page.head_seq);
  if (plan.mode == CatchUpMode::Normal && page.ops.empty() && !from.catching_up) co_return StepOutcome::done();
  const std::size_t received = page.ops.size();
  auto apply = [&run, ops = std::move(page.ops), plan, more = page.has_more]() mutable {
    const CatchUpContext ctx{*run.store, *run.keys, run.session_info, run.stop, &run.auto_downloads};
    return catch_up_step(ctx, std::move(ops), plan.target, plan.mode, more);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto applied, co_await run.run_blocking(apply));
  if (!applied) co_return co_await run.record_failure(std::move(applied.error()));

  const ApplyCounters& c = applied->counters;
  run.counters->add(SyncCounters::Received, received);
  run.counters->add(SyncCounters::AppliedInserted, std::uint64_t{c.inserted} + c.deduplicated);
  run.counters->add(SyncCounters::AppliedUpdated, c.pins_applied);
  run.counters->add(SyncCounters::AppliedDeleted, c.deletes_applied);
  co_return after_applied_page(plan.mode, page.has_more, from.after, applied->last_seq);
}

Task<TaskEnd> catch_up_task(std::shared_ptr<EngineRun> run) {
  std::uint32_t attempt = 0;
  for (;;) {
    std::optional<StepOutcome> outcome;
    while (!outcome) {
      ZV_CO_ASSIGN_OR_RETURN(outcome, co_await catch_up_pass(*run));
    }
    switch (outcome->kind) {
      case StepOutcome::Kind::Stop:
        co_return TaskEnd();
      case StepOutcome::Kind::Done: {
        attempt = 0;
        const WakeRace woke = co_await select_stop_wake_timer(run->stop, run->catch_up_wake, run->config.idle_interval);
        if (woke == WakeRace::Stop) co_return TaskEnd();
        continue;
      }
      case StepOutcome::Kind::Offline:
      case StepOutcome::Kind::Failed:
      case StepOutcome::Kind::LocalFailed:
      case StepOutcome::Kind::Paused:
        break;
    }
    run->board->apply_outcome(*outcome);
    const Duration wait = failure_wait(run->config, *outcome, attempt);
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    if (!co_await sleep_or_stop(*run, wait)) co_return TaskEnd();
  }
}

}  // namespace zorvane::cloud
