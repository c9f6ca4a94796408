/*
 * Keeps the per-item marks in item_sync, along with lookups and removals of alias rows. A mark can
 * outlive its item: a removal is recorded as a sequence number, can be asked about by id, and is
 * pruned once it is old enough.
 */
#include "core/store/internal/connections.hpp"

#include "base/expected_macros.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/journal/internal/sync_marks.hpp"

namespace zorvane::store {

StoreResult<std::vector<std::string>> item_aliases(sql::Connection& conn, std::string_view item_id) {
  return conn.query_rows("SELECT alias_id FROM item_alias WHERE item_id = ?1",
                         [](const sql::Statement& st) { return st.get_text(0); }, item_id);
}

StoreResult<void> delete_item_alias(sql::Connection& conn, std::string_view alias_id) {
  return conn.execute("DELETE FROM item_alias WHERE alias_id = ?1", alias_id);
}

StoreResult<bool> is_item_deleted_remotely(sql::Connection& conn, std::string_view id) {
  return conn.exists("SELECT 1 FROM item_sync WHERE item_id = ?1 AND del_seq IS NOT NULL", id);
}

// Succeeds without writing when no account is known. On an existing row del_seq never drops: a
// stored 12 stays 12 against a removal_seq of 9, while a NULL becomes 9.
StoreResult<void> mark_item_user_removed(sql::Connection& conn, std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto account, load_sync_account(conn));
  if (!account.known) return {};
  return conn.execute(
      "INSERT INTO item_sync (item_id, pin_seq, del_seq, user_removed) VALUES (?1, NULL, ?2, 1)\n"
      "ON CONFLICT(item_id) DO UPDATE SET del_seq = MAX(COALESCE(del_seq, 0), ?2),\n"
      "user_removed = 1",
      id, account.removal_seq);
}

StoreResult<void> prune_item_sync(sql::Connection& conn) {
  ZV_TRY(conn.execute("DELETE FROM item_sync WHERE del_seq IS NULL AND item_id NOT IN (SELECT id FROM items)"));
  // Removals marked by the user stay whatever their age. If the highest last_seq were 1000 and the
  // margin 100, marks 1 to 899 would go and 900 would stay.
  return conn.execute(
      "DELETE FROM item_sync WHERE del_seq > 0 AND del_seq < (SELECT COALESCE(MAX(last_seq), 0) - ?1 FROM sync_state) "
      "AND user_removed = 0 AND item_id NOT IN (SELECT id FROM items)",
      kItemSyncPruneMargin);
}

}  // namespace zorvane::store
