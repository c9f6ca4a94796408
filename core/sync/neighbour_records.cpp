/*
 * Reads small JSON records by handing the whole text to the shared JSON reader, and holds two pure
 * rules: which addresses mDNS avoids and which devices are paused.
 */
#include "core/sync/neighbour_records.hpp"

namespace zorvane::sync {

tl::expected<DeviceSources, json::Error> read_device_sources(std::string_view text) {
  return json::from_json<DeviceSources>(text);
}
tl::expected<Joined, json::Error> Joined::from_json(std::string_view text) { return json::from_json<Joined>(text); }
tl::expected<MemberAddresses, json::Error> read_member_addresses(std::string_view text) {
  return json::from_json<MemberAddresses>(text);
}
tl::expected<std::vector<std::string>, json::Error> read_staging_list(std::string_view text) {
  return json::from_json<std::vector<std::string>>(text);
}

bool mdns_interface_excluded(const InterfaceAddress& a) noexcept {
  const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&a.address);
  if (!v4) return true;
  const std::uint8_t o0 = (*v4)[0], o1 = (*v4)[1];
  const bool private_or_link_local = o0 == 10 || (o0 == 172 && o1 >= 16 && o1 <= 31) || (o0 == 192 && o1 == 168) ||
                                     (o0 == 169 && o1 == 254);
  if (!private_or_link_local) return true;
  // Only a private or link-local address gets this far; it is allowed when its adapter is up and
  // not point-to-point.
  return a.up ? a.point_to_point : true;
}

std::vector<std::string> paused_device_ids(const AccountUsageResponse& usage) {
  std::vector<std::string> out;
  for (const auto& d : usage.devices) {
    if (d.paused) out.push_back(d.id);
  }
  return out;
}

}  // namespace zorvane::sync
