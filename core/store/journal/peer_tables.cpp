/*
 * Creates the tables of the peer log and holds the small queries on tombstones, hidden items,
 * aliases and pins. Items can be known under several ids, so the helpers either resolve an alias
 * to the local item or widen an item to all its ids before they write. Each function uses the
 * connection it is given and passes errors on, which leaves commit or rollback to the caller.
 * create_peer_tables has to succeed before the others can find their tables.
 */
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/internal/connections.hpp"

#include "base/expected_macros.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/journal/internal/peer_log.hpp"

namespace zorvane::store {

namespace {

// The key of peer_op ends in op_id, not seq: it rejects a repeated operation within a stream but
// lets two different ones share a seq, so the seq index must not be made unique. The separate
// op_id index serves lookups that do not know the stream. The CHECK on peer_self allows a single
// row.
constexpr std::string_view kPeerLogTables =
    "CREATE TABLE IF NOT EXISTS peer_self (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  device TEXT NOT NULL,\n"
    "  cert BLOB,\n"
    "  epoch INTEGER NOT NULL,\n"
    "  epoch_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS peer_op (\n"
    "  origin TEXT NOT NULL,\n"
    "  epoch INTEGER NOT NULL,\n"
    "  seq INTEGER NOT NULL,\n"
    "  op_id TEXT NOT NULL,\n"
    "  kind INTEGER NOT NULL,\n"
    "  item_id TEXT NOT NULL,\n"
    "  ts INTEGER NOT NULL,\n"
    "  ids TEXT,\n"
    "  digest BLOB NOT NULL,\n"
    "  PRIMARY KEY (origin, epoch, op_id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_peer_op_seq ON peer_op(origin, epoch, seq);\n"
    "CREATE INDEX IF NOT EXISTS idx_peer_op_id ON peer_op(op_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_peer_op_item ON peer_op(item_id, kind);\n"
    "CREATE TABLE IF NOT EXISTS peer_progress (\n"
    "  origin TEXT NOT NULL,\n"
    "  epoch INTEGER NOT NULL,\n"
    "  recv INTEGER NOT NULL,\n"
    "  digest BLOB NOT NULL,\n"
    "  forked INTEGER NOT NULL DEFAULT 0,\n"
    "  want_list INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (origin, epoch)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS peer_gap (\n"
    "  origin TEXT NOT NULL,\n"
    "  epoch INTEGER NOT NULL,\n"
    "  lo INTEGER NOT NULL,\n"
    "  hi INTEGER NOT NULL,\n"
    "  PRIMARY KEY (origin, epoch, lo)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS peer_tomb (item_id TEXT PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS peer_hidden (item_id TEXT PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS peer_pin (\n"
    "  item_id TEXT PRIMARY KEY,\n"
    "  pinned INTEGER NOT NULL,\n"
    "  ts INTEGER NOT NULL,\n"
    "  op_id TEXT NOT NULL\n"
    ") WITHOUT ROWID;\n";

// peer_roster keeps one row per version, peer_seen one per device, and the CHECK limits peer_group
// to a single row.
constexpr std::string_view kRosterTables =
    "CREATE TABLE IF NOT EXISTS peer_roster (\n"
    "  version INTEGER PRIMARY KEY,\n"
    "  body TEXT NOT NULL,\n"
    "  sig BLOB NOT NULL,\n"
    "  digest BLOB NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS peer_group (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  handover INTEGER,\n"
    "  moved TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS peer_seen (\n"
    "  device TEXT PRIMARY KEY,\n"
    "  at INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n";

// The index needs the items table to exist already. The cascade removes the media row with its
// item, which SQLite does only on connections with foreign keys enabled.
constexpr std::string_view kPeerMedia =
    "CREATE TABLE IF NOT EXISTS peer_media (\n"
    "  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,\n"
    "  remote INTEGER NOT NULL,\n"
    "  desc TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_items_kind_created ON items(kind, created_at);\n";

}  // namespace

// Can run again on an existing store: the tables are created only if absent, and the peer_self
// insert is ignored once its row exists, so the first epoch survives and the newly drawn one is
// dropped. An epoch_at of 0 marks that epoch as never stamped.
StoreResult<void> create_peer_tables(sql::Connection& conn) {
  ZV_TRY(conn.exec(kPeerLogTables));
  // An epoch is a u64 stored as the i64 with the same bits; never 0.
  const auto epoch = static_cast<std::int64_t>(new_random_id(0));
  ZV_TRY(conn.execute("INSERT OR IGNORE INTO peer_self (id, device, epoch, epoch_at) VALUES (1, '', ?1, 0)", epoch));
  ZV_TRY(conn.exec(kRosterTables));
  ZV_TRY(conn.exec(kPeerMedia));
  // Comes last because the backfill logs items to this device's own stream and needs the peer_self
  // row for its device and epoch.
  ZV_TRY(backfill_peer_ops(conn));
  return {};
}

// Tells whether the statement returns at least one row, with text bound to ?1.
StoreResult<bool> execute_cached_str(sql::Connection& conn, std::string_view sql, std::string_view text) {
  return conn.exists(sql, text);
}

StoreResult<bool> is_peer_tombed(sql::Connection& conn, std::string_view item_id) {
  return execute_cached_str(conn, "SELECT 1 FROM peer_tomb WHERE item_id = ?1", item_id);
}

StoreResult<bool> is_peer_hidden(sql::Connection& conn, std::string_view item_id) {
  return execute_cached_str(conn, "SELECT 1 FROM peer_hidden WHERE item_id = ?1", item_id);
}

// Accepts an item's own id or an alias and returns the id of the local item, or no value when
// neither table knows it. An alias is followed one step, without checking that its item still
// exists.
StoreResult<std::optional<std::string>> resolve_local_id(sql::Connection& conn, std::string_view id) {
  return conn.query_row(
      "SELECT id FROM items WHERE id = ?1\n"
      "UNION ALL SELECT item_id FROM item_alias WHERE alias_id = ?1 LIMIT 1",
      [](const sql::Statement& st) { return st.get_text(0); }, id);
}

// The given id comes first and is returned even when it has no aliases or no item. It must be the
// item's own id: an alias passed here yields only itself. The order of the aliases is not fixed.
StoreResult<std::vector<std::string>> item_id_with_aliases(sql::Connection& conn, std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto aliases, conn.query_rows("SELECT alias_id FROM item_alias WHERE item_id = ?1",
                              [](const sql::Statement& st) { return st.get_text(0); }, id));
  std::vector<std::string> out;
  out.reserve(aliases.size() + 1);
  out.emplace_back(id);
  for (auto& a : aliases) out.push_back(std::move(a));
  return out;
}

