#include "desktop/peer/peer_dto.hpp"

namespace zorvane::desktop {

std::vector<PeerDeviceDto> peer_devices_to_dto(const std::vector<peer::GroupDevice>& devices) {
  std::vector<PeerDeviceDto> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    PeerDeviceDto row{d.id, d.name, d.platform, d.is_self, d.is_host, "connected", std::nullopt};
    if (!d.is_self) {
      row.link = d.roster_mismatch ? "roster_mismatch" : d.connected ? "connected" : "offline";
      row.last_seen_at = d.last_seen;
    }
    out.push_back(std::move(row));
  }
  return out;
}

NearbyHostsDto nearby_hosts_dto(const std::vector<peer::NearbyHostView>& hosts, std::size_t other_devices) {
  NearbyHostsDto out;
  for (const auto& h : hosts) out.hosts.push_back(NearbyHostDto{h.id, h.name, h.platform});
  out.other_devices = other_devices;
  return out;
}

std::vector<JoinRequestDto> join_requests_dto(const std::vector<peer::PendingJoinView>& requests) {
  std::vector<JoinRequestDto> out;
  for (const auto& r : requests) {
    out.push_back(JoinRequestDto{r.id, r.device_id, r.name, r.platform, r.verify_code, r.expires_at_ms});
  }
  return out;
}

}  // namespace zorvane::desktop
