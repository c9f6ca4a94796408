/*
 * Reads and writes the LAN group's rows: roster versions, the single group row, last-seen times
 * and the join time. The functions that take a connection run within whatever transaction their
 * caller holds, while store_roster_version and store_group_state open a gated write and call them
 * inside it. Numbers are unsigned in memory and signed in the database, so writers refuse what
 * does not fit and the group reader drops negative values.
 */
#include "core/store/lan/peer_group_state.hpp"
#include "core/store/lan/internal/gated_write.hpp"
#include "core/store/lan/internal/peer_group_state.hpp"

#include "base/expected_macros.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace zorvane::store {

StoreResult<void> insert_roster_version(sql::Connection& conn, const RosterVersionRow& row) {
  // SQLite integers are signed 64-bit; without this test a version of 2^63 would be stored as a
  // negative number and sort before version 1.
  if (row.version > static_cast<std::uint64_t>(INT64_MAX)) return fail(StoreError::invalid_argument("version"));
  // A version that is already stored is replaced whole, body, signature and digest together, so
  // they cannot come from different writes.
  return conn.execute("INSERT OR REPLACE INTO peer_roster (version, body, sig, digest) VALUES (?1, ?2, ?3, ?4)",
                      static_cast<std::int64_t>(row.version), row.body, sql::Blob(row.sig), sql::Blob(row.digest));
}

StoreResult<std::vector<StoredRosterVersion>> read_roster_versions(sql::Connection& conn) {
  return conn.query_rows("SELECT version, body, sig FROM peer_roster ORDER BY version", [](const sql::Statement& st) {
    return st.row_as<StoredRosterVersion, std::int64_t, std::string, sql::Bytes>();
  });
}

// The bound is included: with versions 1 to 5 stored and from at 3, versions 1 and 2 remain.
StoreResult<void> delete_roster_versions_from(sql::Connection& conn, std::int64_t from) {
  return conn.execute("DELETE FROM peer_roster WHERE version >= ?1", from);
}

// The newest call wins, not the latest time: an at_ms lower than the stored one still overwrites
// it.
StoreResult<void> record_peer_seen(sql::Connection& conn, std::string_view device, std::int64_t at_ms) {
  return conn.execute(
      "INSERT INTO peer_seen (device, at) VALUES (?1, ?2)\n"
      "ON CONFLICT(device) DO UPDATE SET at = excluded.at",
      device, at_ms);
}

StoreResult<std::map<std::string, std::int64_t>> read_peer_seen(sql::Connection& conn) {
  // Stepped by hand because the two kinds of failure are treated differently: a row with unusable
  // values is logged and passed over, a failed step ends the read with an error.
  ZV_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT device, at FROM peer_seen"));
  std::map<std::string, std::int64_t> out;
  for (;;) {
    // A failed step is the query's error: the rows read so far are not the table.
    ZV_ASSIGN_OR_RETURN(const bool more, st.step());
    if (!more) break;
    auto cols = st.columns<std::string, std::int64_t>();
    if (!cols) {
      base::log_warn("peer: skipped an unreadable last-seen row: " + cols.error().message());
      continue;
    }
    out[std::get<0>(*cols)] = std::get<1>(*cols);
  }
  return out;
}

// Writes both columns each time, so the caller must pass the complete state; a handover left empty
// clears the stored one to NULL. All conversions are done before the statement runs, so a refusal
// changes nothing.
StoreResult<void> upsert_peer_group(sql::Connection& conn, const GroupState& state) {
  // Copying from the set gives ascending order, so equal sets always produce the same text: b and
  // a become ["a","b"].
  const std::vector<std::string> moved(state.moved.begin(), state.moved.end());
  auto text = json::to_json(moved);
  if (!text) return fail(StoreError::serialization(text.error().message));
  std::optional<std::int64_t> handover;
  if (state.handover) {
    if (*state.handover > static_cast<std::uint64_t>(INT64_MAX)) return fail(StoreError::invalid_argument("version"));
    handover = static_cast<std::int64_t>(*state.handover);
  }
  return conn.execute(
      "INSERT INTO peer_group (id, handover, moved) VALUES (1, ?1, ?2)\n"
      "ON CONFLICT(id) DO UPDATE SET handover = excluded.handover, moved = excluded.moved",
      handover, *text);
}

// No row gives none, which differs from a row whose handover is NULL and whose list is empty.
StoreResult<std::optional<GroupState>> read_peer_group(sql::Connection& conn) {
  struct Row {
    std::optional<std::int64_t> handover;
    std::optional<std::string> moved;
  };
  ZV_ASSIGN_OR_RETURN(auto row, conn.query_row("SELECT handover, moved FROM peer_group WHERE id = 1",
                                               [](const sql::Statement& st) {
                                                 return st.row_as<Row, std::optional<std::int64_t>,
                                                                  std::optional<std::string>>();
                                               }));
  if (!row) return std::optional<GroupState>{};
  GroupState out;
  // A negative number cannot have come from upsert_peer_group and would turn into a huge unsigned
  // one, so it reads as no handover.
  if (row->handover && *row->handover >= 0) out.handover = static_cast<std::uint64_t>(*row->handover);
  if (row->moved) {
    // A NULL or unparsable list leaves moved empty and is not an error, so the handover can still
    // be read.
    if (auto list = json::from_json<std::vector<std::string>>(*row->moved)) out.moved.insert(list->begin(), list->end());
  }
  return std::optional<GroupState>{std::move(out)};
}

// The join time sits in the general kv table under one fixed key; none means that no such row
// exists.
StoreResult<std::optional<std::int64_t>> read_joined_at(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(auto v, conn.query_row("SELECT v FROM kv WHERE k = ?1",
                                             [](const sql::Statement& st) { return st.get_i64(0); },
                                             kPeerJoinedAtKey));
  return v;
}

StoreResult<void> write_joined_at(sql::Connection& conn, std::int64_t at_ms) {
  ZV_TRY(conn.execute("DELETE FROM kv WHERE k = ?1", kPeerJoinedAtKey));
  return conn.execute("INSERT INTO kv (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                      kPeerJoinedAtKey, at_ms);
}

// Both rows are written in one transaction, so a roster version cannot be stored without the group
// change that belongs to it. When group_changed is false the state argument is ignored.
StoreResult<void> store_roster_version(Store& store, PeerSyncGate& gate, const RosterVersionRow& row,
                                       bool group_changed, const GroupState& state) {
  return write_gated(store, gate, [&](sql::Connection& conn) -> StoreResult<void> {
    ZV_TRY(insert_roster_version(conn, row));
    if (group_changed) ZV_TRY(upsert_peer_group(conn, state));
    return {};
  });
}

StoreResult<void> store_group_state(Store& store, PeerSyncGate& gate, const GroupState& state) {
  // The version check and the JSON step run inside the gated write as well, so their errors come
  // back through the same path as a database error.
  return write_gated(store, gate, [&](sql::Connection& conn) { return upsert_peer_group(conn, state); });
}

}  // namespace zorvane::store
