// The records the LAN commands and events answer the settings page with: this device's group and
// what keeps LAN sync from working, the group's devices, the hosts nearby, the join requests
// waiting for this host, and the code of a pairing run shown here. Each is built fresh for one
// reply or event and written by the JSON writer (keys in the order declared here). Pure values:
// any thread may make and write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/peer/node.hpp"
#include "base/json.hpp"
#include "desktop/lan_runtime/peer_runtime.hpp"
#include "proto/secret.hpp"

namespace zorvane::desktop::ipc {

enum class PeerGroupRole : std::uint8_t { Host, Member };
enum class PeerHandover : std::uint8_t { None, Pending };
// What keeps LAN sync from working. The pages also know "local_network_denied"; it is never
// written from here.
enum class PeerProblem : std::uint8_t { Removed, RosterConflict, GroupMoved, ListenFailed, NoPeers };
enum class PeerLink : std::uint8_t { Connected, Offline, RosterMismatch };

// This device's group (five keys, always written).
struct PeerGroupDto {
  static constexpr std::string_view json_name = "PeerGroupDto";
  PeerGroupRole role = PeerGroupRole::Member;
  std::string host_device_id;
  std::uint64_t device_count = 0;
  std::uint64_t local_bytes = 0;
  PeerHandover handover = PeerHandover::None;
  friend bool operator==(const PeerGroupDto&, const PeerGroupDto&) = default;
};
template <json::SelfOf<PeerGroupDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("role", v.role), json::field("hostDeviceId", v.host_device_id),
                      json::field("deviceCount", v.device_count), json::field("localBytes", v.local_bytes),
                      json::field("handover", v.handover));
}

// The LAN sync state (both keys always written). With no group the problem is always null, so
// the record out of a group is {"group":null,"problem":null} whatever the caller passed.
struct PeerStateDto {
  static constexpr std::string_view json_name = "PeerStateDto";
  std::optional<PeerGroupDto> group;
  std::optional<PeerProblem> problem;
  friend bool operator==(const PeerStateDto&, const PeerStateDto&) = default;
};
template <json::SelfOf<PeerStateDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("group", v.group), json::field("problem", v.problem));
}
// The state as the pages receive it: the problem only beside a group.
[[nodiscard]] PeerStateDto peer_state_dto(std::optional<PeerGroupDto> group, std::optional<PeerProblem> problem);

// One device of the group; `lastSeenAt` only when known, never for this device.
struct PeerDeviceDto {
  static constexpr std::string_view json_name = "PeerDeviceDto";
  std::string id;
  std::string name;
  std::string platform;
  bool is_self = false;
  bool is_host = false;
  PeerLink link = PeerLink::Offline;
  std::optional<std::int64_t> last_seen_at;
  friend bool operator==(const PeerDeviceDto&, const PeerDeviceDto&) = default;
};
template <json::SelfOf<PeerDeviceDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("name", v.name), json::field("platform", v.platform),
                      json::field("isSelf", v.is_self), json::field("isHost", v.is_host), json::field("link", v.link),
                      json::omit("lastSeenAt", v.last_seen_at));
}

// The row of one member of the node's list (any record with its fields: id, name, platform,
// is_self, is_host, connected, roster_mismatch, last_seen). A mismatch wins over a live session;
// this device is always connected and carries no last-seen time.
template <class Member>
[[nodiscard]] PeerDeviceDto peer_device_dto(const Member& m) {
  PeerDeviceDto row{m.id, m.name, m.platform, m.is_self, m.is_host, PeerLink::Connected, std::nullopt};
  if (m.is_self) return row;
  row.link = m.roster_mismatch ? PeerLink::RosterMismatch : m.connected ? PeerLink::Connected : PeerLink::Offline;
  row.last_seen_at = m.last_seen;
  return row;
}
// The rows in the members' order.
template <class Member>
[[nodiscard]] std::vector<PeerDeviceDto> peer_device_dtos(const std::vector<Member>& members) {
  std::vector<PeerDeviceDto> rows;
  rows.reserve(members.size());
  for (const auto& m : members) rows.push_back(peer_device_dto(m));
  return rows;
}

// The payload of `devices_changed`.
struct DevicesChangedPayload {
  static constexpr std::string_view json_name = "DevicesChangedPayload";
  std::vector<PeerDeviceDto> devices;
};
template <json::SelfOf<DevicesChangedPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("devices", v.devices));
}

// A group host found nearby, as it advertises itself.
struct NearbyHostDto {
  static constexpr std::string_view json_name = "NearbyHostDto";
  std::string id;
  std::string name;
  std::string platform;
  friend bool operator==(const NearbyHostDto&, const NearbyHostDto&) = default;
};
template <json::SelfOf<NearbyHostDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("name", v.name), json::field("platform", v.platform));
}

