#include "core/cloud/media_upload_queue.hpp"

#include <limits>

#include "core/store/outbox.hpp"
#include "base/ids.hpp"

namespace zorvane::cloud {

namespace sql = store::sql;
using store::StoreResult;

namespace {

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

// Runs `write` in one transaction after the session check; none when the session is not current.
template <class T, class F>
QueueResult<T> write_if_current(QueueContext& ctx, F&& write) {
  auto w = ctx.store.writer();
  const auto generation = w.reset_generation();
  return sql::run_transaction(w.conn(), store::Store::kBeginMode,
                              [&](sql::Transaction& tx) -> QueueResult<T> {
                                STORE_ASSIGN_OR_RETURN(bool current,
                                                       sync_session_is_current(tx.conn(), generation, ctx.session));
                                if (!current) return std::optional<T>{};
                                STORE_ASSIGN_OR_RETURN(T v, write(tx.conn()));
                                return std::optional<T>{std::move(v)};
                              });
}

StoreResult<bool> item_exists(sql::Connection& conn, std::string_view item_id) {
  return conn.exists("SELECT 1 FROM items WHERE id = ?1", item_id);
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
    STORE_ASSIGN_OR_RETURN(auto settings, store::load_settings(conn));
    if (!kind_synced(settings, job.is_file_set)) return false;
    STORE_TRY(conn.execute(
        "UPDATE media_upload SET state = 'posting'\n"
        "        WHERE op_id = ?1 AND state IN ('ready', 'posting')\n"
        "            AND EXISTS (SELECT 1 FROM items WHERE id = ?2)",
        job.op_id, job.item_id));
    return conn.changes() > 0;
  });
}

QueueResult<Unit> park_upload_for_quota(QueueContext& ctx, const MediaUploadJob& job, std::string_view reason,
                                        std::int64_t now_ms) {
  return write_if_current<Unit>(ctx, [&](sql::Connection& conn) -> StoreResult<Unit> {
    STORE_ASSIGN_OR_RETURN(bool posting,
                           conn.exists("SELECT 1 FROM media_upload WHERE op_id = ?1 AND state = 'posting'", job.op_id));
    STORE_TRY(conn.execute("DELETE FROM outbox WHERE item_id = ?1 AND type != ?2", job.item_id,
                           std::int64_t{posting ? 4 : -1}));
    std::optional<std::int64_t> retry;
    if (reason == kFailureQuota) retry = retry_time_ms(now_ms, std::chrono::milliseconds(kQuotaParkMs));
    STORE_TRY(conn.execute(
        "UPDATE media_upload SET state = 'cleanup', failure = ?2, quota_retry_at = ?3\n"
        "         WHERE op_id = ?1",
        job.op_id, reason, retry));
    return Unit{};
  });
}

QueueResult<Unit> update_upload_row(QueueContext& ctx, const MediaUploadJob& job, std::string_view statement,
                                    const RowValue& value) {
  return write_if_current<Unit>(ctx, [&](sql::Connection& conn) -> StoreResult<Unit> {
    auto st = conn.prepare(statement);
    if (!st) return tl::unexpected(std::move(st).error());
    st->bind(1, job.op_id);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, sql::Bytes>) {
            st->bind(2, sql::Blob{v});
          } else {
            st->bind(2, v);
          }
        },
        value);
    STORE_TRY(st->run());
    return Unit{};
  });
}

QueueResult<Unit> set_upload_retry_at(QueueContext& ctx, const MediaUploadJob& job, std::chrono::nanoseconds delay) {
  return update_upload_row(ctx, job, "UPDATE media_upload SET retry_at = ?2 WHERE op_id = ?1",
                           retry_time_ms(util::now_ms(), delay));
}

QueueResult<bool> drop_upload_requeue_add(QueueContext& ctx, const MediaUploadJob& job) {
  return write_if_current<bool>(ctx, [&](sql::Connection& conn) -> StoreResult<bool> {
    STORE_TRY(conn.execute("DELETE FROM media_upload WHERE op_id = ?1", job.op_id));
    if (conn.changes() == 0) return false;
    STORE_TRY(conn.execute("UPDATE items SET queued_add = 1 WHERE id = ?1", job.item_id));
    STORE_TRY(conn.execute("DELETE FROM outbox WHERE op_id = ?1", job.op_id));
    return true;
  });
}

QueueResult<bool> media_item_exists(QueueContext& ctx, const MediaUploadJob& job) {
  std::shared_ptr<const store::ResetGeneration> generation;
  {
    auto w = ctx.store.writer();  // released before a read connection is borrowed
    generation = w.reset_generation();
  }
  auto conn = ctx.store.read();
  STORE_ASSIGN_OR_RETURN(bool current, sync_session_is_current(*conn, generation, ctx.session));
  if (!current) return std::optional<bool>{};
  STORE_ASSIGN_OR_RETURN(bool exists, item_exists(*conn, job.item_id));
  if (!exists) return std::optional<bool>{false};
  STORE_ASSIGN_OR_RETURN(auto settings, store::load_settings(*conn));
  return std::optional<bool>{kind_synced(settings, job.is_file_set)};
}

QueueResult<Unit> fail_media_upload(QueueContext& ctx, const MediaUploadJob& job) {
  return write_if_current<Unit>(ctx, [&](sql::Connection& conn) -> StoreResult<Unit> {
    STORE_TRY(conn.execute(
        "DELETE FROM media_upload WHERE op_id = ?1\n"
        "        AND (failure = 'local' OR NOT EXISTS (SELECT 1 FROM items WHERE id = media_upload.item_id))",
        job.op_id));
    STORE_TRY(conn.execute("UPDATE media_upload SET state = 'failed', plan = NULL WHERE op_id = ?1", job.op_id));
    return Unit{};
  });
}

QueueResult<bool> enqueue_media_add(QueueContext& ctx, const MediaUploadJob& job, const std::string& body,
                                    std::int64_t now_ms) {
  return write_if_current<bool>(ctx, [&](sql::Connection& conn) -> StoreResult<bool> {
    STORE_ASSIGN_OR_RETURN(bool exists, item_exists(conn, job.item_id));
    if (!exists) return false;
    STORE_ASSIGN_OR_RETURN(auto settings, store::load_settings(conn));
    if (!kind_synced(settings, job.is_file_set)) return false;
    const sql::Bytes bytes(body.begin(), body.end());
    STORE_TRY(conn.execute(
        "INSERT OR IGNORE INTO outbox (op_id, type, item_id, ts, body, tries)\n"
        "                VALUES (?1, 1, ?2, ?3, ?4, 0)",
        job.op_id, job.item_id, now_ms, sql::Blob{bytes}));
    STORE_TRY(conn.execute("UPDATE media_upload SET state = 'ready' WHERE op_id = ?1", job.op_id));
    STORE_ASSIGN_OR_RETURN(auto pinned, conn.query_row("SELECT pinned_at FROM items WHERE id = ?1",
                                                       [](const sql::Statement& st) { return st.get_opt_i64(0); },
                                                       job.item_id));
    if (pinned && *pinned) {
      STORE_ASSIGN_OR_RETURN(bool has_pin_ops,
                             conn.exists("SELECT 1 FROM outbox WHERE item_id = ?1 AND type IN (2, 3)", job.item_id));
      if (!has_pin_ops) STORE_TRY(store::enqueue_outbox_op(conn, store::OpType::Pin, job.item_id, **pinned));
    }
    return true;
  });
}

}  // namespace zorvane::cloud
