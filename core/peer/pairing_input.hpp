// The small checks of pairing input: what the user typed into the enter-code field, the session id
// of a pair_hello or an advertisement, the revealed certificate against the claim, whether a
// delivery will fit, and the cleaning of names and platforms that other devices send us.
//
// Names and platforms from other devices end up in notifications and pages: they are cleaned here
// and always treated as plain text, never as markup. All functions are pure except delivery_fits,
// which reads the roster chain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "proto/pairing_code.hpp"

namespace zorvane::peer {

class RosterChain;

inline constexpr std::size_t kMaxDeviceNameBytes = 60;
inline constexpr std::size_t kMaxPlatformChars = 16;
// The largest sealed delivery the existing device sends or the new device opens.
inline constexpr std::uint64_t kMaxSealedDeliveryBytes = 524288;

using PairSessionBytes = std::array<std::uint8_t, 16>;

struct DirectTarget {
  boost::asio::ip::tcp::endpoint address;
  std::array<std::uint8_t, 32> fingerprint{};
};

struct PeerPairingInput {
  proto::PairingCode code;
  std::optional<DirectTarget> direct;
};

// A pairing link or a bare code. A link with both an https server and a fingerprint names the
// device to dial directly when its server reads as "IP:port" ("[v6]:port" for IPv6) after the
// scheme, trailing "/" removed. None for anything else.
[[nodiscard]] std::optional<PeerPairingInput> parse_peer_pairing_input(std::string_view input);

// Exactly 32 hex digits (either case) as 16 bytes.
[[nodiscard]] std::optional<PairSessionBytes> parse_session_hex(std::string_view text) noexcept;
// 32 lowercase hex digits.
[[nodiscard]] std::string session_hex(const PairSessionBytes& session);

// The revealed certificate is the claimed device's, and that device is the TLS peer of the link.
[[nodiscard]] bool check_join_commit(std::span<const std::uint8_t> cert, const std::array<std::uint8_t, 32>& claimed,
                                     const std::array<std::uint8_t, 32>& link_peer);

// The estimated size of a delivery: J (the JSON list of all signed versions, none when it cannot be
// written), S (the newest version's signed size) and the new member's record, saturating at the
// largest value (unlimited).
[[nodiscard]] std::uint64_t delivery_estimate(std::optional<std::uint64_t> versions_json, std::uint64_t newest_signed,
                                              std::uint64_t name_len, std::uint64_t cert_len,
                                              std::uint64_t platform_len) noexcept;
[[nodiscard]] bool delivery_estimate_fits(std::uint64_t estimate) noexcept;
// Whether the delivery for this new member will stay within kMaxSealedDeliveryBytes.
[[nodiscard]] bool delivery_fits(const RosterChain& roster, std::span<const std::uint8_t> cert,
                                 std::string_view name, std::string_view platform);

// Control and invisible characters removed, white space trimmed, at most 60 bytes of whole
// characters; "?" when nothing is left.
[[nodiscard]] std::string clean_device_name(std::string_view name);
// The first 16 ASCII letters, digits, "_" or "-", lower-cased; "unknown" when none.
[[nodiscard]] std::string clean_platform(std::string_view platform);

}  // namespace zorvane::peer
