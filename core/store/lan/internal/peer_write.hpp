#pragma once
// The write path of LAN sync jobs: the store's one write path with this device's stream loaded
// first and the pause switch looked at once more just before the commit. Inside core/store only,
// like the connections it writes through.

#include <type_traits>

#include "base/expected_macros.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/lan/peer_sync_gate.hpp"
#include "core/store/store.hpp"
#include "core/store/journal/internal/peer_log.hpp"

namespace zorvane::store {

// Runs `feature(sql::Connection&, const PeerSelfRow&)` (returning some StoreResult<T>) through
// `Store::write`; a pause set meanwhile (`gate`, when given) fails the job before its commit.
// `after_commit` is that of `Store::write`.
template <class F, class A = sql::NothingAfterCommit>
[[nodiscard]] auto write_peer_job(Store& store, const PeerSyncGate* gate, F&& feature, A&& after_commit = {})
    -> std::invoke_result_t<F&, sql::Connection&, const PeerSelfRow&> {
  using Result = std::invoke_result_t<F&, sql::Connection&, const PeerSelfRow&>;
  return StoreAccess::write(store,
      [&](sql::Transaction& tx) -> Result {
        ZV_ASSIGN_OR_RETURN(const PeerSelfRow self, load_peer_self(tx.conn()));
        auto r = feature(tx.conn(), self);
        if (!r) return r;
        if (gate != nullptr) ZV_TRY(gate->check_running());
        return r;
      },
      Store::kBeginMode, after_commit);
}

}  // namespace zorvane::store
