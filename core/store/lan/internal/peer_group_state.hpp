#pragma once
// The peer group state operations of the LAN bookkeeping over a connection, transaction or
// statement, for the store's own files; the records and the `Store&` functions are in
// core/store/lan/peer_group_state.hpp.

#include "core/store/lan/peer_group_state.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Inserts or replaces one peer_roster row.
[[nodiscard]] StoreResult<void> insert_roster_version(sql::Connection& conn, const RosterVersionRow& row);

[[nodiscard]] StoreResult<std::vector<StoredRosterVersion>> read_roster_versions(sql::Connection& conn);

// Removes the versions from `from` on, before a chain is replaced from there.
[[nodiscard]] StoreResult<void> delete_roster_versions_from(sql::Connection& conn, std::int64_t from);

// When each device (its id in hex) was last seen, in ms.
[[nodiscard]] StoreResult<void> record_peer_seen(sql::Connection& conn, std::string_view device, std::int64_t at_ms);

// Every readable row; a row that does not read is skipped with a WARN line (the times are only
// shown beside the members), and a failed step is the query's error.
[[nodiscard]] StoreResult<std::map<std::string, std::int64_t>> read_peer_seen(sql::Connection& conn);

// Inserts or updates the peer_group row; the moved set as a JSON array of strings ("[]" when empty).
[[nodiscard]] StoreResult<void> upsert_peer_group(sql::Connection& conn, const GroupState& state);

// The stored group row; none when absent. A NULL or unreadable moved text reads as an empty set.
[[nodiscard]] StoreResult<std::optional<GroupState>> read_peer_group(sql::Connection& conn);

// The time this device created or joined its group; none when absent.
[[nodiscard]] StoreResult<std::optional<std::int64_t>> read_joined_at(sql::Connection& conn);

[[nodiscard]] StoreResult<void> write_joined_at(sql::Connection& conn, std::int64_t at_ms);

}  // namespace zorvane::store
