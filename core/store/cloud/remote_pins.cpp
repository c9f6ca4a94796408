#include "core/store/internal/connections.hpp"
#include "core/store/cloud/internal/remote_pins.hpp"

#include "base/expected_macros.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::store {

namespace {
constexpr std::int64_t kPin = op_type_code(OpType::Pin);
constexpr std::int64_t kUnpin = op_type_code(OpType::Unpin);
}  // namespace

StoreResult<std::optional<std::string>> resolve_item_alias(sql::Connection& conn, std::string_view id) {
  const auto read_id = [](const sql::Statement& st) { return st.get_text(0); };
  ZV_ASSIGN_OR_RETURN(
      auto own, conn.query_row("SELECT id FROM items WHERE id = ?1 AND (kind = 1 OR (kind IN (2, 3) AND "
                               "(queued_add != 0 OR origin != 0 OR EXISTS (SELECT 1 FROM media_upload "
                               "WHERE item_id = ?1 AND state = 'posting'))))",
                               read_id, id));
  if (own) return own;
  return conn.query_row(
      "SELECT a.item_id FROM item_alias a JOIN items i ON i.id = a.item_id WHERE a.alias_id = ?1 AND i.kind IN (1, 2, 3)",
      read_id, id);
}

StoreResult<bool> set_item_pinned_at(sql::Connection& conn, std::string_view id, std::int64_t pin) {
  const std::optional<std::int64_t> value = pin == -1 ? std::nullopt : std::optional<std::int64_t>(pin);
  ZV_TRY(conn.execute("UPDATE items SET pinned_at = ?1 WHERE id = ?2 AND pinned_at IS NOT ?1", value, id));
  return conn.changes() > 0;
}

StoreResult<bool> has_pending_pin_op(sql::Connection& conn, std::string_view local_id) {
  return conn.exists(
      "SELECT 1 FROM outbox WHERE type IN (?2, ?3) AND (item_id = ?1 OR item_id IN "
      "(SELECT alias_id FROM item_alias WHERE item_id = ?1)) LIMIT 1",
      local_id, kPin, kUnpin);
}

StoreResult<bool> merge_remote_pin(sql::Connection& conn, std::string_view local_id, bool pin, std::int64_t ts,
                                   std::int64_t seq, bool own) {
  struct Mark {
    std::optional<std::int64_t> pin_seq;
    std::optional<std::int64_t> pin_val;
  };
  ZV_ASSIGN_OR_RETURN(auto mark, conn.query_row("SELECT pin_seq, pin_val FROM item_sync WHERE item_id = ?1",
                                                [](const sql::Statement& st) {
                                                  return st.row_as<Mark, std::optional<std::int64_t>,
                                                                   std::optional<std::int64_t>>();
                                                },
                                                local_id));
  const std::int64_t value = pin ? ts : -1;
  const bool newer = !mark || !mark->pin_seq || *mark->pin_seq < seq;
  if (newer) {
    ZV_TRY(conn.execute(
        "INSERT INTO item_sync (item_id, pin_seq, pin_val, del_seq) VALUES (?1, ?2, ?3, NULL) "
        "ON CONFLICT(item_id) DO UPDATE SET pin_seq = excluded.pin_seq, pin_val = excluded.pin_val",
        local_id, seq, value));
    ZV_ASSIGN_OR_RETURN(bool pending, has_pending_pin_op(conn, local_id));
    if (pending) return false;
    return set_item_pinned_at(conn, local_id, value);
  }
  if (!own) return false;
  ZV_ASSIGN_OR_RETURN(bool pending, has_pending_pin_op(conn, local_id));
  if (pending || !mark->pin_val) return false;
  return set_item_pinned_at(conn, local_id, *mark->pin_val);
}

StoreResult<void> mark_deleted_seq(sql::Connection& conn, std::string_view id, std::int64_t seq) {
  return conn.execute(
      "INSERT INTO item_sync (item_id, pin_seq, del_seq) VALUES (?1, NULL, ?2) "
      "ON CONFLICT(item_id) DO UPDATE SET del_seq = MAX(COALESCE(del_seq, 0), ?2)",
      id, seq);
}

}  // namespace zorvane::store
