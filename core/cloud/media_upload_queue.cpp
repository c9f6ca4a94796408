#include "core/cloud/media_upload_queue.hpp"

#include <limits>

#include "base/expected_macros.hpp"
#include "core/store/media_uploads.hpp"
#include "base/ids.hpp"

namespace zorvane::cloud {

namespace sql = store::sql;
using store::StoreResult;

namespace {

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

// Runs `write` in one transaction after the session check; none when the session is not current.
template <class T, class F>
QueueResult<T> write_if_current(QueueContext& ctx, F&& write) {
  return ctx.store.write_in_generation(
      [&](sql::Transaction& tx, const std::shared_ptr<const store::ResetGeneration>& generation) -> QueueResult<T> {
        ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, ctx.session));
        if (!current) return std::optional<T>{};
        ZV_ASSIGN_OR_RETURN(T v, write(tx.conn()));
        return std::optional<T>{std::move(v)};
      });
}

}  // namespace

bool kind_synced(const store::Settings& s, bool is_file_set) noexcept {
  return is_file_set ? (s.sync_files && s.record_files) : s.sync_images;
}

std::int64_t retry_time_ms(std::int64_t now_ms, std::chrono::nanoseconds delay) noexcept {
  const auto count = delay.count();
  const std::int64_t ms = count <= 0 ? 0 : count / 1'000'000;
  const std::int64_t now = now_ms < 0 ? 0 : now_ms;
  return ms > kMaxMs - now ? kMaxMs : now + ms;
}

QueueResult<bool> mark_upload_posting(QueueContext& ctx, const MediaUploadJob& job) {
  return write_if_current<bool>(ctx, [&](sql::Connection& conn) -> StoreResult<bool> {
    ZV_ASSIGN_OR_RETURN(auto settings, store::load_settings(conn));
    if (!kind_synced(settings, job.is_file_set)) return false;
    return store::mark_upload_posting(conn, job.op_id, job.item_id);
  });
}

QueueResult<Unit> park_upload_for_quota(QueueContext& ctx, const MediaUploadJob& job, std::string_view reason,
                                        std::int64_t now_ms) {
  return write_if_current<Unit>(ctx, [&](sql::Connection& conn) -> StoreResult<Unit> {
    std::optional<std::int64_t> retry;
    if (reason == kFailureQuota) retry = retry_time_ms(now_ms, std::chrono::milliseconds(kQuotaParkMs));
    ZV_TRY(store::park_upload(conn, job.op_id, job.item_id, reason, retry));
    return Unit{};
  });
}

QueueResult<Unit> update_upload_row(QueueContext& ctx, const MediaUploadJob& job, store::UploadRowChange change,
                                    const RowValue& value) {
  return write_if_current<Unit>(ctx, [&](sql::Connection& conn) -> StoreResult<Unit> {
    ZV_TRY(store::update_upload_row(conn, change, job.op_id, value));
    return Unit{};
  });
}

QueueResult<Unit> set_upload_retry_at(QueueContext& ctx, const MediaUploadJob& job, std::chrono::nanoseconds delay) {
  return update_upload_row(ctx, job, store::UploadRowChange::RetryAt,
                           retry_time_ms(base::now_ms(), delay));
}

QueueResult<bool> drop_upload_requeue_add(QueueContext& ctx, const MediaUploadJob& job) {
  return write_if_current<bool>(ctx, [&](sql::Connection& conn) -> StoreResult<bool> {
    return store::drop_upload_requeue_add(conn, job.op_id, job.item_id);
  });
}

QueueResult<bool> media_item_exists(QueueContext& ctx, const MediaUploadJob& job) {
  const auto generation = ctx.store.reset_generation();  // the writer is released before a read is borrowed
  auto conn = ctx.store.read();
  ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(*conn, generation, ctx.session));
  if (!current) return std::optional<bool>{};
  ZV_ASSIGN_OR_RETURN(bool exists, store::item_exists(*conn, job.item_id));
  if (!exists) return std::optional<bool>{false};
  ZV_ASSIGN_OR_RETURN(auto settings, store::load_settings(*conn));
  return std::optional<bool>{kind_synced(settings, job.is_file_set)};
}

QueueResult<Unit> fail_media_upload(QueueContext& ctx, const MediaUploadJob& job) {
  return write_if_current<Unit>(ctx, [&](sql::Connection& conn) -> StoreResult<Unit> {
    ZV_TRY(store::fail_media_upload(conn, job.op_id));
    return Unit{};
  });
}

QueueResult<bool> enqueue_media_add(QueueContext& ctx, const MediaUploadJob& job, const std::string& body,
                                    std::int64_t now_ms) {
  return write_if_current<bool>(ctx, [&](sql::Connection& conn) -> StoreResult<bool> {
    ZV_ASSIGN_OR_RETURN(bool exists, store::item_exists(conn, job.item_id));
    if (!exists) return false;
    ZV_ASSIGN_OR_RETURN(auto settings, store::load_settings(conn));
    if (!kind_synced(settings, job.is_file_set)) return false;
    ZV_TRY(store::enqueue_media_add(conn, job.op_id, job.item_id, body, now_ms));
    return true;
  });
}

}  // namespace zorvane::cloud
