#include "core/cloud/media_upload_queue.hpp"

#include <limits>

#include "base/expected_macros.hpp"
#include "core/store/cloud/cloud_media_jobs.hpp"
#include "base/ids.hpp"

namespace zorvane::cloud {

using store::StoreResult;

namespace {

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

// A row change that answers only whether it was made: none when the session is no longer current.
QueueResult<Unit> unit_if_written(StoreResult<bool> written) {
  if (!written) return tl::unexpected(std::move(written).error());
  return *written ? std::optional<Unit>{Unit{}} : std::optional<Unit>{};
}

}  // namespace

bool kind_synced(const store::Settings& s, bool is_file_set) noexcept {
  return store::upload_kind_synced(s, is_file_set);
}

std::int64_t retry_time_ms(std::int64_t now_ms, std::chrono::nanoseconds delay) noexcept {
  const auto count = delay.count();
  const std::int64_t ms = count <= 0 ? 0 : count / 1'000'000;
  const std::int64_t now = now_ms < 0 ? 0 : now_ms;
  return ms > kMaxMs - now ? kMaxMs : now + ms;
}

QueueResult<bool> mark_upload_posting(QueueContext& ctx, const MediaUploadJob& job) {
  return store::mark_upload_posting_in_session(ctx.store, ctx.session, job.op_id, job.item_id, job.is_file_set);
}

QueueResult<Unit> park_upload_for_quota(QueueContext& ctx, const MediaUploadJob& job, std::string_view reason,
                                        std::int64_t now_ms) {
  std::optional<std::int64_t> retry;
  if (reason == kFailureQuota) retry = retry_time_ms(now_ms, std::chrono::milliseconds(kQuotaParkMs));
  return unit_if_written(store::park_upload_in_session(ctx.store, ctx.session, job.op_id, job.item_id, reason, retry));
}

QueueResult<Unit> update_upload_row(QueueContext& ctx, const MediaUploadJob& job, store::UploadRowChange change,
                                    const RowValue& value) {
  return unit_if_written(store::update_upload_row_in_session(ctx.store, ctx.session, change, job.op_id, value));
}

QueueResult<Unit> set_upload_retry_at(QueueContext& ctx, const MediaUploadJob& job, std::chrono::nanoseconds delay) {
  return update_upload_row(ctx, job, store::UploadRowChange::RetryAt,
                           retry_time_ms(base::now_ms(), delay));
}

QueueResult<bool> drop_upload_requeue_add(QueueContext& ctx, const MediaUploadJob& job) {
  return store::drop_upload_requeue_add_in_session(ctx.store, ctx.session, job.op_id, job.item_id);
}

QueueResult<bool> media_item_exists(QueueContext& ctx, const MediaUploadJob& job) {
  return store::media_item_synced_in_session(ctx.store, ctx.session, job.item_id, job.is_file_set);
}

QueueResult<Unit> fail_media_upload(QueueContext& ctx, const MediaUploadJob& job) {
  return unit_if_written(store::fail_media_upload_in_session(ctx.store, ctx.session, job.op_id));
}

QueueResult<bool> enqueue_media_add(QueueContext& ctx, const MediaUploadJob& job, const std::string& body,
                                    std::int64_t now_ms) {
  return store::enqueue_media_add_in_session(ctx.store, ctx.session, job.op_id, job.item_id, job.is_file_set, body,
                                             now_ms);
}

}  // namespace zorvane::cloud
