/*
 * Runs the outbox statements behind sending, where held_until decides whether an item's rows may
 * go out. NULL means no hold, a time still ahead keeps rows back, and a time reached lets them
 * through although the row still counts as held. No function here opens a transaction, so those
 * with several statements are atomic only inside the caller's.
 */
#include "core/store/cloud/outbox_sends.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/cloud/internal/outbox_sends.hpp"

#include "base/expected_macros.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::store {

StoreResult<std::vector<PendingOutboxRow>> pending_outbox_rows(sql::Connection& conn, std::int64_t limit,
                                                               std::int64_t now_ms) {
  // A hold blocks its own row and the item's later ones, so the item's operations stay in order.
  // With rows 5, 7 and 9 of one item and 7 held until 2000, now_ms 1000 yields only row 5, and
  // 2000 yields all three.
  return conn.query_rows(
      "SELECT o.op_id, o.body, o.payload, o.held_until IS NOT NULL FROM outbox o\n"
      "WHERE NOT EXISTS (SELECT 1 FROM media_upload m WHERE m.item_id = o.item_id AND m.state != 'failed')\n"
      "AND NOT EXISTS (SELECT 1 FROM outbox h WHERE h.item_id = o.item_id AND h.rowid <= o.rowid\n"
      "  AND h.held_until > ?2)\n"
      "ORDER BY o.rowid LIMIT ?1",
      [](const sql::Statement& st) {
        return st.row_as<PendingOutboxRow, std::string, sql::Bytes, std::optional<sql::TextOrBlobString>, bool>();
      },
      limit, now_ms);
}

StoreResult<std::vector<std::string>> release_held_ops(sql::Connection& conn, const std::vector<std::string>& op_ids) {
  std::vector<std::string> kept;
  for (const auto& id : op_ids) {
    ZV_TRY(conn.execute("UPDATE outbox SET held_until = NULL WHERE op_id = ?1 AND held_until IS NOT NULL", id));
    // Read before the next update replaces the count. An id listed twice is released the first
    // time and returned as not held the second.
    if (conn.changes() != 1) kept.push_back(id);
  }
  return kept;
}

StoreResult<void> hold_or_supersede_op(sql::Connection& conn, std::string_view op_id, std::int64_t hold_until) {
  const std::int64_t kDelete = op_type_code(OpType::Delete);
  // The join also matches the op with itself, so a queued delete is never held.
  ZV_ASSIGN_OR_RETURN(bool delete_queued,
                      conn.exists("SELECT 1 FROM outbox d JOIN outbox a ON a.item_id = d.item_id "
                                  "WHERE a.op_id = ?1 AND d.type = ?2",
                                  op_id, kDelete));
  if (delete_queued) {
    return conn.execute("DELETE FROM outbox WHERE type != ?2 "
                        "AND item_id = (SELECT item_id FROM outbox WHERE op_id = ?1)",
                        op_id, kDelete);
  }
  return conn.execute("UPDATE outbox SET held_until = ?2 WHERE op_id = ?1", op_id, hold_until);
}

StoreResult<void> delete_outbox_op(sql::Connection& conn, std::string_view op_id) {
  return conn.execute("DELETE FROM outbox WHERE op_id = ?1", op_id);
}

StoreResult<void> delete_item_outbox_ops(sql::Connection& conn, std::string_view item_id, std::int64_t type) {
  return conn.execute("DELETE FROM outbox WHERE item_id = ?1 AND type = ?2", item_id, type);
}

StoreResult<bool> release_holds_for_media_delete(sql::Connection& conn, std::string_view item_id) {
  // Writes 0, not NULL: the rows become due, yet release_held_ops still finds them held.
  ZV_TRY(conn.execute(
      "UPDATE outbox SET held_until = 0 WHERE held_until > 0 AND EXISTS (SELECT 1 FROM outbox WHERE item_id = ?1 "
      "AND media_delete = 1)",
      item_id));
  ZV_TRY(conn.execute(
      "UPDATE media_upload SET quota_retry_at = 0 WHERE quota_retry_at > 0 AND EXISTS (SELECT 1 FROM outbox WHERE "
      "item_id = ?1 AND media_delete = 1)",
      item_id));
  // Reflects only the media_upload update, the last statement run, so the two updates must keep
  // this order.
  return conn.changes() > 0;
}

StoreResult<bool> outbox_has_held_ops(sql::Connection& conn) {
  return conn.exists("SELECT 1 FROM outbox WHERE held_until IS NOT NULL");
}

StoreResult<std::int64_t> last_outbox_rowid(sql::Connection& conn) {
  // MAX over an empty table is NULL, which COALESCE turns into 0.
  ZV_ASSIGN_OR_RETURN(auto n, conn.query_row("SELECT COALESCE(MAX(rowid), 0) FROM outbox",
                                             [](const sql::Statement& st) { return st.get_i64(0); }));
  return n.value_or(0);
}

StoreResult<std::int64_t> outbox_rows_after(sql::Connection& conn, std::int64_t rowid) {
  ZV_ASSIGN_OR_RETURN(auto n, conn.query_row("SELECT COUNT(*) FROM outbox WHERE rowid > ?1",
                                             [](const sql::Statement& st) { return st.get_i64(0); }, rowid));
  return n.value_or(0);
}

}  // namespace zorvane::store
