/*
 * Stateless address classification and strict text parsing, with no I/O. Both address functions
 * look through an IPv4-mapped IPv6 address to the IPv4 address inside it, so a peer is judged and
 * named alike in either form. The parsers take text as it is, with no trimming.
 */
#include "core/peer/conn/addresses.hpp"

#include "base/text.hpp"

namespace zorvane::peer {

namespace {

bool private_v4(const boost::asio::ip::address_v4& a) noexcept {
  const auto b = a.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
         (b[0] == 192 && b[1] == 168);
}

}  // namespace

bool is_private_addr(const boost::asio::ip::address& addr) noexcept {
  if (addr.is_v4()) return private_v4(addr.to_v4());
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return private_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  // The first two bytes as one 16-bit group. For febf::1 it is 0xfebf, and 0xfebf & 0xffc0 gives
  // 0xfe80, a match; fec0::1 stays 0xfec0 and does not match.
  const unsigned g = (unsigned{b[0]} << 8) | b[1];
  return (g & 0xfe00u) == 0xfc00u || (g & 0xffc0u) == 0xfe80u;
}

boost::asio::ip::address canonical_addr(const boost::asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text) noexcept {
  if (text.size() != 64) return std::nullopt;
  // -1 marks any other character, uppercase A to F included, so each 32-byte value has just one
  // accepted spelling.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

bool is_desktop_platform(std::string_view platform) noexcept {
  return base::iequals_ascii(platform, "windows") || base::iequals_ascii(platform, "macos") ||
         base::iequals_ascii(platform, "linux");
}

}  // namespace zorvane::peer
