// The address and id checks of LAN connections: only private addresses are dialled, accepted or
// learned from discovery.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace zorvane::peer {

// Loopback, 10/8, 169.254/16, 172.16/12, 192.168/16; ::1, fc00::/7, fe80::/10; an IPv4-mapped IPv6
// address by its IPv4 address. Everything else (0.0.0.0, ::, 100.64/10, IPv4-compatible IPv6 and
// every public address) is not private.
[[nodiscard]] bool is_private_addr(const boost::asio::ip::address& addr) noexcept;

// The IPv4 address of an IPv4-mapped IPv6 address; any other address unchanged.
[[nodiscard]] boost::asio::ip::address canonical_addr(const boost::asio::ip::address& addr);

// Exactly 64 lowercase hex digits as 32 bytes; anything else gives none.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text) noexcept;

// "windows", "macos" or "linux", ignoring ASCII case.
[[nodiscard]] bool is_desktop_platform(std::string_view platform) noexcept;

}  // namespace zorvane::peer
