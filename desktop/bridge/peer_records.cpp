/*
 * Turns the LAN runtime's state, the node's device, host and join-request lists and the pairing
 * secret's lifetime into the records the pages read. Each builder returns a fresh value and keeps
 * the order of its input. Both state builders end in the same rule, that a problem appears only
 * beside a group.
 */
#include "desktop/bridge/peer_records.hpp"

#include <algorithm>
#include <limits>

namespace zorvane::desktop::ipc {

PeerStateDto peer_state_dto(std::optional<PeerGroupDto> group, std::optional<PeerProblem> problem) {
  if (!group) return PeerStateDto{};
  // The group was taken by value, so it is moved into the record, not copied again.
  return PeerStateDto{std::move(group), problem};
}

PeerStateDto peer_state_dto(const PeerState& state) {
  if (!state.group) return PeerStateDto{};
  const auto& g = *state.group;
  // Any role word other than "host" becomes Member and any handover word other than "pending"
  // becomes None.
  PeerGroupDto group{g.role == "host" ? PeerGroupRole::Host : PeerGroupRole::Member, g.host_device_id, g.device_count,
                     g.local_bytes, g.handover == "pending" ? PeerHandover::Pending : PeerHandover::None};
  std::optional<PeerProblem> problem;
  if (state.problem) {
    // The word table the writer uses is searched backwards, from word to value; a word not in it
    // leaves the problem empty, written as null.
    for (const auto& [value, word] : json::EnumWords<PeerProblem>::words) {
      if (word == *state.problem) problem = value;
    }
  }
  return peer_state_dto(std::move(group), problem);
}

std::vector<PeerDeviceDto> peer_devices_to_dto(const std::vector<peer::GroupDevice>& devices) {
  return peer_device_dtos(devices);
}

NearbyHostsDto nearby_hosts_dto(const std::vector<peer::NearbyHostView>& hosts, std::size_t other_devices) {
  NearbyHostsDto out;
  out.hosts.reserve(hosts.size());
  for (const auto& h : hosts) out.hosts.push_back(NearbyHostDto{h.id, h.name, h.platform});
  out.other_devices = other_devices;
  return out;
}

std::vector<JoinRequestDto> join_requests_dto(const std::vector<peer::PendingJoinView>& requests) {
  std::vector<JoinRequestDto> out;
  out.reserve(requests.size());
  for (const auto& r : requests) {
    // A deadline past the signed range is written as the largest one (never in practice).
    const auto expires = static_cast<std::int64_t>(
        std::min<std::uint64_t>(r.expires_at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    out.push_back(JoinRequestDto{r.id, r.device_id, r.name, r.platform, r.verify_code, expires});
  }
  return out;
}

PeerPairingShowDto::~PeerPairingShowDto() {
  wipe_string(code);
  wipe_string(link);
}

}  // namespace zorvane::desktop::ipc
