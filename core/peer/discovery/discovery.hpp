// What this device advertises on the local network, how another device's advertisement is read,
// and the messages that carry everything found to the peer runtime.
//
// The advertisement: service "_zorvane._tcp.local.", instance name the runtime's label, host name
// "zorvane-{label}.local.", this device's private IPv4 addresses, the listener's port, and TXT
// properties in this order: v="2", fp=<device id, unpadded base64url>, s=<session> (while a pairing
// code is shown), and h="1", n=<name>, p=<platform> on the host of a group.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/mdns.hpp"

namespace zorvane::peer {

inline constexpr std::string_view kMdnsServiceType = "_zorvane._tcp.local.";
inline constexpr std::uint16_t kMdnsPort = 5353;

using MdnsDeviceId = std::array<std::uint8_t, 32>;

// The host part of an advertisement: the host's device name and platform.
struct MdnsHostPart {
  std::string name;
  std::string platform;
  friend bool operator==(const MdnsHostPart&, const MdnsHostPart&) = default;
};

// What this device advertises.
struct AdvertSpec {
  std::string label;                   // 16 lowercase hex digits, fixed for the process
  std::optional<std::string> session;  // the pairing session of the code shown
  std::optional<MdnsHostPart> host;    // only on the group's host (already cleaned)
  MdnsDeviceId device_id{};
  std::uint16_t port = 0;
  friend bool operator==(const AdvertSpec&, const AdvertSpec&) = default;
};

// One advertisement found by browsing.
struct PeerTxt {
  std::vector<boost::asio::ip::tcp::endpoint> addresses;  // private IPv4 only, ascending; never empty
  std::optional<std::string> session;                     // at most 64 hex digits
  std::optional<MdnsHostPart> host;
  MdnsDeviceId device_id{};
  friend bool operator==(const PeerTxt&, const PeerTxt&) = default;
};

struct DiscoveryMsg {
  struct Found {  // a resolved advertisement, this device's own included
    PeerTxt txt;
  };
  struct Gone {  // no advertisement of that device is known any more
    MdnsDeviceId device_id{};
  };
  struct NetworkChanged {};  // an interface address appeared or disappeared
  struct Advertised {};      // the pending registration was announced
  struct AdvertiseFailed {   // advertising failed; the text says why
    std::string text;
  };
  std::variant<Found, Gone, NetworkChanged, Advertised, AdvertiseFailed> value;
};

// The sending end of the runtime's unbounded channel: never blocks; false once the runtime dropped
// its receiving end (the message is lost). Called from the mDNS threads.
using DiscoverySender = std::function<bool(DiscoveryMsg)>;

// "zorvane-{label}.local."
[[nodiscard]] std::string mdns_host_name(std::string_view label);

// The TXT properties of the advert, in advertising order.
[[nodiscard]] platform::TxtProperties peer_txt_properties(const AdvertSpec& advert);

// Reads a resolved service strictly: v exactly "2", a port other than 0, fp the unpadded base64url
// text of exactly 32 bytes, and at least one private IPv4 address; otherwise none. A bad s only
// drops the session.
[[nodiscard]] std::optional<PeerTxt> parse_peer_txt(const platform::BrowseEvent& service);

// The host name and platform of an advertisement (n and p; the empty text for an absent key).
[[nodiscard]] MdnsHostPart peer_txt_name_platform(const platform::TxtProperties& txt);

// True (switch off) for every interface except those with a private IPv4 address that are up and
// not point-to-point.
[[nodiscard]] bool mdns_interface_filter(const platform::InterfaceAddress& interface);

// The addresses this device advertises: private IPv4 addresses of up, not point-to-point
// interfaces, ascending, without duplicates. A failed listing gives none.
[[nodiscard]] std::vector<platform::Ipv4Address> local_ipv4_addresses(platform::Mdns& mdns);

}  // namespace zorvane::peer
