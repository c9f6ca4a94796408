#pragma once
// The peer apply operations of the LAN bookkeeping over a connection, transaction or statement, for
// the store's own files; the records and the `Store&` functions are in
// core/store/lan/peer_apply.hpp.

#include "core/store/lan/peer_apply.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

struct RemovedMedia;

[[nodiscard]] StoreResult<AddResult> apply_peer_add(sql::Connection& conn, Store& store, const PeerOp& op,
                                                    std::int64_t now_ms);

[[nodiscard]] StoreResult<void> apply_peer_pin(sql::Connection& conn, std::string_view item_id, bool pinned,
                                               std::int64_t ts, std::string_view op_id);

[[nodiscard]] StoreResult<void> apply_peer_delete(sql::Connection& conn, const std::vector<std::string>& ids,
                                                  std::vector<RemovedMedia>& removed);

[[nodiscard]] StoreResult<bool> apply_peer_rich(sql::Connection& conn, std::string_view item_id, const WireRich& rich);

// Sets the item's pinned_at from the newest peer_pin row of the item and its aliases.
[[nodiscard]] StoreResult<void> refresh_item_pin(sql::Connection& conn, std::string_view local_id);

[[nodiscard]] StoreResult<GapResync> resync_item_gaps(sql::Connection& conn, std::string_view local_id);

}  // namespace zorvane::store
