#pragma once
// Per-id cloud sync marks (`item_sync`) and the aliases under which the server knows a local item
// (`item_alias`). Each runs on the connection it is given, inside the caller's write transaction
// for the writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "core/store/store_error.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Remote deletion marks this many sequence numbers behind the last pulled one are pruned.
inline constexpr std::int64_t kItemSyncPruneMargin = 50'000;

// The alias ids of a local item, in the order the database returns them.
[[nodiscard]] StoreResult<std::vector<std::string>> item_aliases(sql::Connection& conn, std::string_view item_id);

// Forgets one alias id (the server deleted it).
[[nodiscard]] StoreResult<void> delete_item_alias(sql::Connection& conn, std::string_view alias_id);

// True once the id's row has a del_seq (0 included: a local deletion waiting to be sent).
[[nodiscard]] StoreResult<bool> is_item_deleted_remotely(sql::Connection& conn, std::string_view id);

// Marks the id removed by the user under the removal sequence; nothing when no account was ever
// signed in. An existing del_seq never decreases.
[[nodiscard]] StoreResult<void> mark_item_user_removed(sql::Connection& conn, std::string_view id);

// Drops marks of ids no longer stored that serve no purpose (see the two statements).
[[nodiscard]] StoreResult<void> prune_item_sync(sql::Connection& conn);

}  // namespace zorvane::store
