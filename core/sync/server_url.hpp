// The rules for a sync server's address: what a typed, linked or stored server URL must be, how it
// is normalised, and the small texts formed from it (API paths, the stream URL).
//
// Parsing follows the WHATWG URL Standard for the two special schemes it accepts (http, https):
// scheme and ASCII host names lower-cased, international names turned into their ASCII form
// (UTS #46 through libidn2), numeric hosts read as IPv4 in every number form and written in dotted
// decimal, IPv6 written in its canonical compressed form, the default port dropped, an empty path
// made "/", "\" read as "/", dot segments resolved and path bytes percent-encoded.
//
// Every function is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zorvane::sync {

// A server URL that passed validate_server_url.
struct ServerUrl {
  enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

  std::string scheme;  // "http" or "https"
  HostKind host_kind = HostKind::Domain;
  // Serialised host: a lower-case ASCII name, dotted decimal, or "[...]" for IPv6.
  std::string host;
  std::uint32_t ipv4 = 0;                   // Ipv4 only
  std::array<std::uint16_t, 8> ipv6{};      // Ipv6 only
  std::optional<std::uint16_t> port;        // absent for none or the scheme's default
  std::string path = "/";                   // percent-encoded, always begins with "/"

  // The parser's serialisation: scheme "://" host [":" port] path. May end in "/".
  [[nodiscard]] std::string text() const;
  // host [":" port], as the Host header carries it.
  [[nodiscard]] std::string authority() const;
  // The port to connect to: the given one or the scheme's default.
  [[nodiscard]] std::uint16_t effective_port() const noexcept;

  friend bool operator==(const ServerUrl&, const ServerUrl&) = default;
};

// Failure texts, first check first.
inline constexpr std::string_view kUrlNeedsHttps = "server URL must start with https://";
inline constexpr std::string_view kUrlNoHost = "server URL has no host";
inline constexpr std::string_view kUrlUserInfo = "server URL must not contain user info";
inline constexpr std::string_view kUrlInvalid = "invalid server URL";
inline constexpr std::string_view kUrlQueryOrFragment = "server URL must not contain a query or fragment";
inline constexpr std::string_view kUrlPlainHttp =
    "plain http:// is only allowed for localhost, private/link-local addresses and *.local hosts; use https://";
inline constexpr std::string_view kFingerprintNeedsHttps = "a LAN host fingerprint needs an https:// server";

// Checks in a fixed order; the first that fails decides the text (one of the constants above).
// No length limit of its own.
[[nodiscard]] tl::expected<ServerUrl, std::string> validate_server_url(std::string_view text);

// validate_server_url's URL text without its trailing "/" characters.
[[nodiscard]] tl::expected<std::string, std::string> normalize_server_url(std::string_view text);

// localhost, *.local, the private, shared, loopback and link-local IPv4 ranges, ::1, fc00::/7,
// fe80::/10 and IPv4-mapped addresses judged by their IPv4 part.
[[nodiscard]] bool is_plain_http_host(const ServerUrl& url) noexcept;

// A view of the text without its trailing "/" characters.
[[nodiscard]] std::string_view trim_trailing_slashes(std::string_view text) noexcept;

// "https://" becomes "wss://" and "http://" "ws://" (exact, lower case), trailing "/" removed,
// "/v0/stream" appended.
[[nodiscard]] std::string ws_stream_url(std::string_view base_url);

// The actions of a pair session, in their fixed order.
enum class PairSessionAction : std::uint8_t { Takeover, Claim, Answer, Reveal, Approve, Deliver, Enroll };
[[nodiscard]] std::string_view pair_session_action_wire(PairSessionAction a) noexcept;

// API paths. Arguments are inserted as given; the request's path setter percent-encodes what a
// path may not hold. Callers put only checked ids here (see endpoints.hpp).
[[nodiscard]] std::string pair_session_path(std::string_view id);
[[nodiscard]] std::string pair_session_action_path(std::string_view id, PairSessionAction action);
[[nodiscard]] std::string blob_path(std::string_view id);
[[nodiscard]] std::string device_path(std::string_view id);

// Unpadded base64url of 16 bytes: always 22 characters.
[[nodiscard]] std::string encode_base64_16(const std::array<std::uint8_t, 16>& bytes);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~), so that the text
// stays one path segment.
[[nodiscard]] std::string percent_encode_segment(std::string_view segment);

}  // namespace zorvane::sync
