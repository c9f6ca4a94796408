/*
 * Moves media_upload rows through their states and keeps the matching outbox and items rows in
 * step. next_upload_row picks a row, update_upload_row records its plan and progress,
 * enqueue_media_add queues the add and sets 'ready', and mark_upload_posting takes it to
 * 'posting'. Trouble leads to 'cleanup' through park_upload or to 'failed' through the two fail
 * functions. Where a function runs several statements, the caller's transaction is what keeps them
 * together.
 */
#include "core/store/media/media_uploads.hpp"
#include "core/store/internal/connections.hpp"

#include "base/expected_macros.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/media/internal/media_uploads.hpp"

namespace zorvane::store {

namespace {

// Requeue throws the plan away, while Reset keeps it and sets repair. Plan is the one change that
// also clears failure, repair and the quota wait. The empty result is reached just for a value
// outside the enum.
std::string_view statement_of(UploadRowChange change) {
  switch (change) {
    case UploadRowChange::Requeue:
      return "UPDATE media_upload SET state = ?2, plan = NULL, blocks_done = 0\n            WHERE op_id = ?1";
    case UploadRowChange::State:
      return "UPDATE media_upload SET state = ?2 WHERE op_id = ?1";
    case UploadRowChange::StateCounted:
      return "UPDATE media_upload SET state = ?2, changes = changes + 1 WHERE op_id = ?1";
    case UploadRowChange::Blocks:
      return "UPDATE media_upload SET blocks_done = ?2 WHERE op_id = ?1";
    case UploadRowChange::Reset:
      return "UPDATE media_upload SET state = ?2, repair = 1, blocks_done = 0 WHERE op_id = ?1";
    case UploadRowChange::Plan:
      return "UPDATE media_upload SET plan = ?2, state = 'uploading', failure = NULL,\n"
             "             repair = 0, blocks_done = 0, quota_retry_at = NULL WHERE op_id = ?1";
    case UploadRowChange::RetryAt:
      return "UPDATE media_upload SET retry_at = ?2 WHERE op_id = ?1";
  }
  return {};
}

// A NULL quota_retry_at makes its comparison NULL, so a failed row without a quota wait is not
// picked. At now = 100, a failed kind 3 row with quota_retry_at 90 is picked if ?3 is true. NOT IN
// gives 0 for 'cleanup' and 'replan', which sorts them before the rest; rowid breaks ties.
constexpr std::string_view kPickSql =
    "SELECT item_id, op_id, state, plan, repair, kind, changes FROM media_upload\n"
    "             WHERE (retry_at IS NULL OR retry_at <= ?1)\n"
    "             AND (state != 'failed' OR (quota_retry_at <= ?1 AND CASE kind WHEN 3 THEN ?3 ELSE ?2 END))\n"
    "             AND (?4 OR kind != 2 OR state = 'cleanup')\n"
    "             ORDER BY state NOT IN ('cleanup', 'replan'), rowid LIMIT 1";

}  // namespace

// Accepting 'posting' as well as 'ready' lets a repeated call still return true. False means that
// the row is gone or in another state, or that the item no longer exists.
StoreResult<bool> mark_upload_posting(sql::Connection& conn, std::string_view op_id, std::string_view item_id) {
  ZV_TRY(conn.execute(
      "UPDATE media_upload SET state = 'posting'\n"
      "        WHERE op_id = ?1 AND state IN ('ready', 'posting')\n"
      "            AND EXISTS (SELECT 1 FROM items WHERE id = ?2)",
      op_id, item_id));
  return conn.changes() > 0;
}

StoreResult<void> park_upload(sql::Connection& conn, std::string_view op_id, std::string_view item_id,
                              std::string_view reason, std::optional<std::int64_t> retry_at) {
  // Read before the UPDATE below overwrites the state.
  ZV_ASSIGN_OR_RETURN(bool posting,
                      conn.exists("SELECT 1 FROM media_upload WHERE op_id = ?1 AND state = 'posting'", op_id));
  // A posting upload keeps the item's type 4 outbox rows. Otherwise the type is compared with -1,
  // which spares none of the types used here.
  ZV_TRY(conn.execute("DELETE FROM outbox WHERE item_id = ?1 AND type != ?2", item_id,
                      std::int64_t{posting ? 4 : -1}));
  return conn.execute(
      "UPDATE media_upload SET state = 'cleanup', failure = ?2, quota_retry_at = ?3\n"
      "         WHERE op_id = ?1",
      op_id, reason, retry_at);
}

StoreResult<void> update_upload_row(sql::Connection& conn, UploadRowChange change, std::string_view op_id,
                                    const UploadRowValue& value) {
  ZV_ASSIGN_OR_RETURN(auto st, conn.prepare(statement_of(change)));
  st.bind(1, op_id);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Bytes are wrapped so that they bind as a blob; text and integers bind as they are. The
        // caller pairs each change with the fitting alternative, such as an integer for Blocks.
        if constexpr (std::is_same_v<V, sql::Bytes>) {
          st.bind(2, sql::Blob{v});
        } else {
          st.bind(2, v);
        }
      },
      value);
  return st.run();
}

