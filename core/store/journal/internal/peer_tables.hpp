// The LAN sync tables of the history database and their small shared readers and writers. All of
// them run on the connection they are given, inside the caller's transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

// Creates the peer tables, each only when missing, the single `peer_self` row with a fresh epoch
// (kept when the row exists), and seeds the LAN log with every shareable item not yet in it.
// Runs inside the transaction of the schema step that brings the database to version 13.
[[nodiscard]] StoreResult<void> create_peer_tables(sql::Connection& conn);

// Runs a one-parameter query and tells whether it returned a row.
[[nodiscard]] StoreResult<bool> execute_cached_str(sql::Connection& conn, std::string_view sql, std::string_view text);
[[nodiscard]] StoreResult<bool> is_peer_tombed(sql::Connection& conn, std::string_view item_id);
[[nodiscard]] StoreResult<bool> is_peer_hidden(sql::Connection& conn, std::string_view item_id);
// The local item an incoming id means: the item itself, else the item holding it as an alias.
[[nodiscard]] StoreResult<std::optional<std::string>> resolve_local_id(sql::Connection& conn, std::string_view id);
// The id followed by all its alias ids.
[[nodiscard]] StoreResult<std::vector<std::string>> item_id_with_aliases(sql::Connection& conn, std::string_view id);
[[nodiscard]] StoreResult<void> hide_item_from_group(sql::Connection& conn, std::string_view id);
[[nodiscard]] StoreResult<void> add_peer_tomb(sql::Connection& conn, const std::vector<std::string>& ids);
// The latest pin stamp of the item and its aliases, or none.
[[nodiscard]] StoreResult<std::optional<std::int64_t>> latest_peer_pin_ts(sql::Connection& conn, std::string_view id);
// Last writer wins by (ts, op_id); an older or equal pair leaves the row as it is.
[[nodiscard]] StoreResult<void> upsert_peer_pin(sql::Connection& conn, std::string_view item_id, bool pinned,
                                                std::int64_t ts, std::string_view op_id);

}  // namespace zorvane::store
