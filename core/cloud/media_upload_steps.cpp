// One upload pass: what it does with its row, from the plan to the recorded failure.
// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).
#include "base/expected_macros.hpp"
#include "core/cloud/media_upload_pass.hpp"
#include "core/store/history/items.hpp"
#include "base/overloaded.hpp"

namespace zorvane::cloud::media_upload_pass {

Task<OrCancelled<StepOutcome>> UploadPass::run() { co_return co_await dispatch(); }

Task<OrCancelled<StepOutcome>> UploadPass::dispatch() {
  if (stop_if_cancelled(0)) co_return StepOutcome::stop();
  if (job_.state == "cleanup") {
    ZV_CO_ASSIGN_OR_RETURN(auto deleted, co_await delete_plan_blobs());
    if (deleted.kind != StepOutcome::Kind::Done) co_return deleted;
    co_return co_await fail_row();
  }
  ZV_CO_ASSIGN_OR_RETURN(auto allowed, co_await transfer_allowed());
  if (auto* o = std::get_if<StepOutcome>(&allowed)) co_return *o;
  if (!base::remaining_alternative<bool, StepOutcome>(allowed)) co_return StepOutcome::done();
  if (job_.state == "replan") {
    ZV_CO_ASSIGN_OR_RETURN(auto deleted, co_await delete_plan_blobs());
    if (deleted.kind != StepOutcome::Kind::Done) co_return deleted;
    const RowValue queued = std::string("queued");
    co_return co_await update_row(kStmtRequeue, queued);
  }
  ZV_CO_ASSIGN_OR_RETURN(auto exists, co_await item_exists());
  if (exists.end) co_return *exists.end;
  if (!exists.value) co_return co_await finish_media_upload();
  if (!limits_.known) {
    ZV_CO_ASSIGN_OR_RETURN(auto refreshed, co_await refresh_media_limits(*run_, limits_));
    if (refreshed.kind != StepOutcome::Kind::Done) co_return refreshed;
  }
  if (!limits_.info) co_return co_await finish_media_upload();
  if (job_.plan) {
    if (job_.state == "reset") co_return co_await reset();
    if (job_.state == "uploading") co_return co_await upload();
    co_return co_await post();
  }
  if (job_.is_file_set) co_return co_await plan_file_set();
  co_return co_await plan_image();
}

Task<OrCancelled<StepOutcome>> UploadPass::delete_plan_blobs() {
  if (!job_.plan) co_return StepOutcome::done();
  for (const std::string& id : job_.plan->blob_ids) {
    if (run_->stop.is_cancelled()) co_return StepOutcome::stop();
    if (!proto::is_valid_id(id)) continue;  // never put another id into a request path
    auto token = run_->session();
    auto req = run_->api.request(sync::Verb::delete_, "/v0/blobs/" + id, token->text);
    auto r = co_await base::until_cancelled(run_->stop, sync::send_judged(run_->api, std::move(req)));
    if (!r) co_return StepOutcome::stop();
    if (*r) continue;
    const ApiError& e = r->error();
    if (e.kind == ApiError::Kind::Api) {
      if (e.status == 404 || e.status == 409) continue;
      if (e.code == ApiErrorCode::DevicePaused) co_return co_await classify_http_failure(*run_, e);
      if (e.status == 403 || e.status == 405) continue;
    }
    co_return co_await classify_http_failure(*run_, e);
  }
  co_return StepOutcome::done();
}

Task<OrCancelled<StepOutcome>> UploadPass::drop_and_requeue() {
  if (stop_if_cancelled(5)) co_return StepOutcome::stop();
  const MediaUploadJob* job = &job_;
  auto f = [job](QueueContext& c) { return drop_upload_requeue_add(c, *job); };
  ZV_CO_ASSIGN_OR_RETURN(auto q, co_await queue<bool>(f));
  if (q.end) co_return *q.end;
  auto store = run_->store;
  auto held = [store] { return outbox_has_held_ops(*store); };
  ZV_CO_ASSIGN_OR_RETURN(auto any_held, co_await run_->run_blocking(held));
  run_->board->set_cloud_full(any_held && *any_held);
  if (q.value) {
    hooks_->uploads_finished.fetch_add(1);
    base::log_info("sync: media of item " + job_.item_id + " uploaded");
  }
  run_->wake->notify();
  run_->catch_up_wake.notify();
  co_return StepOutcome::done();
}

Task<OrCancelled<StepOutcome>> UploadPass::finish_media_upload() {
  if (job_.state != "posting") co_return co_await park(kFailureLocal);
  ZV_CO_ASSIGN_OR_RETURN(auto deleted, co_await delete_plan_blobs());
  if (deleted.kind != StepOutcome::Kind::Done) co_return deleted;
  // The add may already be on the server: look for it in the history.
  std::uint64_t after = 0;
  std::optional<std::uint64_t> end;
  bool found = false;
  for (;;) {
    auto token = run_->session();
    sync::PullHistory history{true, end};
    auto r = co_await base::until_cancelled(run_->stop, sync::pull_ops(run_->api, token->text, after, std::nullopt, history));
    if (!r) co_return StepOutcome::stop();
    if (!*r) co_return co_await classify_http_failure(*run_, r->error());
    if (std::holds_alternative<sync::CursorExpired>(r->value())) {
      co_return StepOutcome::failed("history read answered cursor_expired");
    }
    const auto& page = base::remaining_alternative<sync::GetOpsResponseWire, sync::CursorExpired>(r->value());
    if (!end) end = page.head_seq;
    for (const auto& op : page.ops) {
      if (op.type == proto::OpType::Add && op.op_id == job_.op_id && op.device_id == run_->session_info.device_id &&
          op.item_id == job_.item_id) {
        found = true;
      }
    }
    if (found || !page.has_more) break;
    if (page.ops.empty() || page.ops.back().seq <= after) {
      co_return StepOutcome::failed("media reconciliation did not advance");
    }
    if (page.ops.back().seq >= *end) break;
    after = page.ops.back().seq;
  }
  if (found) co_return co_await drop_and_requeue();
  ZV_CO_ASSIGN_OR_RETURN(auto parked, co_await park(kFailureLocal));
  if (parked.kind != StepOutcome::Kind::Done) co_return parked;
  co_return co_await fail_row();
}

Task<OrCancelled<StepOutcome>> UploadPass::plan_image() {
  auto store = run_->store;
  auto keys = run_->keys;
  const std::string item_id = job_.item_id;
  const std::string device_id = run_->session_info.device_id;
  const PlanLimits limits = plan_limits(limits_.info ? &*limits_.info : nullptr);
  // The image file as planning read it: the upload in this pass sends it without reading it again.
  auto file = std::make_shared<std::vector<std::uint8_t>>();
  auto seal = [store, keys, item_id, device_id, limits, file] {
    return seal_item_media(*store, *keys, item_id, device_id, limits, file.get());
  };
  ZV_CO_ASSIGN_OR_RETURN(auto sealed, co_await run_->run_blocking(seal));
  if (!sealed) {
    const StoreError& e = sealed.error();
    if (e.kind == StoreErrorKind::NotFound) co_return co_await park(kFailureLocal);
    if (e.kind == StoreErrorKind::InvalidArgument && e.detail == kInvalidImageText) {
      co_return co_await park(kFailureCannotEncode);
    }
    co_return co_await run_->record_failure(e);
  }
  if (!*sealed) co_return co_await park(kFailureLocal);
  auto text = json::to_json(**sealed);
  if (!text) {
    auto error = StoreError::serialization(text.error().message);
    co_return co_await run_->record_failure(std::move(error));
  }
  job_.plan = std::move(**sealed);
  job_.checks.clear();
  planned_image_ = std::move(file);
  co_return co_await store_plan(std::move(*text));
}

Task<OrCancelled<StepOutcome>> UploadPass::store_plan(std::string text) {
  const std::vector<std::uint8_t> blob(text.begin(), text.end());
  ZV_CO_ASSIGN_OR_RETURN(auto stored, co_await update_row(kStmtPlan, blob));
  if (stored.kind != StepOutcome::Kind::Done) co_return stored;
  job_.state = "uploading";
  job_.repair = false;
  if (stop_if_cancelled(1)) co_return StepOutcome::stop();
  co_return co_await upload();
}

std::function<void(const std::error_code&)> UploadPass::file_error_sink() const {
  return [item = job_.item_id](const std::error_code& ec) {
    base::log_warn("sync: media upload of " + item + " met an I/O error: " + ec.message());
  };
}

Task<OrCancelled<StepOutcome>> UploadPass::plan_file_set() {
  using Packed = tl::expected<PackedFileSet, sync::FileSyncRejection>;
  auto store = run_->store;
  auto keys = run_->keys;
  const std::string item_id = job_.item_id;
  const std::string device_id = run_->session_info.device_id;
  const PlanLimits limits = plan_limits(limits_.info ? &*limits_.info : nullptr);
  auto pack = [store, keys, item_id, device_id, limits](const store::FileReadWatch& watch) -> store::StoreResult<Packed> {
    ZV_ASSIGN_OR_RETURN(auto item, store->get_item(item_id));
    if (!item) return Packed(tl::unexpected(sync::FileSyncRejection{sync::FileSyncRejection::Missing{}}));
    ZV_ASSIGN_OR_RETURN(auto paths, store->item_files_on_disk(item_id));
    ZV_ASSIGN_OR_RETURN(auto settings, store->read_settings());
    const FileSetItem record{item_id, device_id, item->created_at, item->source_app, item->source_title};
    return build_file_media(record, paths, settings, *keys, limits, watch);
  };
  auto job = co_await run_file_job<store::StoreResult<Packed>>(run_->stop, hooks_->file_job_quiet_limit.load(), pack,
                                                               file_error_sink());
  if (auto* failure = std::get_if<MediaUploadError>(&job)) co_return co_await record_upload_failure(std::move(*failure));
  auto& packed = base::remaining_alternative<store::StoreResult<Packed>, MediaUploadError>(job);
  if (!packed) {
    auto failure = store_failure(std::move(packed.error()));
    co_return co_await record_upload_failure(std::move(failure));
  }
  if (run_->stop.is_cancelled()) co_return StepOutcome::stop();
  if (!*packed) {
    MediaUploadError failure;
    failure.kind = MediaUploadError::Kind::FileRejected;
    failure.rejection = std::move(packed->error());
    co_return co_await record_upload_failure(std::move(failure));
  }
  sync::FilePlan plan{std::move((*packed)->wire), std::move((*packed)->checks)};
  auto text = json::to_json(plan);
  if (!text) {
    auto error = StoreError::serialization(text.error().message);
    co_return co_await run_->record_failure(std::move(error));
  }
  job_.plan = std::move(plan.wire);
  job_.checks = std::move(plan.checks);
  co_return co_await store_plan(std::move(*text));
}

Task<OrCancelled<StepOutcome>> UploadPass::reset() {
  ZV_CO_ASSIGN_OR_RETURN(auto deleted, co_await delete_plan_blobs());
  if (deleted.kind != StepOutcome::Kind::Done) co_return deleted;
  const RowValue uploading = std::string("uploading");
  ZV_CO_ASSIGN_OR_RETURN(auto set, co_await update_row(kStmtState, uploading));
  if (set.kind != StepOutcome::Kind::Done) co_return set;
  job_.state = "uploading";
  co_return co_await upload();
}

Task<OrCancelled<StepOutcome>> UploadPass::record_upload_failure(MediaUploadError error) {
  using K = MediaUploadError::Kind;
  if (error.kind == K::Api && error.api->kind == ApiError::Kind::Api &&
      error.api->code == ApiErrorCode::CloudSpaceFull) {
    run_->board->set_cloud_full(true);
  }
  switch (error.kind) {
    case K::NoFileReader: {
      const MediaUploadJob* job = &job_;
      const auto delay = run_->config.backoff_base;
      auto f = [job, delay](QueueContext& c) { return set_upload_retry_at(c, *job, delay); };
      co_return co_await queue_unit(f);
    }
    case K::FileRejected: {
      const bool changing = std::holds_alternative<sync::FileSyncRejection::Changing>(error.rejection->reason);
      if (changing && job_.changes < 2) {
        const MediaUploadJob* job = &job_;
        auto f = [job](QueueContext& c) {
          return update_upload_row(c, *job, store::UploadRowChange::StateCounted,
                                   std::string("replan"));
        };
        co_return co_await queue_unit(f);
      }
      const std::string reason = rejection_json(*error.rejection);
      co_return co_await park(reason);
    }
    case K::Api: {
      const ApiError& e = *error.api;
      if (e.kind != ApiError::Kind::Api) co_return co_await classify_http_failure(*run_, e);
      if (e.status == 413 && job_.is_file_set) {
        std::uint64_t observed = 0;
        if (job_.plan) {
          if (auto opened = crypto::open_media_manifest(*run_->keys, *job_.plan)) observed = opened->manifest.len;
        }
        sync::FileSyncRejection r;
        r.reason = sync::FileSyncRejection::TooLarge{observed, std::nullopt};
        const std::string reason = rejection_json(r);
        co_return co_await park(reason);
      }
      if (e.code == ApiErrorCode::QuotaExceeded || e.code == ApiErrorCode::CloudSpaceFull) {
        co_return co_await park(kFailureQuota);
      }
      if (e.code == ApiErrorCode::DevicePaused) co_return co_await classify_http_failure(*run_, e);
      if (is_refusal_status(e.status)) {
        const std::string reason = job_.is_file_set ? rejection_json(server_rejected()) : std::string(kFailureServerRefused);
        co_return co_await park(reason);
      }
      co_return co_await classify_http_failure(*run_, e);
    }
    case K::Store: {
      const StoreError& e = *error.store;
      if (e.kind == StoreErrorKind::NotFound || e.kind == StoreErrorKind::InvalidArgument) {
        const std::string reason =
            job_.is_file_set ? rejection_json(server_rejected()) : std::string(kFailureOriginalMissing);
        co_return co_await park(reason);
      }
      co_return co_await run_->record_failure(e);
    }
    case K::Engine: co_return *error.outcome;
    case K::Cancelled: co_return StepOutcome::stop();
    case K::FileJobFailed: {
      if (error.text.empty()) error.text = "file job failed";
      co_return StepOutcome::failed(error.text);
    }
    case K::Text: co_return StepOutcome::failed(error.text);
  }
  co_return StepOutcome::failed(error.text);
}

}  // namespace zorvane::cloud::media_upload_pass
