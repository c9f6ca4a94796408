// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).
#include "core/cloud/media_upload.hpp"

#include "base/expected_macros.hpp"
#include "core/cloud/media_upload_pass.hpp"
#include "base/overloaded.hpp"

namespace zorvane::cloud {

namespace media_upload_pass {

// Ends when the board's paused flag is set (at once when it already is), or with Closed when the
// watch is closed.
Task<RaceEnd> wait_paused(EngineRun& run) {
  auto& watch = run.board->pause_watch();
  for (;;) {
    auto snap = watch.snapshot();
    if (snap.value.paused) co_return RaceEnd::Paused;
    // Waits from the version just read, so a change made after the snapshot is not missed.
    auto next = co_await base::wait_changed(watch, snap.version);
    if (!next) co_return RaceEnd::Closed;
  }
}

// GET /v0/info, raced against the stop token; records whether the server carries media and fills
// the slot.
Task<OrCancelled<StepOutcome>> refresh_media_limits(EngineRun& run, MediaLimitsSlot& limits) {
  auto client = run.api;
  auto r = co_await base::until_cancelled(run.stop, sync::fetch_media_server_info(client));
  if (!r) co_return StepOutcome::stop();
  // A failed request leaves the slot unknown, so a later idle turn of media_upload_loop asks
  // again.
  if (!*r) co_return co_await classify_http_failure(run, r->error());
  std::string url = run.session_info.server_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  run.store->set_sync_server_note(run.session_info.account_id, url, r->value().has_value());
  // Kept apart from `info`, because a server without media leaves that empty and this too is a
  // final answer.
  limits.known = true;
  limits.info = std::move(r->value());
  co_return StepOutcome::done();
}

}  // namespace media_upload_pass

using media_upload_pass::UploadPass;
using media_upload_pass::is_refusal_status;
using media_upload_pass::refresh_media_limits;
using store::StoreErrorKind;
using Pick = store::StoreResult<MediaPick>;

// Gives the reason to show for a failed upload, or none when the error is not one of these lasting
// kinds. Codes are checked before the status: quota errors keep their own reason, and a paused
// device gives none even if its status would count as a refusal.
std::optional<std::string_view> media_failure_reason(const MediaUploadError& error) {
  // InvalidArgument is also the kind seal_item_media gives for an image it cannot decode.
  if (error.kind == MediaUploadError::Kind::Store && error.store &&
      (error.store->kind == StoreErrorKind::NotFound || error.store->kind == StoreErrorKind::InvalidArgument)) {
    return kFailureOriginalMissing;
  }
  if (error.kind == MediaUploadError::Kind::Api && error.api && error.api->kind == ApiError::Kind::Api) {
    const ApiError& e = *error.api;
    if (e.code == ApiErrorCode::QuotaExceeded || e.code == ApiErrorCode::CloudSpaceFull) return kFailureQuota;
    if (e.code == ApiErrorCode::DevicePaused) return std::nullopt;
    if (is_refusal_status(e.status)) return kFailureServerRefused;
  }
  return std::nullopt;
}

Task<OrCancelled<StepOutcome>> upload_item_media(std::shared_ptr<EngineRun> run, std::shared_ptr<MediaUploadHooks> hooks,
                                    MediaLimitsSlot& limits, MediaUploadJob job) {
  UploadPass pass(std::move(run), std::move(hooks), limits, std::move(job));
  // Awaited here instead of handing back the inner task, because `pass` lives in this frame and
  // must last until run() ends.
  co_return co_await pass.run();
}

// Each turn picks one job or finds none, runs it and turns the outcome into a wait. It ends only
// on a stop; failures are reported to the board and tried again.
Task<TaskEnd> media_upload_loop(std::shared_ptr<EngineRun> run, std::shared_ptr<MediaUploadHooks> hooks) {
  if (!hooks) hooks = std::make_shared<MediaUploadHooks>();
  // Lives as long as the loop, so limits fetched once serve later jobs too.
  MediaLimitsSlot limits;
  std::uint32_t attempt = 0;
  auto& flag = *run->media_flag;
  for (;;) {
    if (!co_await wait_wake_or_stop(*run)) co_return TaskEnd();
    const bool restricted = flag.get();
    auto store = run->store;
    const CloudSession session = run->session_info;
    auto pick = [store, session, restricted] { return next_media_retry_blocking(*store, session, restricted); };
    ZV_CO_ASSIGN_OR_RETURN(Pick picked, co_await run->run_blocking(pick));

    StepOutcome outcome;
    if (!picked) {
      ZV_CO_ASSIGN_OR_RETURN(outcome, co_await run->record_failure(std::move(picked.error())));
    } else if (auto* job = std::get_if<MediaUploadJob>(&*picked)) {
      const bool file_set = job->is_file_set;
      // Copied before the job is moved into the upload, since setting the retry time needs it
      // afterwards.
      MediaUploadJob held = *job;
      ZV_CO_ASSIGN_OR_RETURN(outcome, co_await upload_item_media(run, hooks, limits, std::move(*job)));
      hooks->passes_ended.fetch_add(1);
      const bool failed = outcome.kind == StepOutcome::Kind::Offline || outcome.kind == StepOutcome::Kind::Failed ||
                          outcome.kind == StepOutcome::Kind::LocalFailed;
      if (file_set && failed) {
        // A failed file set waits in its row at least a minute, so other rows run meanwhile.
        const Duration delay = std::max<Duration>(outcome.delay.value_or(Duration::zero()), run->config.backoff_cap);
        QueueContext ctx{*store, session};
        // Capturing by reference is fine because the call is awaited before `ctx` and `held` go
        // out of scope.
        auto later = [&ctx, &held, delay] { return set_upload_retry_at(ctx, held, delay); };
        ZV_CO_ASSIGN_OR_RETURN(auto set, co_await run->run_blocking(later));
        if (!set) {
          ZV_CO_ASSIGN_OR_RETURN(outcome, co_await run->record_failure(std::move(set.error())));
        } else if (!*set) {
          outcome = StepOutcome::stop();
        } else {
          // The failure is reported first, then the outcome becomes done, so the loop goes
          // straight to the next pick without backing off.
          run->board->apply_outcome(outcome);
          outcome = StepOutcome::done();
        }
      }
    } else {
      const MediaIdle idle = base::remaining_alternative<MediaIdle, MediaUploadJob>(*picked);
      if (!limits.known && idle.files_synced) {
        ZV_CO_ASSIGN_OR_RETURN(outcome, co_await refresh_media_limits(*run, limits));
      }
      if (outcome.kind == StepOutcome::Kind::Done) {
        Duration wait = run->config.idle_interval;
        if (idle.retry_at) {
          // A retry time already past gives 1 ms rather than a negative wait. One that is 5 s
          // ahead waits 5 s, unless the idle interval is shorter.
          const std::int64_t left = std::max<std::int64_t>(*idle.retry_at - base::now_ms(), 1);
          wait = std::min<Duration>(std::chrono::milliseconds(left), run->config.idle_interval);
        }
        attempt = 0;
        if (co_await select_stop_wake_timer(run->stop, *run->media_wake, wait) == WakeRace::Stop) co_return TaskEnd();
        continue;
      }
    }

    switch (outcome.kind) {
      case StepOutcome::Kind::Done: attempt = 0; continue;
      case StepOutcome::Kind::Stop: co_return TaskEnd();
      // Unlike Done, a pause keeps the attempt count.
      case StepOutcome::Kind::Paused: continue;
      default: break;
    }
    run->board->apply_outcome(outcome);
    const Duration delay = failure_wait(run->config, outcome, attempt);
    // Stops at the maximum, since wrapping to 0 would make the wait start over as after a first
    // failure.
    if (attempt < UINT32_MAX) ++attempt;
    const auto seen = flag.snapshot().version;
    // Listens to the media flag, not to media_wake, so a plain wake does not cut the back-off
    // short but a change of the flag does.
    if (co_await select_stop_wake_timer(run->stop, flag, seen, delay) == WakeRace::Stop) co_return TaskEnd();
  }
}

RunTask media_upload_task(std::shared_ptr<MediaUploadHooks> hooks) {
  return [hooks](std::shared_ptr<EngineRun> run) -> Task<TaskEnd> {
    // Hooks given by the caller are shared by each run of the task, so their counters add up;
    // without them every run gets its own.
    return media_upload_loop(std::move(run), hooks ? hooks : std::make_shared<MediaUploadHooks>());
  };
}

}  // namespace zorvane::cloud
