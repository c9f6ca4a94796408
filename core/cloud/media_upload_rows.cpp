#include "core/cloud/media_upload_rows.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"
#include "core/store/cloud/cloud_media_jobs.hpp"
#include "core/store/media/media_uploads.hpp"
#include "core/store/settings.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace zorvane::cloud {

using store::StoreError;
using store::StoreResult;

namespace {

std::int64_t wall_now_ms() { return std::max<std::int64_t>(base::now_ms(), 0); }

using RawRow = store::UploadRow;

// The job of a row, or the reason its plan does not read.
tl::expected<MediaUploadJob, std::string> job_of(RawRow row) {
  MediaUploadJob job;
  job.item_id = std::move(row.item_id);
  job.op_id = std::move(row.op_id);
  job.state = std::move(row.state);
  job.repair = row.repair;
  job.is_file_set = row.kind == 3;
  job.changes = static_cast<std::uint32_t>(std::clamp<std::int64_t>(row.changes, 0, UINT32_MAX));
  if (!row.plan) return job;
  const std::string_view text(reinterpret_cast<const char*>(row.plan->data()), row.plan->size());
  if (job.is_file_set) {
    auto plan = sync::FilePlan::from_json(text);
    if (!plan) return tl::unexpected(plan.error().message);
    job.plan = std::move(plan->wire);
    job.checks = std::move(plan->checks);
  } else {
    auto plan = proto::SyncItem::from_json(text);
    if (!plan) return tl::unexpected(plan.error().message);
    job.plan = std::move(*plan);
  }
  return job;
}

// The failure a row with an unreadable plan is left with: the fixed text of an image that cannot
// be synced, or the refusal of a file set the server would not take.
std::string unreadable_plan_failure(bool is_file_set) {
  return is_file_set ? std::string(R"({"reason":"unsupported"})") : std::string(kFailureCannotEncode);
}

// Marks the row 'failed' with its plan dropped; false when the session is no longer current.
StoreResult<bool> fail_unreadable_plan(store::Store& store, const CloudSession& session, const std::string& op_id,
                                       bool is_file_set) {
  return store::fail_upload_plan_in_session(store, session, op_id, unreadable_plan_failure(is_file_set));
}

}  // namespace

StoreError invalid_image_error() { return StoreError::invalid_argument(std::string(kInvalidImageText)); }

StoreResult<std::optional<MediaUploadJob>> next_media_upload(store::Store& store, const CloudSession& session,
                                                             bool hold_images) {
  // A row set aside below is no longer picked, so this ends after at most one pass per bad row.
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<RawRow> row, store::next_due_upload_row(store, hold_images, wall_now_ms()));
    if (!row) return std::optional<MediaUploadJob>{};
    const std::string op_id = row->op_id;
    const bool is_file_set = row->kind == 3;
    auto job = job_of(std::move(*row));
    if (job) return std::optional<MediaUploadJob>{std::move(*job)};
    base::log_warn("sync: media upload " + op_id + " has an unreadable plan (" + job.error() + "); set aside");
    ZV_ASSIGN_OR_RETURN(bool written, fail_unreadable_plan(store, session, op_id, is_file_set));
    if (!written) return std::optional<MediaUploadJob>{};
  }
}

StoreResult<MediaPick> next_media_retry_blocking(store::Store& store, const CloudSession& session,
                                                 bool restricted_network) {
  ZV_ASSIGN_OR_RETURN(auto job, next_media_upload(store, session, restricted_network));
  if (job) return MediaPick{std::move(*job)};
  ZV_ASSIGN_OR_RETURN(auto idle, store::upload_idle_state(store, restricted_network));
  return MediaPick{MediaIdle{.retry_at = idle.retry_at, .files_synced = idle.files_synced}};
}

StoreResult<store::OpWire> build_wire_item(const MediaUploadJob& job, std::string_view device_id) {
  if (!job.plan) return tl::unexpected(invalid_image_error());
  proto::SyncItem item = *job.plan;
  item.device_id = std::string(device_id);
  ZV_ASSIGN_OR_RETURN(auto text, json::to_json(item), StoreError::serialization(error.message));
  ZV_ASSIGN_OR_RETURN(auto value, json::parse(text), StoreError::serialization(error.message));
  store::OpWire op;
  op.op_id = job.op_id;
  op.device_id = std::string(device_id);
  op.ts = item.created_at;
  op.type = store::OpType::Add;
  op.item_id = job.item_id;
  op.item = std::move(value);
  return op;
}

std::optional<std::uint32_t> plan_block_count(std::span<const std::uint8_t> plan, bool is_file_set) {
  const std::string_view text(reinterpret_cast<const char*>(plan.data()), plan.size());
  if (is_file_set) {
    auto parsed = sync::FilePlan::from_json(text);
    if (!parsed) return std::nullopt;
    return static_cast<std::uint32_t>(parsed->wire.blob_ids.size());
  }
  auto parsed = proto::SyncItem::from_json(text);
  if (!parsed) return std::nullopt;
  return static_cast<std::uint32_t>(parsed->blob_ids.size());
}

}  // namespace zorvane::cloud
