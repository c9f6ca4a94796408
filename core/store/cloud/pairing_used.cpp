#include "core/store/cloud/internal/pairing_used.hpp"
#include "core/store/internal/connections.hpp"

#include "base/expected_macros.hpp"

namespace zorvane::store {

StoreResult<bool> pairing_session_used(sql::Connection& conn, std::span<const std::uint8_t> session_id,
                                       std::int64_t now_ms) {
  return conn.exists("SELECT 1 FROM pair_used WHERE session_id = ?1 AND expires_at > ?2", sql::Blob(session_id),
                     now_ms);
}

StoreResult<void> mark_pairing_session_used(sql::Connection& conn, std::span<const std::uint8_t> session_id,
                                            std::int64_t now_ms, std::int64_t expires_at_ms) {
  ZV_TRY(conn.execute("DELETE FROM pair_used WHERE expires_at <= ?1", now_ms));
  return conn.execute("INSERT OR REPLACE INTO pair_used (session_id, expires_at) VALUES (?1, ?2)",
                      sql::Blob(session_id), expires_at_ms);
}

}  // namespace zorvane::store
