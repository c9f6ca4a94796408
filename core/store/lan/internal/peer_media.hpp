#pragma once
// The peer media operations of the LAN bookkeeping over a connection, transaction or statement, for
// the store's own files; the records and the `Store&` functions are in
// core/store/lan/peer_media.hpp.

#include "core/store/lan/peer_media.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Stores the item a peer added with an image or file set, inside the caller's transaction: the
// local id that now stands for it (an existing item with the same content, or the peer's id), or
// none when the description is refused (nothing written then).
[[nodiscard]] StoreResult<std::optional<std::string>> insert_peer_item(sql::Connection& conn, Store& store,
                                                                       std::string_view origin,
                                                                       std::string_view item_id, std::int64_t at,
                                                                       const AddContent& content,
                                                                       const MediaDesc& desc);

}  // namespace zorvane::store
