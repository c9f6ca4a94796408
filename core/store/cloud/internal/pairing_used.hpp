#pragma once
// The account pairing sessions whose code was used (pair_used): a code is good for one run, and its
// session id is remembered a little past the run's end so that a second run with it fails.
//
// Each runs on the connection it is given and opens no transaction.

#include <cstdint>
#include <span>

#include "core/store/sqlite.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// Whether a row for the session is still live at `now_ms`.
[[nodiscard]] StoreResult<bool> pairing_session_used(sql::Connection& conn, std::span<const std::uint8_t> session_id,
                                                     std::int64_t now_ms);
// Drops the rows that expired by `now_ms`, then records the session until `expires_at_ms`. Two
// statements, each its own write: a failed second one leaves only the expired rows gone.
[[nodiscard]] StoreResult<void> mark_pairing_session_used(sql::Connection& conn,
                                                          std::span<const std::uint8_t> session_id,
                                                          std::int64_t now_ms, std::int64_t expires_at_ms);

}  // namespace zorvane::store
