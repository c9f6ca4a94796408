// The gated write of the LAN group's state (see peer_group_state.hpp): behind the pause switch, in
// one transaction on the writer.
#pragma once

#include <type_traits>
#include <utility>

#include "base/expected_macros.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/lan/peer_sync_gate.hpp"

namespace zorvane::store {

// Runs `feature(sql::Connection&)` (returning StoreResult<T>) in one transaction behind `gate`.
template <class F>
[[nodiscard]] auto write_gated(Store& store, PeerSyncGate& gate, F&& feature)
    -> std::invoke_result_t<F&, sql::Connection&> {
  auto guard = gate.read();
  if (!guard) return fail(std::move(guard).error());
  return StoreAccess::write(store, [&](sql::Transaction& tx) -> std::invoke_result_t<F&, sql::Connection&> {
    auto r = feature(tx.conn());
    if (!r) return r;
    ZV_TRY(gate.check_running());
    return r;
  });
}

}  // namespace zorvane::store