// What the LAN browse has found; also the payload of `nearby_hosts_changed`.
struct NearbyHostsDto {
  static constexpr std::string_view json_name = "NearbyHostsDto";
  std::vector<NearbyHostDto> hosts;
  std::uint64_t other_devices = 0;
  friend bool operator==(const NearbyHostsDto&, const NearbyHostsDto&) = default;
};
template <json::SelfOf<NearbyHostsDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("hosts", v.hosts), json::field("otherDevices", v.other_devices));
}

// One request to join this host's group, waiting for the user's answer (six keys, always written).
struct JoinRequestDto {
  static constexpr std::string_view json_name = "JoinRequestDto";
  std::string request_id;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string verify_code;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const JoinRequestDto&, const JoinRequestDto&) = default;
};
template <json::SelfOf<JoinRequestDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("requestId", v.request_id), json::field("deviceId", v.device_id),
                      json::field("deviceName", v.device_name), json::field("platform", v.platform),
                      json::field("verifyCode", v.verify_code), json::field("expiresAtMs", v.expires_at_ms));
}

// The payload of `join_requests_changed`.
struct JoinRequestsChangedPayload {
  static constexpr std::string_view json_name = "JoinRequestsChangedPayload";
  std::vector<JoinRequestDto> requests;
};
template <json::SelfOf<JoinRequestsChangedPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("requests", v.requests));
}

// The payload of `pairing_changed`.
struct PeerPairingChangedPayload {
  static constexpr std::string_view json_name = "PeerPairingChangedPayload";
  std::string pairing_id;
};
template <json::SelfOf<PeerPairingChangedPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("pairingId", v.pairing_id));
}

// ---- the records of the LAN runtime's state and lists (commands and events write the same) ----
// The runtime's state as the pages read it; a problem word the pages do not know is left out.
[[nodiscard]] PeerStateDto peer_state_dto(const PeerState& state);
// The node's device list, in its order.
[[nodiscard]] std::vector<PeerDeviceDto> peer_devices_to_dto(const std::vector<peer::GroupDevice>& devices);
// The hosts found nearby, in the node's order, and how many other devices the browse has seen.
[[nodiscard]] NearbyHostsDto nearby_hosts_dto(const std::vector<peer::NearbyHostView>& hosts, std::size_t other_devices);
// The join requests waiting for this host, in the node's order.
[[nodiscard]] std::vector<JoinRequestDto> join_requests_dto(const std::vector<peer::PendingJoinView>& requests);

// The result of `peer_pairing_show`. The code and link are secrets: the destructor wipes them, so
// the JSON text handed to the page is their only copy once the record is gone.
struct PeerPairingShowDto {
  static constexpr std::string_view json_name = "PeerPairingShowDto";
  std::string pairing_id;
  std::string code;
  std::string link;
  std::int64_t expires_at_ms = 0;
  PeerPairingShowDto() = default;
  PeerPairingShowDto(const PeerPairingShowDto&) = delete;
  PeerPairingShowDto& operator=(const PeerPairingShowDto&) = delete;
  ~PeerPairingShowDto();
};
template <json::SelfOf<PeerPairingShowDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("pairingId", v.pairing_id), json::field("code", v.code), json::field("link", v.link),
                      json::field("expiresAtMs", v.expires_at_ms));
}

}  // namespace zorvane::desktop::ipc

template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::PeerGroupRole> {
  using E = zorvane::desktop::ipc::PeerGroupRole;
  static constexpr std::array words{std::pair{E::Host, std::string_view("host")},
                                    std::pair{E::Member, std::string_view("member")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::PeerHandover> {
  using E = zorvane::desktop::ipc::PeerHandover;
  static constexpr std::array words{std::pair{E::None, std::string_view("none")},
                                    std::pair{E::Pending, std::string_view("pending")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::PeerProblem> {
  using E = zorvane::desktop::ipc::PeerProblem;
  static constexpr std::array words{std::pair{E::Removed, std::string_view("removed")},
                                    std::pair{E::RosterConflict, std::string_view("roster_conflict")},
                                    std::pair{E::GroupMoved, std::string_view("group_moved")},
                                    std::pair{E::ListenFailed, std::string_view("listen_failed")},
                                    std::pair{E::NoPeers, std::string_view("no_peers")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::PeerLink> {
  using E = zorvane::desktop::ipc::PeerLink;
  static constexpr std::array words{std::pair{E::Connected, std::string_view("connected")},
                                    std::pair{E::Offline, std::string_view("offline")},
                                    std::pair{E::RosterMismatch, std::string_view("roster_mismatch")}};
};
