#pragma once
// The hash keys operations of the media over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in core/store/media/hash_keys.hpp.

#include "core/store/media/hash_keys.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Rehashes every shared text item with a body under `key` (inside the caller's transaction) and
// deletes "hash_dirty". An item whose new hash another item already holds keeps its old hash (a
// WARN names it). Returns the number of items rehashed.
[[nodiscard]] StoreResult<std::uint64_t> rehash_text_items(sql::Connection& conn, std::span<const std::uint8_t, 32> key);

}  // namespace zorvane::store
