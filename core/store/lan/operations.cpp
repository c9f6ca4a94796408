/*
 * Lets code that holds only a Store run single queries and writes, by borrowing a connection and
 * handing it to functions that work on a sql::Connection. Roster changes go through write_gated,
 * which refuses them while paused and checks the pause again before the commit, so the steps of
 * one change take effect together or not at all. Replacing the identity also runs in a
 * transaction, but without the gate.
 */
#include "core/store/lan/operations.hpp"
#include "core/store/history/internal/detached_media.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/lan/internal/peer_group_state.hpp"
#include "core/store/lan/internal/peer_reconcile.hpp"
#include "core/store/lan/internal/gated_write.hpp"

#include "base/expected_macros.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/history/items.hpp"
#include "core/store/cloud/internal/pairing_used.hpp"
#include "core/store/lan/internal/peer_identity_store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/history/internal/detached_media.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/lan/internal/peer_group_state.hpp"
#include "core/store/lan/internal/peer_reconcile.hpp"

namespace zorvane::store {

StoreResult<std::optional<std::string>> latest_item_id(Store& store) {
  auto conn = StoreAccess::read(store);
  // *conn is a sql::Connection, so this picks the overload for connections instead of calling
  // itself; the other wrappers that share a name with their inner call rely on the same thing.
  return latest_item_id(*conn);
}

StoreResult<std::optional<std::string>> last_server_url(Store& store) {
  auto conn = StoreAccess::read(store);
  return kv_get_text(*conn, "last_server_url");
}

StoreResult<std::optional<std::string>> last_account_id(Store& store) {
  auto conn = StoreAccess::read(store);
  return kv_get_text(*conn, "last_account_id");
}

StoreResult<std::optional<Fingerprint>> last_host_fingerprint(Store& store) {
  auto conn = StoreAccess::read(store);
  return last_host_fingerprint(*conn);
}

StoreResult<std::vector<json::Value>> list_detached_media(Store& store, std::string_view account_id) {
  auto conn = StoreAccess::read(store);
  return list_detached_media(*conn, account_id);
}

StoreResult<bool> pairing_session_used(Store& store, std::span<const std::uint8_t> session_id, std::int64_t now_ms) {
  auto conn = StoreAccess::read(store);
  return pairing_session_used(*conn, session_id, now_ms);
}

StoreResult<void> mark_pairing_session_used(Store& store, std::span<const std::uint8_t> session_id,
                                            std::int64_t now_ms, std::int64_t expires_at_ms) {
  // Uses the writer directly, with no pause gate and no transaction opened here.
  auto w = StoreAccess::writer(store);
  return mark_pairing_session_used(*w, session_id, now_ms, expires_at_ms);
}

StoreResult<std::optional<std::vector<std::uint8_t>>> read_peer_self_cert(Store& store) {
  auto conn = StoreAccess::read(store);
  return read_peer_self_cert(*conn);
}

StoreResult<bool> replace_peer_identity(Store& store, const std::optional<std::vector<std::uint8_t>>& expected,
                                        std::string_view device, std::span<const std::uint8_t> cert) {
  return StoreAccess::write(store, [&](sql::Transaction& tx) -> StoreResult<bool> {
    // Anything that wrote peer_self since the caller read it wins: its identity is not replaced
    // on the strength of an older reading.
    ZV_ASSIGN_OR_RETURN(auto now_cert, read_peer_self_cert(tx.conn()));
    // Two empty optionals compare equal, so a first identity passes when no certificate was read
    // and none is stored. With {1, 2, 3} stored and nothing expected, the result is false: a
    // successful outcome, not an error, and nothing is written.
    if (now_cert != expected) return false;
    ZV_TRY(record_peer_identity(tx, device, cert));
    return true;
  });
}

// A failure in either read returns its error and drops the other part. A missing group row is no
// failure: after start_roster, which writes none, the versions come back with an empty group.
StoreResult<StoredGroup> read_stored_group(Store& store) {
  auto conn = StoreAccess::read(store);
  StoredGroup out;
  ZV_ASSIGN_OR_RETURN(out.versions, read_roster_versions(*conn));
  ZV_ASSIGN_OR_RETURN(out.group, read_peer_group(*conn));
  return out;
}

StoreResult<void> start_roster(Store& store, PeerSyncGate& gate, const std::vector<RosterVersionRow>& rows,
                               std::int64_t joined_at_ms) {
  return write_gated(store, gate, [&](sql::Connection& conn) -> StoreResult<void> {
    // The wipe must come first: it also clears the join time and the versions, so run later it
    // would take the new ones with it.
    ZV_TRY(wipe_roster_tables(conn));
    ZV_TRY(write_joined_at(conn, joined_at_ms));
    for (const RosterVersionRow& row : rows) ZV_TRY(insert_roster_version(conn, row));
    return {};
  });
}

StoreResult<void> wipe_roster(Store& store, PeerSyncGate& gate) {
  return write_gated(store, gate, [&](sql::Connection& conn) { return wipe_roster_tables(conn); });
}

StoreResult<void> append_roster_versions(Store& store, PeerSyncGate& gate, const std::vector<RosterVersionRow>& rows,
                                         const std::optional<GroupState>& group) {
  return write_gated(store, gate, [&](sql::Connection& conn) -> StoreResult<void> {
    for (const RosterVersionRow& row : rows) ZV_TRY(insert_roster_version(conn, row));
    // Without a group, the stored group row stays as it was.
    if (group) ZV_TRY(upsert_peer_group(conn, *group));
    return {};
  });
}

StoreResult<void> replace_roster_versions_from(Store& store, PeerSyncGate& gate, std::int64_t from,
                                               const std::vector<RosterVersionRow>& rows, const GroupState& group) {
  return write_gated(store, gate, [&](sql::Connection& conn) -> StoreResult<void> {
    // Inserting replaces a row of the same version but leaves later ones alone. With versions 1 to
    // 5 stored, from = 3 and new rows 3 and 4, the result is 1 to 4; without this delete the old 5
    // would remain behind the new chain.
    ZV_TRY(delete_roster_versions_from(conn, from));
    for (const RosterVersionRow& row : rows) ZV_TRY(insert_roster_version(conn, row));
    return upsert_peer_group(conn, group);
  });
}

StoreResult<void> record_peer_seen(Store& store, PeerSyncGate& gate, std::string_view device, std::int64_t at_ms) {
  // Not used again by name, but it keeps the gate's guard alive until the mark is written. Taking
  // it before the writer follows the order in write_gated, and a paused gate returns here with no
  // writer borrowed.
  ZV_ASSIGN_OR_RETURN(auto running, gate.read());
  auto w = StoreAccess::writer(store);
  return record_peer_seen(*w, device, at_ms);
}

StoreResult<std::map<std::string, std::int64_t>> read_peer_seen(Store& store) {
  auto conn = StoreAccess::read(store);
  return read_peer_seen(*conn);
}

// The outer result tells whether the read worked, the inner optional whether a time is stored;
// callers have to check both.
StoreResult<std::optional<std::int64_t>> read_joined_at(Store& store) {
  auto conn = StoreAccess::read(store);
  return read_joined_at(*conn);
}

StoreResult<std::optional<ItemMediaPresence>> read_item_media_presence(Store& store, std::string_view item_id) {
  auto conn = StoreAccess::read(store);
  return read_item_media_presence(*conn, item_id);
}

StoreResult<std::optional<std::pair<MediaDesc, bool>>> read_peer_media_desc(Store& store, std::string_view item_id) {
  auto conn = StoreAccess::read(store);
  return read_peer_media_desc(*conn, item_id);
}

}  // namespace zorvane::store