// Writes a row for each id, because is_peer_hidden compares one exact id and does not look up
// aliases.
StoreResult<void> hide_item_from_group(sql::Connection& conn, std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto ids, item_id_with_aliases(conn, id));
  for (const auto& each : ids) {
    ZV_TRY(conn.execute("INSERT OR IGNORE INTO peer_hidden (item_id) VALUES (?1)", each));
  }
  return {};
}

// Marks exactly the ids given; callers that mean the whole item must add its aliases themselves.
// Repeated ids are ignored.
StoreResult<void> add_peer_tomb(sql::Connection& conn, const std::vector<std::string>& ids) {
  for (const auto& each : ids) {
    ZV_TRY(conn.execute("INSERT OR IGNORE INTO peer_tomb (item_id) VALUES (?1)", each));
  }
  return {};
}

StoreResult<std::optional<std::int64_t>> latest_peer_pin_ts(sql::Connection& conn, std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto r, conn.query_row(
      "SELECT MAX(ts) FROM peer_pin WHERE item_id = ?1\n"
      "OR item_id IN (SELECT alias_id FROM item_alias WHERE item_id = ?1)",
      [](const sql::Statement& st) { return st.get_opt_i64(0); }, id));
  // MAX returns one row even when no pin matches, with NULL in it. The outer optional is for the
  // row and the inner one for the value, so an unpinned history comes back as no value through *r.
  if (!r) return std::optional<std::int64_t>{};
  return *r;
}

// The larger (ts, op_id) pair wins, so devices that receive the same pins in different orders end
// with the same row. Against a stored (1000, "Z"), (1000, "ZZ") replaces it, while (1000, "A") or
// the same pair again changes nothing and still succeeds.
StoreResult<void> upsert_peer_pin(sql::Connection& conn, std::string_view item_id, bool pinned, std::int64_t ts,
                                  std::string_view op_id) {
  return conn.execute(
      "INSERT INTO peer_pin (item_id, pinned, ts, op_id) VALUES (?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(item_id) DO UPDATE SET pinned = excluded.pinned, ts = excluded.ts,\n"
      "op_id = excluded.op_id\n"
      "WHERE (excluded.ts, excluded.op_id) > (peer_pin.ts, peer_pin.op_id)",
      item_id, pinned, ts, op_id);
}

}  // namespace zorvane::store
