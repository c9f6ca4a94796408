#pragma once
// The sync session operations of the cloud bookkeeping over a connection, transaction or statement,
// for the store's own files; the records and the `Store&` functions are in
// core/store/cloud/sync_session.hpp.

#include "core/store/cloud/sync_session.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Whether the sync_state row still describes this session, given the store's generation as the
// writer guard reads it. Run it on the connection of the transaction that is about to write.
[[nodiscard]] StoreResult<bool> sync_session_is_current(
    sql::Connection& conn, const std::shared_ptr<const ResetGeneration>& current_generation,
    const SyncSession& session);

}  // namespace zorvane::store
