// Test helpers for rosters: a member whose latest roster knows one device that was removed and
// one that moved to another group, and the refusals a dial from that member meets.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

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

// A dial that is refused before any connection (a session's or a blob link's): with sync paused
// or not, to an address, a device, and the error's message.
struct DialRefusal {
  const char* name;
  bool paused;
  boost::asio::ip::tcp::endpoint at;
  Digest device;
  const char* want;
};

// The refusals in the order the checks are made: paused, then membership, then the address.
// `listening` is where `member`, a member of the group, accepts connections.
inline std::vector<DialRefusal> dial_refusals(const boost::asio::ip::tcp::endpoint& listening, const Digest& member,
                                              const FormerMembers& former) {
  const boost::asio::ip::tcp::endpoint public_addr(boost::asio::ip::make_address("8.8.8.8"), listening.port());
  Digest never{};
  never[0] = 7;
  return {
      {"sync paused", true, listening, member, "not syncing (no group, removed or paused)"},
      {"never a member", false, listening, never, "not a member"},
      {"removed", false, listening, former.removed.fingerprint, "not a member"},
      {"moved to another group", false, listening, former.moved.fingerprint, "not a member"},
      {"removed, at a public address", false, public_addr, former.removed.fingerprint, "not a member"},
      {"a member at a public address", false, public_addr, member, "not a private address"},
  };
}

}  // namespace zorvane::peer::testing