StoreResult<bool> drop_upload_requeue_add(sql::Connection& conn, std::string_view op_id, std::string_view item_id) {
  ZV_TRY(conn.execute("DELETE FROM media_upload WHERE op_id = ?1", op_id));
  // Without an upload row nothing else is touched, so a second call cannot set queued_add again.
  if (conn.changes() == 0) return false;
  ZV_TRY(conn.execute("UPDATE items SET queued_add = 1 WHERE id = ?1", item_id));
  ZV_TRY(conn.execute("DELETE FROM outbox WHERE op_id = ?1", op_id));
  return true;
}

// Deletes the row if its failure is 'local' or its item is gone; the UPDATE then matches nothing.
// A surviving row keeps its quota_retry_at, so next_upload_row can still take it up later.
StoreResult<void> fail_media_upload(sql::Connection& conn, std::string_view op_id) {
  ZV_TRY(conn.execute(
      "DELETE FROM media_upload WHERE op_id = ?1\n"
      "        AND (failure = 'local' OR NOT EXISTS (SELECT 1 FROM items WHERE id = media_upload.item_id))",
      op_id));
  return conn.execute("UPDATE media_upload SET state = 'failed', plan = NULL WHERE op_id = ?1", op_id);
}

// Clearing quota_retry_at keeps next_upload_row from picking the failed row again, unlike in
// fail_media_upload.
StoreResult<void> fail_upload_plan(sql::Connection& conn, std::string_view op_id, std::string_view failure) {
  return conn.execute(
      "UPDATE media_upload SET state = 'failed', plan = NULL, failure = ?2, quota_retry_at = NULL\n"
      "WHERE op_id = ?1",
      op_id, failure);
}

StoreResult<void> enqueue_media_add(sql::Connection& conn, std::string_view op_id, std::string_view item_id,
                                    std::string_view body, std::int64_t now_ms) {
  const sql::Bytes bytes(body.begin(), body.end());
  ZV_TRY(conn.execute(
      "INSERT OR IGNORE INTO outbox (op_id, type, item_id, ts, body, tries)\n"
      "                VALUES (?1, 1, ?2, ?3, ?4, 0)",
      op_id, item_id, now_ms, sql::Blob{bytes}));
  ZV_TRY(conn.execute("UPDATE media_upload SET state = 'ready' WHERE op_id = ?1", op_id));
  ZV_ASSIGN_OR_RETURN(auto pinned, conn.query_row("SELECT pinned_at FROM items WHERE id = ?1",
                                                  [](const sql::Statement& st) { return st.get_opt_i64(0); },
                                                  item_id));
  // The outer optional is empty when the item is gone, the inner one when it is not pinned. The
  // pin follows the add with its stored time, unless a type 2 or 3 operation is already waiting.
  if (pinned && *pinned) {
    ZV_ASSIGN_OR_RETURN(bool has_pin_ops,
                        conn.exists("SELECT 1 FROM outbox WHERE item_id = ?1 AND type IN (2, 3)", item_id));
    if (!has_pin_ops) ZV_TRY(enqueue_outbox_op(conn, OpType::Pin, item_id, **pinned));
  }
  return {};
}

StoreResult<bool> item_exists(sql::Connection& conn, std::string_view item_id) {
  return conn.exists("SELECT 1 FROM items WHERE id = ?1", item_id);
}

StoreResult<std::optional<UploadRow>> next_upload_row(sql::Connection& conn, std::int64_t now_ms, bool sync_images,
                                                      bool sync_files, bool images_allowed) {
  return conn.query_row(
      kPickSql,
      [](const sql::Statement& st) {
        return st.row_as<UploadRow, std::string, std::string, std::string, std::optional<sql::TextOrBlob>, bool,
                         std::int64_t, std::int64_t>();
      },
      now_ms, sync_images, sync_files, images_allowed);
}

// Uses the same image filter as kPickSql, so a held-back image row gives no wake-up time. MIN over
// no rows still returns one row holding NULL, which comes out as none.
StoreResult<std::optional<std::int64_t>> query_min_retry_at(sql::Connection& conn, bool images_allowed) {
  ZV_ASSIGN_OR_RETURN(auto r, conn.query_row(
      "SELECT MIN(retry_at) FROM media_upload WHERE state != 'failed'\n"
      "             AND (?1 OR kind != 2 OR state = 'cleanup')",
      [](const sql::Statement& st) { return st.get_opt_i64(0); }, images_allowed));
  if (!r) return std::optional<std::int64_t>{};
  return *r;
}

}  // namespace zorvane::store
