// One upload pass: the post of the item that names the stored blocks.
// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).
#include "base/expected_macros.hpp"
#include "core/cloud/media_upload_pass.hpp"
#include "base/overloaded.hpp"

namespace zorvane::cloud::media_upload_pass {

Task<OrCancelled<StepOutcome>> UploadPass::post() {
  ZV_CO_ASSIGN_OR_RETURN(auto allowed, co_await transfer_allowed());
  if (auto* o = std::get_if<StepOutcome>(&allowed)) co_return *o;
  if (!base::remaining_alternative<bool, StepOutcome>(allowed)) co_return StepOutcome::done();
  const MediaUploadJob* job = &job_;
  auto mark = [job](QueueContext& c) { return mark_upload_posting(c, *job); };
  ZV_CO_ASSIGN_OR_RETURN(auto moved, co_await queue<bool>(mark));
  if (moved.end) co_return *moved.end;
  if (!moved.value) co_return co_await finish_media_upload();
  job_.state = "posting";
  auto op = build_wire_item(job_, run_->session_info.device_id);
  if (!op) co_return co_await run_->record_failure(std::move(op.error()));
  ZV_CO_ASSIGN_OR_RETURN(auto gate, co_await transfer_allowed());
  if (auto* o = std::get_if<StepOutcome>(&gate)) co_return *o;
  if (!base::remaining_alternative<bool, StepOutcome>(gate)) co_return StepOutcome::done();
  ZV_CO_ASSIGN_OR_RETURN(const bool with_flag, co_await flag_races());
  auto token = run_->session();
  std::vector<store::OpWire> ops{std::move(*op)};
  auto push = sync::push_ops(run_->api, token->text, std::move(ops));
  auto [end, answer] = co_await race(std::move(push), with_flag);
  switch (end) {
    case RaceEnd::Stopped: {
      auto failure = simple_failure(MediaUploadError::Kind::Cancelled);
      co_return co_await record_upload_failure(std::move(failure));
    }
    case RaceEnd::Closed: co_return StepOutcome::stop();
    case RaceEnd::Paused:
    case RaceEnd::Flag: co_return StepOutcome::done();
    case RaceEnd::Answer: break;
  }
  if (*answer) {
    const auto& results = (*answer)->results;
    const bool acknowledged =
        std::any_of(results.begin(), results.end(), [&](const sync::OpResult& r) { return r.op_id == job_.op_id; });
    if (!acknowledged) co_return StepOutcome::failed(std::string(kNoAcknowledgement));
    co_return co_await drop_and_requeue();
  }
  const ApiError& e = answer->error();
  if (e.kind == ApiError::Kind::Api && e.code == ApiErrorCode::BlobMissing && !job_.repair) {
    ZV_CO_ASSIGN_OR_RETURN(auto exists, co_await item_exists());
    if (exists.end) co_return *exists.end;
    if (exists.value) {
      const RowValue reset_state = std::string("reset");
      ZV_CO_ASSIGN_OR_RETURN(auto set, co_await update_row(kStmtReset, reset_state));
      if (set.kind != StepOutcome::Kind::Done) co_return set;
      base::log_warn("sync: the server lost a block of item " + job_.item_id + "; uploading it again");
      if (stop_if_cancelled(6)) co_return StepOutcome::stop();
      co_return StepOutcome::done();
    }
  }
  MediaUploadError failure = api_failure(e);
  if (auto reason = media_failure_reason(failure); reason && *reason != kFailureQuota) {
    hooks_->uploads_failed.fetch_add(1);
  }
  co_return co_await record_upload_failure(std::move(failure));
}

}  // namespace zorvane::cloud::media_upload_pass
