#pragma once
// The LAN group's stored state: one row per signed roster version (peer_roster) and the single
// group row (peer_group: the pending host hand-over and the devices that moved away).
//
// The writers take the pause switch's read side first (refusing at once while paused), then the
// store's writer, write in one transaction, and look at the switch again just before COMMIT, so a
// pause that starts during a write rolls it back. On any failure the database is as before.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/store/peer_sync_gate.hpp"
#include "core/store/sql_fwd.hpp"
#include "core/store/store.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

inline constexpr std::string_view kPeerJoinedAtKey = "peer_joined_at";

struct GroupState {
  std::optional<std::uint64_t> handover;
  std::set<std::string> moved;  // device ids, written in this (ascending) order
  friend bool operator==(const GroupState&, const GroupState&) = default;
};

struct RosterVersionRow {
  std::uint64_t version = 0;
  std::string body;
  std::vector<std::uint8_t> sig;
  std::array<std::uint8_t, 32> digest{};
};

// Inserts or replaces one peer_roster row.
[[nodiscard]] StoreResult<void> insert_roster_version(sql::Connection& conn, const RosterVersionRow& row);
// Every peer_roster row as stored, in version order; the caller checks the chain.
struct StoredRosterVersion {
  std::int64_t version = 0;
  std::string body;
  sql::Bytes sig;
};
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

// One new version, and the group row too when `group_changed`.
[[nodiscard]] StoreResult<void> store_roster_version(Store& store, PeerSyncGate& gate, const RosterVersionRow& row,
                                                     bool group_changed, const GroupState& state);
// The group row alone.
[[nodiscard]] StoreResult<void> store_group_state(Store& store, PeerSyncGate& gate, const GroupState& state);

}  // namespace zorvane::store
