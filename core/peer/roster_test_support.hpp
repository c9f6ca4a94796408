// Test helpers for rosters: a member whose latest roster knows one device that was removed and
// one that moved to another group.
#pragma once

#include <optional>

#include "core/peer/identity.hpp"
#include "core/peer/node.hpp"
#include "core/peer/roster_chain.hpp"

namespace zorvane::peer::testing {

struct FormerMembers {
  PeerIdentity removed;
  PeerIdentity moved;
};

// On the group's host: two new devices, the first removed again. The member takes the new
// versions and the second device's moved notice. None when a step fails.
inline std::optional<FormerMembers> add_former_members(PeerNode& host, RosterChain& member) {
  auto removed = generate_peer_identity();
  auto moved = generate_peer_identity();
  if (!removed || !moved) return std::nullopt;
  if (!host.add_member(removed->cert, "r", "linux") || !host.add_member(moved->cert, "m", "linux")) return std::nullopt;
  if (!host.remove_member(removed->device_id())) return std::nullopt;
  if (!member.append_versions(host.signed_roster_versions())) return std::nullopt;
  const auto notice = sign_moved_notice(member.head()->group, *moved);
  if (!notice || !member.apply_moved_notice(moved->fingerprint, *notice)) return std::nullopt;
  return FormerMembers{std::move(*removed), std::move(*moved)};
}

}  // namespace zorvane::peer::testing
