/*
 * Keeps the `peer_self` row in step with the device name and certificate in use. Recording an
 * identity runs in the caller's transaction, so the row, the roster tables and the journal origins
 * change together or not at all. A first name is adopted; a different one starts a new epoch and
 * empties the roster.
 */
#include "core/store/lan/internal/peer_identity_store.hpp"
#include "core/store/internal/connections.hpp"

#include <string>

#include "base/expected_macros.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/journal/internal/peer_log.hpp"

namespace zorvane::store {

StoreResult<std::optional<sql::Bytes>> read_peer_self_cert(sql::Connection& conn) {
  auto row = conn.query_row("SELECT cert FROM peer_self WHERE id = 1",
                            [](const sql::Statement& st) { return st.get_opt_blob(0); });
  if (!row) return fail(std::move(row).error());
  // No row and a NULL cert both come back as none; callers cannot tell them apart.
  if (!*row) return std::optional<sql::Bytes>{};
  return std::move(**row);
}

StoreResult<void> wipe_roster_tables(sql::Connection& conn) {
  ZV_TRY(conn.exec("DELETE FROM peer_roster; DELETE FROM peer_group; DELETE FROM peer_seen;"));
  return conn.execute("DELETE FROM kv WHERE k = ?1", "peer_joined_at");
}

StoreResult<IdentityChange> record_peer_identity(sql::Transaction& tx, std::string_view device,
                                                 std::span<const std::uint8_t> cert) {
  sql::Connection& conn = tx.conn();
  ZV_ASSIGN_OR_RETURN(const PeerSelfRow self, load_peer_self(conn));
  if (self.device == device) return IdentityChange::None;
  if (!self.device.empty()) {
    const auto fresh = static_cast<std::int64_t>(new_random_id(static_cast<std::uint64_t>(self.epoch)));
    ZV_TRY(conn.execute("UPDATE peer_self SET device = ?1, cert = ?2, epoch = ?3, epoch_at = 0 WHERE id = 1",
                        device, sql::Blob(cert), fresh));
    ZV_TRY(wipe_roster_tables(conn));
    return IdentityChange::NewEpoch;
  }
  // Rows with an empty origin take the name adopted now. A table name cannot be a bound parameter,
  // hence the concatenation from this fixed list.
  for (const char* table : {"peer_op", "peer_progress", "peer_gap"}) {
    ZV_TRY(conn.execute(std::string("UPDATE ") + table + " SET origin = ?1 WHERE origin = ''", device));
  }
  ZV_TRY(conn.execute("UPDATE peer_self SET device = ?1, cert = ?2 WHERE id = 1", device, sql::Blob(cert)));
  return IdentityChange::Adopted;
}

}  // namespace zorvane::store
