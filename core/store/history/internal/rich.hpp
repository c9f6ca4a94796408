#pragma once
// The rich operations of the history over a connection, transaction or statement, for the store's
// own files; the records and the `Store&` functions are in core/store/history/rich.hpp.

#include "core/store/history/rich.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Writes (inserts or replaces) the item's row; absent forms are stored as NULL, and the row is
// written even then. Runs inside the caller's write transaction.
[[nodiscard]] StoreResult<void> upsert_item_rich(sql::Connection& conn, std::string_view item_id,
                                                 const std::optional<CapturedRich>& forms, std::int64_t ts,
                                                 std::string_view op);

[[nodiscard]] StoreResult<std::optional<ItemRich>> read_item_rich(sql::Connection& conn, std::string_view item_id);

// The row's stamp, else (created_at, id) for a text item, else none.
[[nodiscard]] StoreResult<std::optional<RichStamp>> rich_stamp(sql::Connection& conn, std::string_view item_id);

// The item's rich forms to send to LAN peers: none unless it is a shareable text item, and none for
// a row whose op is empty; without a row, no forms under the implicit stamp.
[[nodiscard]] StoreResult<std::optional<WireRich>> rich_for_sync(sql::Connection& conn, std::string_view item_id);

// Takes a peer's change when its stamp is greater than the item's; whether it was applied.
[[nodiscard]] StoreResult<bool> apply_rich_if_newer(sql::Connection& conn, std::string_view item_id,
                                                    const WireRich& incoming);

// Records the rich forms of an item a peer has just added: the incoming stamped forms, or else no
// forms under the lowest stamp so that any later change wins. Nothing is written when that equals
// the implicit stamp (created_at, id) without forms.
[[nodiscard]] StoreResult<void> set_peer_item_rich(sql::Connection& conn, std::string_view item_id,
                                                   std::int64_t created_at, const std::optional<WireRich>& incoming);

}  // namespace zorvane::store
