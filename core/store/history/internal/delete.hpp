#pragma once
// The delete operations of the history over a connection, transaction or statement, for the store's
// own files; the records and the `Store&` functions are in core/store/history/delete.hpp.

#include "core/store/history/delete.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Deletes the oldest removable items beyond `limit` inside the caller's write transaction; files
// are the caller's to remove after its commit. Nothing for a limit of 0 or less, or while a
// full-history sync is due. `keep_id`, when given, is never deleted: a capture passes the item it
// has just stored.
[[nodiscard]] StoreResult<TrimOutcome> trim_history(sql::Connection& conn, std::int64_t limit,
                                                    std::optional<std::string_view> keep_id = std::nullopt);

// "SELECT COUNT(*) FROM items" on the given connection.
[[nodiscard]] StoreResult<std::int64_t> count_items(sql::Connection& conn);

// Sets the store's cached count from `count_items` (a negative count as 0).
[[nodiscard]] StoreResult<void> refresh_cached_item_count(Store& store, sql::Connection& conn);

// Whether one of the ids names an item received from another device.
[[nodiscard]] StoreResult<bool> any_remote_origin(sql::Connection& conn, const std::vector<std::string>& ids);

[[nodiscard]] StoreResult<bool> is_media_upload_posting(sql::Connection& conn, std::string_view item_id);

}  // namespace zorvane::store
