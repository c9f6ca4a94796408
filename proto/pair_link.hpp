// The pairing link: a URL-like text carrying the pairing code, the sync server's address and, for
// a LAN host, its certificate fingerprint:
//
//   zorvane://pair?v=1[&server=<percent-encoded url>][&fp=<base64url>]#<code>
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/error.hpp"
#include "proto/pairing_code.hpp"

namespace zorvane::proto {

inline constexpr std::size_t kMaxServerUrlBytes = 2048;

using Fingerprint = std::array<std::uint8_t, 32>;

// 1 to 2048 bytes; no white space, control character or "#"; an http:// or https:// scheme (any
// case) followed by a host character other than "/".
[[nodiscard]] tl::expected<void, ProtoError> check_pair_server_url(std::string_view url);

// A fingerprint needs a server, and that server must be https.
[[nodiscard]] tl::expected<void, ProtoError> check_pair_fingerprint(
    std::optional<std::string_view> server);

// "%" and two hex digits give one byte; "+" stays "+"; the result must be UTF-8.
[[nodiscard]] tl::expected<std::string, ProtoError> percent_decode_pair_param(
    std::string_view value);

struct PairLink {
  PairingCode code;
  std::optional<std::string> server;
  std::optional<Fingerprint> fingerprint;

  [[nodiscard]] static tl::expected<PairLink, ProtoError> parse(std::string_view text);
  [[nodiscard]] static tl::expected<std::string, ProtoError> format(
      std::string_view code, std::optional<std::string_view> server,
      const std::optional<Fingerprint>& fingerprint);
};

}  // namespace zorvane::proto
