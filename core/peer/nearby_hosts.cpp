/*
 * Keeps the hosts and other devices seen nearby and turns the hosts into a list for display. The
 * methods keep an id out of one table while it is in the other: upsert takes it out of others, and
 * remove_not_self moves it the other way. Addresses are filtered, ordered and capped before they
 * are stored. The methods that change the tables answer true only while join_scan is on, but they
 * update the tables either way.
 */
#include "core/peer/nearby_hosts.hpp"

#include <algorithm>

#include "core/peer/conn/addresses.hpp"
#include "core/peer/pairing_input.hpp"
#include "base/encoding.hpp"

namespace zorvane::peer {

namespace ip = boost::asio::ip;

bool socket_address_less(const ip::tcp::endpoint& a, const ip::tcp::endpoint& b) noexcept {
  const ip::address x = a.address();
  const ip::address y = b.address();
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) {
    const auto xb = x.to_v4().to_bytes();
    const auto yb = y.to_v4().to_bytes();
    if (xb != yb) return xb < yb;
    return a.port() < b.port();
  }
  const auto xv = x.to_v6();
  const auto yv = y.to_v6();
  const auto xb = xv.to_bytes();
  const auto yb = yv.to_bytes();
  if (xb != yb) return xb < yb;
  if (a.port() != b.port()) return a.port() < b.port();
  return xv.scope_id() < yv.scope_id();
}

std::vector<ip::tcp::endpoint> usable_host_addresses(std::span<const ip::tcp::endpoint> addresses) {
  std::vector<ip::tcp::endpoint> out;
  for (const auto& a : addresses) {
    if (a.port() != 0 && is_private_addr(a.address())) out.push_back(a);
  }
  std::sort(out.begin(), out.end(), socket_address_less);
  // Equality comes from the sort order itself, so equal entries are neighbours after the sort, as
  // std::unique needs.
  const auto same = [](const ip::tcp::endpoint& a, const ip::tcp::endpoint& b) {
    return !socket_address_less(a, b) && !socket_address_less(b, a);
  };
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
  // Cut after the repeats are gone, so duplicates do not use up places.
  if (out.size() > kMaxHostAddresses) out.resize(kMaxHostAddresses);
  return out;
}

bool NearbyHosts::upsert(const NearbyId& id, std::string_view name, std::string_view platform,
                         std::span<const ip::tcp::endpoint> addresses) {
  auto usable = usable_host_addresses(addresses);
  // A report with no usable address leaves an existing entry as it was; it does not remove it.
  if (usable.empty() || id == self_id) return false;
  NearbyHost host{clean_device_name(name), clean_platform(platform), std::move(usable)};
  const auto it = hosts.find(id);
  // A full table still takes updates for a host it knows. A refused newcomer stays in others if it
  // was there.
  if (it == hosts.end() && hosts.size() >= kMaxNearbyHosts) return false;
  bool changed = true;
  // Coming back from others counts as a change even under the same name. For a host already listed
  // only a new name or platform does; new addresses alone are stored without an announcement.
  if (others.erase(id) == 0 && it != hosts.end()) {
    changed = it->second.name != host.name || it->second.platform != host.platform;
  }
  hosts.insert_or_assign(id, std::move(host));
  return changed && join_scan;
}

bool NearbyHosts::remove_not_self(const NearbyId& id) {
  if (id == self_id) return false;
  const bool removed = hosts.erase(id) != 0;
  bool added = false;
  // With others full the device is not noted there, but its removal from hosts still counts as a
  // change.
  if (!others.contains(id) && others.size() < kMaxOtherDevices) {
    others.insert(id);
    added = true;
  }
  return (removed || added) && join_scan;
}

bool NearbyHosts::remove(const NearbyId& id) {
  const bool from_hosts = hosts.erase(id) != 0;
  const bool from_others = others.erase(id) != 0;
  return (from_hosts || from_others) && join_scan;
}

std::vector<NearbyHostView> NearbyHosts::views() const {
  std::vector<NearbyHostView> out;
  for (const auto& [id, host] : hosts) {
    if (id != self_id) out.push_back({base::hex_encode(id), host.name, host.platform});
  }
  std::map<std::string, std::size_t> counts;
  for (const auto& v : out) ++counts[v.name];
  for (auto& v : out) {
    // The counts were taken before any renaming, so two hosts named Desk both get a suffix. The id
    // has 64 digits, so position 60 starts the last four.
    if (counts[v.name] > 1) v.name = v.name + " (" + v.id.substr(60) + ")";
  }
  std::sort(out.begin(), out.end(), [](const NearbyHostView& a, const NearbyHostView& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return out;
}

std::size_t NearbyHosts::other_devices_seen() const {
  return static_cast<std::size_t>(std::count_if(others.begin(), others.end(), [&](const NearbyId& id) { return id != self_id; }));
}

std::optional<std::vector<ip::tcp::endpoint>> NearbyHosts::addresses_of(const NearbyId& id) const {
  const auto it = hosts.find(id);
  if (it == hosts.end()) return std::nullopt;
  return it->second.addresses;
}

}  // namespace zorvane::peer
