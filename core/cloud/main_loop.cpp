// The engine's main loop: pushes this device's outbox to the server in batches with POST /v0/ops,
// settles each answer in the database and decides how long to wait before the next attempt.
// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cloud/engine.hpp"
#include "core/cloud/main_loop.hpp"
#include "core/sync/endpoints.hpp"
#include "base/expected_macros.hpp"
#include "base/log.hpp"

namespace zorvane::cloud {

namespace {

// Statuses that turn down what was sent, as opposed to the session or the connection. Only for
// these may an op be dropped when it is refused alone.
bool is_refusal_status(std::uint16_t status) { return status == 400 || status == 409 || status == 413 || status == 422; }

// A refusal of the batch as a whole: then each op is tried alone. The status test comes first.
bool is_batch_refusal(const ApiError& e) {
  return e.kind == ApiError::Kind::Api && (is_refusal_status(e.status) || e.code == ApiErrorCode::CloudSpaceFull);
}

}  // namespace

// Takes the ops by value and hands them back in `out.ops`, also on failure, so the caller can
// match the answer to them or retry them singly. Every failure, from building the body to reading
// the answer, ends up in `out.answer`.
Task<PushAnswer> push_outbox_batch(std::vector<store::OpWire> ops, EngineRun& run) {
  PushAnswer out;
  // Fetched anew for each request, so a token the session keeper installs between two batches is
  // used by the next one.
  auto token = run.session();
  // The clock is read before the request is built: a paused answer is judged by this instant.
  const sync::Instant started = sync::now_instant();
  auto req = run.api.request(sync::Verb::post, "/v0/ops", token->text);
  // The body is written before the ops are moved out; the other way round it would describe an
  // empty list.
  auto body = sync::write_post_ops_request(ops);
  out.ops = std::move(ops);
  if (!body) {
    // Reported as a network error, which `is_batch_refusal` does not match, so a body that cannot
    // be built does not start the one-by-one pass.
    out.answer = tl::unexpected(ApiError::network(std::string(sync::kBuilderError)));
    co_return out;
  }
  req.raw_json_body(std::move(*body));
  auto sent = co_await sync::send_request(run.api, std::move(req));
  auto response = co_await sync::send_api_request(run.api, started, std::move(sent));
  if (!response) {
    out.answer = tl::unexpected(std::move(response.error()));
    co_return out;
  }
  out.answer = co_await sync::read_record<sync::PostOpsResponse>(*response, sync::kSmallAnswerCeiling);
  co_return out;
}

Task<OrCancelled<StepOutcome>> push_round(const std::vector<store::OpWire>& ops, const sync::PostOpsResponse& answer,
                             EngineRun& run) {
  if (answer.results.empty() && !ops.empty()) co_return StepOutcome::failed("server acknowledged no ops");
  // The job borrows `ops` and `answer` by reference. That holds because this coroutine awaits the
  // job while the caller keeps both alive.
  auto ack = [&run, &ops, &answer] {
    auto ctx = run.outbox_context();
    return ack_delete_op(ctx, ops, answer.results);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto settled, co_await run.run_blocking(ack));
  // The result is taken apart in layers, here and after the other database jobs: an error is
  // recorded as a failure, and a missing value ends the step with a stop.
  if (!settled) co_return co_await run.record_failure(std::move(settled.error()));
  if (!*settled) co_return StepOutcome::stop();
  if ((*settled)->acknowledged == 0) {
    // Results that name none of the sent ops settle nothing: sending the same ops again at once
    // would repeat without end, so this counts as a failed step and backs off.
    co_return StepOutcome::failed("server acknowledged no ops");
  }
  run.counters->add(SyncCounters::Acknowledged, (*settled)->acknowledged);
  run.board->mark_synced();
  // Asked again after each acknowledged batch, so the cloud-full mark disappears once the last
  // held op is gone and stays while one remains.
  auto held = [st = run.store] { return outbox_has_held_ops(*st); };
  ZV_CO_ASSIGN_OR_RETURN(auto any_held, co_await run.run_blocking(held));
  if (!any_held) co_return co_await run.record_failure(std::move(any_held.error()));
  run.board->set_cloud_full(*any_held);
  if ((*settled)->top_id) run.store->announce_items_changed((*settled)->top_id);
  co_return StepOutcome::done();
}

namespace {

// The one-op-at-a-time pass over a refused batch. Done when the pass went through.
Task<OrCancelled<StepOutcome>> push_one_by_one(const std::vector<store::OpWire>& ops, EngineRun& run) {
  // Items whose add was held in this pass. Their later ops are passed over, since the server has
  // not taken the item yet: with add A, another op on A and add B, a held add A skips the second
  // op and still tries B.
  std::set<std::string> skip;
  for (const auto& op : ops) {
    // Checked before each op, as a long batch means one request per op and a stop should not wait
    // for all of them.
    if (run.stop.is_cancelled()) co_return StepOutcome::stop();
    if (skip.contains(op.item_id)) continue;
    std::vector<store::OpWire> alone;
    alone.push_back(op);
    auto pushed = co_await push_outbox_batch(std::move(alone), run);
    if (pushed.answer) {
      // An op that goes through alone is settled exactly like a batch. Any outcome but Done ends
      // the pass, and the ops not yet tried stay in the outbox.
      ZV_CO_ASSIGN_OR_RETURN(auto outcome, co_await push_round(pushed.ops, *pushed.answer, run));
      if (outcome.kind != StepOutcome::Kind::Done) co_return outcome;
      continue;
    }
    const ApiError& e = pushed.answer.error();
    if (e.kind == ApiError::Kind::Api && is_refusal_status(e.status)) {
      // Refused even by itself, so the op is deleted; left in the outbox it would be loaded and
      // refused again and hold up the ones behind it.
      auto drop = [&run, id = op.op_id] {
        auto ctx = run.outbox_context();
        return delete_outbox_op(ctx, std::vector<std::string>{id});
      };
      ZV_CO_ASSIGN_OR_RETURN(auto dropped, co_await run.run_blocking(drop));
      if (!dropped) co_return co_await run.record_failure(std::move(dropped.error()));
      if (!*dropped) co_return StepOutcome::stop();
      run.counters->add(SyncCounters::Dropped);
      continue;
    }
    // Only an add is held for lack of space, and only when the status is outside the refusal set
    // tested above. Another op that meets a full cloud goes to the general failure handling below.
    if (e.kind == ApiError::Kind::Api && e.code == ApiErrorCode::CloudSpaceFull && op.type == store::OpType::Add) {
      auto hold = [&run, id = op.op_id] {
        auto ctx = run.outbox_context();
        return hold_or_supersede_op(ctx, id);
      };
      ZV_CO_ASSIGN_OR_RETURN(auto held, co_await run.run_blocking(hold));
      if (!held) co_return co_await run.record_failure(std::move(held.error()));
      if (!*held) co_return StepOutcome::stop();
      skip.insert(op.item_id);
      run.board->set_cloud_full(true);
      continue;
    }
    // Other failures concern more than this one op, so the pass ends here. What was acknowledged,
    // dropped or held before stays settled.
    co_return co_await classify_http_failure(run, e);
  }
  co_return StepOutcome::done();
}

// A hold that could not be cleared keeps every op of its item out of this batch.
void leave_out_items_of(OutboxBatch& batch, const std::vector<std::string>& kept_holds) {
  if (kept_holds.empty()) return;
  const std::set<std::string> kept(kept_holds.begin(), kept_holds.end());
  std::set<std::string> items;
  // The items are collected in full before anything is erased, so ops that stand ahead of the kept
  // hold go too. With h1 and x2 on item A, x3 on item B and h1 kept, only x3 remains.
  for (const auto& op : batch.ops) {
    if (kept.contains(op.op_id)) items.insert(op.item_id);
  }
  std::erase_if(batch.ops, [&](const store::OpWire& op) { return items.contains(op.item_id); });
}

}  // namespace

// Sends batch after batch until the load reports idle. Each round reads the outbox again, so it
// sees what the previous round deleted or held as well as ops added meanwhile.
Task<OrCancelled<StepOutcome>> drain_outbox(EngineRun& run) {
  // A configured size of 0 counts as 1, because a load limited to no ops could never make
  // progress.
  const std::uint64_t limit = run.config.batch_size == 0 ? 1 : run.config.batch_size;
  for (;;) {
    if (run.stop.is_cancelled()) co_return StepOutcome::stop();
    auto load = [&run, limit] {
      auto ctx = run.outbox_context();
      return load_outbox_batch(ctx, limit);
    };
    ZV_CO_ASSIGN_OR_RETURN(auto loaded, co_await run.run_blocking(load));
    if (!loaded) co_return co_await run.record_failure(std::move(loaded.error()));
    if (!*loaded) co_return StepOutcome::stop();
    OutboxBatch batch = std::move(**loaded);
    if (batch.idle) co_return StepOutcome::done();

    // Held ops are released in the database before they are sent again. Those that could not be
    // released come back from the job and are taken out of the batch with their items.
    if (!batch.held.empty()) {
      auto release = [&run, ids = batch.held] {
        auto ctx = run.outbox_context();
        return release_held_op(ctx, ids);
      };
      ZV_CO_ASSIGN_OR_RETURN(auto released, co_await run.run_blocking(release));
      if (!released) co_return co_await run.record_failure(std::move(released.error()));
      if (!*released) co_return StepOutcome::stop();
      leave_out_items_of(batch, **released);
    }
    if (batch.ops.empty()) continue;

    auto activity = SyncActivity::begin(run.board);
    // The ops move into the request and return in `pushed.ops`; `batch.ops` must not be used after
    // this.
    auto pushed = co_await push_outbox_batch(std::move(batch.ops), run);
    if (pushed.answer) {
      ZV_CO_ASSIGN_OR_RETURN(auto outcome, co_await push_round(pushed.ops, *pushed.answer, run));
      activity.end();
      if (outcome.kind != StepOutcome::Kind::Done) co_return outcome;
      continue;
    }
    // One bad op can get the whole batch refused, so the same ops are retried singly to find it.
    // The refused batch counts as one failure, however many ops it held.
    if (is_batch_refusal(pushed.answer.error())) {
      run.counters->add(SyncCounters::Failures);
      ZV_CO_ASSIGN_OR_RETURN(auto outcome, co_await push_one_by_one(pushed.ops, run));
      activity.end();
      if (outcome.kind != StepOutcome::Kind::Done) co_return outcome;
      continue;
    }
    activity.end();
    co_return co_await classify_http_failure(run, pushed.answer.error());
  }
}

Task<TaskEnd> engine_main_loop(std::shared_ptr<EngineRun> run) {
  // Counts failed steps in a row and sets the length of the next wait; only a completed drain puts
  // it back to 0.
  std::uint32_t attempt = 0;
  for (;;) {
    if (!co_await wait_wake_or_stop(*run)) co_return TaskEnd();
    ZV_CO_ASSIGN_OR_RETURN(const StepOutcome outcome, co_await drain_outbox(*run));
    switch (outcome.kind) {
      case StepOutcome::Kind::Done: {
        attempt = 0;
        const auto woke = co_await select_stop_wake_timer(run->stop, *run->wake, run->config.idle_interval);
        if (woke == WakeRace::Stop) co_return TaskEnd();
        break;
      }
      // Goes straight back to waiting for a wake and leaves the failure count as it was.
      case StepOutcome::Kind::Paused:
        break;
      case StepOutcome::Kind::Stop:
        co_return TaskEnd();
      case StepOutcome::Kind::Offline:
      case StepOutcome::Kind::Failed:
      case StepOutcome::Kind::LocalFailed: {
        run->board->apply_outcome(outcome);
        // Uses the count before it is raised, so the first failure waits for attempt 0 while the
        // log calls it attempt 1. The counter stops at its maximum instead of wrapping, which
        // would bring back the shortest wait.
        const Duration wait = failure_wait(run->config, outcome, attempt);
        base::log_warn("sync: push step failed (attempt " + std::to_string(attempt + 1) + "): " + outcome.text);
        if (attempt != UINT32_MAX) ++attempt;
        if (!co_await sleep_or_stop(*run, wait)) co_return TaskEnd();
        break;
      }
    }
  }
}

}  // namespace zorvane::cloud
