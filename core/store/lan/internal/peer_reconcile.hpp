#pragma once
// The peer reconcile operations of the LAN bookkeeping over a connection, transaction or statement,
// for the store's own files; the records and the `Store&` functions are in
// core/store/lan/peer_reconcile.hpp.

#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// The content of an item for an Add, or none (tombed, unknown, not shared, no text or description).
[[nodiscard]] StoreResult<std::optional<AddContent>> add_content_for_item(sql::Connection& conn,
                                                                          std::string_view item_id);

// Appends the op when it fits the budget (or the batch is empty).
[[nodiscard]] StoreResult<bool> push_op_within_budget(OutgoingBatch& batch, sql::Connection& conn, PeerOp op);

// An item's stored media description and whether it lives on another device; none when absent or
// unreadable.
[[nodiscard]] StoreResult<std::optional<std::pair<MediaDesc, bool>>> read_peer_media_desc(sql::Connection& conn,
                                                                                          std::string_view item_id);

[[nodiscard]] StoreResult<std::optional<ItemMediaPresence>> read_item_media_presence(sql::Connection& conn,
                                                                                    std::string_view item_id);

}  // namespace zorvane::store
