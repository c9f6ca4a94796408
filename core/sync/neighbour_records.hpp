// Small JSON records of neighbouring subsystems that are read and written beside the sync server
// client: the desktop peer controller's state files ("device-sources.json", "peer-joined.json",
// "peer-addresses.json"), a signed roster version, the extra-hotkeys file, the staging list
// ("pending-stages.json"), the settings-page request and the delete scope; and the interface rule
// of the mDNS service.
//
// Readers take a whole text under the same rules as the server's answers (core/sync/
// server_records.hpp). In the two maps a key given twice keeps its later value. All functions are
// pure; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/sync/server_records.hpp"
#include "base/json.hpp"

namespace zorvane::sync {

// A device's display data as the device-name memory keeps it.
struct Known {
  static constexpr std::string_view json_name = "Known";
  std::string name;
  std::string platform;
  friend bool operator==(const Known&, const Known&) = default;
};
// "device-sources.json": device id to Known.
using DeviceSources = std::map<std::string, Known>;
[[nodiscard]] tl::expected<DeviceSources, json::Error> read_device_sources(std::string_view text);

// "peer-joined.json": when this device joined its current LAN group membership.
struct Joined {
  static constexpr std::string_view json_name = "Joined";
  std::string key;
  std::int64_t at = 0;  // milliseconds since the Unix epoch
  [[nodiscard]] static tl::expected<Joined, json::Error> from_json(std::string_view text);
  friend bool operator==(const Joined&, const Joined&) = default;
};

// "peer-addresses.json": member device id to its last known address; written in key order.
using MemberAddresses = std::map<std::string, std::string>;
[[nodiscard]] tl::expected<MemberAddresses, json::Error> read_member_addresses(std::string_view text);

// The signed roster versions are the LAN layer's records (core/peer/wire/roster_records.hpp) and
// "extra-hotkeys.json" is the desktop's (desktop/hotkeys/extra_hotkeys_file.hpp): one reader each.

// "pending-stages.json": the staging folders of history exports, as path texts.
[[nodiscard]] tl::expected<std::vector<std::string>, json::Error> read_staging_list(std::string_view text);

// The settings_navigate payload (written only).
struct SettingsPageRequest {
  static constexpr std::string_view json_name = "SettingsPageRequest";
  std::uint64_t seq = 0;
  std::string page;
  friend bool operator==(const SettingsPageRequest&, const SettingsPageRequest&) = default;
};

// How far a deletion reaches: "everywhere" or "this_device", exact.
enum class DeleteScope : std::uint8_t { Everywhere, ThisDevice };

// One address of one network adapter, as the mDNS service lists it.
struct InterfaceAddress {
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> address;  // IPv4 or IPv6
  bool up = false;              // the adapter's operational status is up
  bool point_to_point = false;  // PPP or tunnel adapter
};

// True when mDNS must not run on the address: every IPv6 address, every IPv4 address outside the
// private and link-local ranges, and private ones on adapters that are down or point-to-point.
[[nodiscard]] bool mdns_interface_excluded(const InterfaceAddress& a) noexcept;

// The ids of the usage answer's paused devices, in the server's order.
[[nodiscard]] std::vector<std::string> paused_device_ids(const AccountUsageResponse& usage);

template <json::SelfOf<Known> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("name", v.name), json::field("platform", v.platform));
}
template <json::SelfOf<Joined> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("key", v.key), json::field("at", v.at));
}
template <json::SelfOf<SettingsPageRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("seq", v.seq), json::field("page", v.page));
}

}  // namespace zorvane::sync

template <>
struct zorvane::json::EnumWords<zorvane::sync::DeleteScope> {
  static constexpr std::array words{std::pair{zorvane::sync::DeleteScope::Everywhere, std::string_view("everywhere")},
                                    std::pair{zorvane::sync::DeleteScope::ThisDevice, std::string_view("this_device")}};
};
