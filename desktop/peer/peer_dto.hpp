// The JSON forms of the LAN records the pages read: the group state, the device rows, the nearby
// hosts and the join requests, with the payloads of their four events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/peer/node.hpp"
#include "core/util/json.hpp"
#include "desktop/peer/peer_runtime.hpp"

namespace zorvane::desktop {

struct PeerDeviceDto {
  std::string id;
  std::string name;
  std::string platform;
  bool is_self = false;
  bool is_host = false;
  std::string link;  // "connected", "offline" or "roster_mismatch"
  std::optional<std::int64_t> last_seen_at;
  friend bool operator==(const PeerDeviceDto&, const PeerDeviceDto&) = default;
};
struct NearbyHostDto {
  std::string id;
  std::string name;
  std::string platform;
};
struct NearbyHostsDto {
  std::vector<NearbyHostDto> hosts;
  std::uint64_t other_devices = 0;
};
struct JoinRequestDto {
  std::string request_id;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string verify_code;
  std::uint64_t expires_at_ms = 0;
};
struct DevicesChangedPayload {
  std::vector<PeerDeviceDto> devices;
};
struct JoinRequestsChangedPayload {
  std::vector<JoinRequestDto> requests;
};
struct PeerPairingChangedPayload {
  std::string pairing_id;
};

[[nodiscard]] std::vector<PeerDeviceDto> peer_devices_to_dto(const std::vector<peer::GroupDevice>& devices);
[[nodiscard]] NearbyHostsDto nearby_hosts_dto(const std::vector<peer::NearbyHostView>& hosts, std::size_t other_devices);
[[nodiscard]] std::vector<JoinRequestDto> join_requests_dto(const std::vector<peer::PendingJoinView>& requests);

template <json::SelfOf<PeerGroupState> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("role", v.role), json::field("hostDeviceId", v.host_device_id),
                      json::field("deviceCount", v.device_count), json::field("localBytes", v.local_bytes),
                      json::field("handover", v.handover));
}
template <json::SelfOf<PeerState> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("group", v.group), json::field("problem", v.problem));
}
template <json::SelfOf<PeerDeviceDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("name", v.name), json::field("platform", v.platform),
                      json::field("isSelf", v.is_self), json::field("isHost", v.is_host), json::field("link", v.link),
                      json::omit("lastSeenAt", v.last_seen_at));
}
template <json::SelfOf<NearbyHostDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("name", v.name), json::field("platform", v.platform));
}
template <json::SelfOf<NearbyHostsDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("hosts", v.hosts), json::field("otherDevices", v.other_devices));
}
template <json::SelfOf<JoinRequestDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("requestId", v.request_id), json::field("deviceId", v.device_id),
                      json::field("deviceName", v.device_name), json::field("platform", v.platform),
                      json::field("verifyCode", v.verify_code), json::field("expiresAtMs", v.expires_at_ms));
}
template <json::SelfOf<DevicesChangedPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("devices", v.devices));
}
template <json::SelfOf<JoinRequestsChangedPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("requests", v.requests));
}
template <json::SelfOf<PeerPairingChangedPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("pairingId", v.pairing_id));
}

}  // namespace zorvane::desktop
