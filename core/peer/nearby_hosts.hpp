// What the node knows of the groups nearby: hosts found by the desktop's mDNS browse (their
// cleaned name and platform and up to 16 private addresses), the other devices that run the peer
// service without the host mark, and whether the user is looking at the list (the join scan),
// which decides whether changes are announced.
//
// `NearbyHosts` is plain data: its owner holds the join-state lock around every call and sends
// NearbyHostsChanged after releasing it when a call answers true. Names and platforms are cleaned
// on the way in, and the lists are text only (never markup).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace zorvane::peer {

inline constexpr std::size_t kMaxNearbyHosts = 32;
inline constexpr std::size_t kMaxOtherDevices = 32;
inline constexpr std::size_t kMaxHostAddresses = 16;

using NearbyId = std::array<std::uint8_t, 32>;

struct NearbyHost {
  std::string name;
  std::string platform;
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
};

struct NearbyHostView {
  std::string id;  // 64 lowercase hex digits
  std::string name;
  std::string platform;
  friend bool operator==(const NearbyHostView&, const NearbyHostView&) = default;
};

// The standard order of socket addresses: every IPv4 one before every IPv6 one; IPv4 by address
// bytes then port; IPv6 by address bytes, port, flow label (always 0 here), scope id.
[[nodiscard]] bool socket_address_less(const boost::asio::ip::tcp::endpoint& a,
                                       const boost::asio::ip::tcp::endpoint& b) noexcept;
// The private addresses with a port, in that order, repeated neighbours removed, the first 16.
[[nodiscard]] std::vector<boost::asio::ip::tcp::endpoint> usable_host_addresses(
    std::span<const boost::asio::ip::tcp::endpoint> addresses);

struct NearbyHosts {
  explicit NearbyHosts(const NearbyId& self) : self_id(self) {}

  NearbyId self_id;
  std::map<NearbyId, NearbyHost> hosts;
  std::set<NearbyId> others;
  bool join_scan = false;

  // Each answers whether NearbyHostsChanged is to be sent (a change while the scan is on).
  [[nodiscard]] bool upsert(const NearbyId& id, std::string_view name, std::string_view platform,
                            std::span<const boost::asio::ip::tcp::endpoint> addresses);
  [[nodiscard]] bool remove_not_self(const NearbyId& id);
  [[nodiscard]] bool remove(const NearbyId& id);

  // Sorted by name then id; a name carried by several hosts gets " (abcd)", the id's last 4 digits.
  [[nodiscard]] std::vector<NearbyHostView> views() const;
  [[nodiscard]] std::size_t other_devices_seen() const;
  // The addresses of a listed host (the join flow dials them); none when not listed.
  [[nodiscard]] std::optional<std::vector<boost::asio::ip::tcp::endpoint>> addresses_of(const NearbyId& id) const;
};

}  // namespace zorvane::peer
