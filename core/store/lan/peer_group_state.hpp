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
#include "core/store/lan/peer_sync_gate.hpp"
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

// Every peer_roster row as stored, in version order; the caller checks the chain.
struct StoredRosterVersion {
  std::int64_t version = 0;
  std::string body;
  sql::Bytes sig;
};

// One new version, and the group row too when `group_changed`.
[[nodiscard]] StoreResult<void> store_roster_version(Store& store, PeerSyncGate& gate, const RosterVersionRow& row,
                                                     bool group_changed, const GroupState& state);
// The group row alone.
[[nodiscard]] StoreResult<void> store_group_state(Store& store, PeerSyncGate& gate, const GroupState& state);

}  // namespace zorvane::store
