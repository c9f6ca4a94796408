/*
 * Turns text and bytes received during pairing into checked values and predicts whether a delivery
 * stays within its limit. parse_peer_pairing_input tries its text as a link first and as a bare
 * code second; only a link can yield a direct address, which read_socket_address and read_port
 * take apart. For the size check, delivery_fits measures the roster chain, delivery_estimate adds
 * up the parts and delivery_estimate_fits compares the sum with the limit. Nothing here keeps
 * state between calls, and input that does not pass comes back as none, false or a placeholder
 * text.
 */
#include "core/peer/pairing_input.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/peer/roster_chain.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "proto/pair_link.hpp"

namespace zorvane::peer {
namespace {

namespace ip = boost::asio::ip;

// Doubles as the mark for "unknown or too large": sat_add keeps it once reached, so one unknown
// part makes the whole estimate unlimited.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Compares with the room left, because the unsigned sum itself would wrap to a small number and
// look as if it fitted.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kUnlimited - b ? kUnlimited : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return (a != 0 && b > kUnlimited / a) ? kUnlimited : a * b;
}

std::optional<std::uint16_t> read_port(std::string_view text) noexcept {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  // from_chars takes no sign or white space for an unsigned value, and the end check refuses
  // trailing text: "80/p" stops at the slash.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port"; a scope id must be a number.
std::optional<ip::tcp::endpoint> read_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    if (const auto pct = host.find('%'); pct != std::string::npos) {
      // Only digits may follow "%": "[fe80::1%3]:80" goes on, while an interface name such as
      // "%eth0" is refused.
      const std::string_view scope = std::string_view(host).substr(pct + 1);
      if (scope.empty() || !std::all_of(scope.begin(), scope.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
    }
    const auto addr = ip::make_address_v6(host, ec);
    const auto port = read_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return ip::tcp::endpoint(addr, *port);
  }
  // Splits at the last colon, so a bare "fd00::5:7001" gives the host "fd00::5", which then fails
  // as an IPv4 address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addr = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = read_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return ip::tcp::endpoint(addr, *port);
}

bool is_utf8_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<PeerPairingInput> parse_peer_pairing_input(std::string_view input) {
  auto link = proto::PairLink::parse(input);
  if (!link) {
    auto code = proto::check_pairing_code(input);
    if (!code) return std::nullopt;
    return PeerPairingInput{std::move(*code), std::nullopt};
  }
  PeerPairingInput out{std::move(link->code), std::nullopt};
  if (link->server && link->fingerprint) {
    std::string_view server = *link->server;
    if (server.size() >= 8 && (server.size() == 8 || !is_utf8_continuation(server[8]))) {
      server.remove_prefix(8);
      while (!server.empty() && server.back() == '/') server.remove_suffix(1);
      // An address that does not parse, such as a host name, only leaves direct empty; the code is
      // still returned.
      if (auto address = read_socket_address(server)) out.direct = DirectTarget{*address, *link->fingerprint};
    }
  }
  return out;
}

std::optional<PairSessionBytes> parse_session_hex(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  PairSessionBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string session_hex(const PairSessionBytes& session) { return base::hex_encode(session); }

bool check_join_commit(std::span<const std::uint8_t> cert, const std::array<std::uint8_t, 32>& claimed,
                       const std::array<std::uint8_t, 32>& link_peer) {
  return base::sha256({cert}) == claimed && link_peer == claimed;
}

std::uint64_t delivery_estimate(std::optional<std::uint64_t> versions_json, std::uint64_t newest_signed,
                                std::uint64_t name_len, std::uint64_t cert_len, std::uint64_t platform_len) noexcept {
  // Base64 length with padding: 6 bytes give 8 / 3 = 2 groups, so 8 characters; 7 bytes give 3
  // groups, so 12.
  const std::uint64_t cert_b64 = sat_mul(4, sat_add(cert_len, 2) / 3);
  const std::uint64_t member = sat_add(sat_mul(2, sat_add(sat_add(name_len, cert_b64), platform_len)), 256);
  std::uint64_t estimate = versions_json.value_or(kUnlimited);
  for (const std::uint64_t part : {newest_signed, member, std::uint64_t{256}, std::uint64_t{1}, std::uint64_t{110}}) {
    estimate = sat_add(estimate, part);
  }
  return estimate;
}

bool delivery_estimate_fits(std::uint64_t estimate) noexcept {
  return estimate != kUnlimited && estimate <= kMaxSealedDeliveryBytes;
}

bool delivery_fits(const RosterChain& roster, std::span<const std::uint8_t> cert, std::string_view name,
                   std::string_view platform) {
  const auto versions = roster.signed_versions();
  std::optional<std::uint64_t> json_len;
  // A list that cannot be written leaves json_len empty, which counts as unlimited and so never
  // fits.
  if (auto text = json::to_json(versions)) json_len = text->size();
  const std::uint64_t newest = versions.empty() ? 0 : signed_size(versions.back());
  return delivery_estimate_fits(delivery_estimate(json_len, newest, name.size(), cert.size(), platform.size()));
}

std::string clean_device_name(std::string_view name) {
  // Invisible characters go first, so that spaces behind them reach the trimming; cut points into
  // visible, which must live until the copy is returned.
  const std::string visible = base::strip_invisible_chars(name);
  const std::string_view cut = base::utf8_prefix_within(base::trim_white_space(visible), kMaxDeviceNameBytes);
  if (cut.empty()) return "?";
  return std::string(cut);
}

std::string clean_platform(std::string_view platform) {
  const std::string out = base::to_ascii_lower(base::keep_token_chars(platform, kMaxPlatformChars));
  if (out.empty()) return "unknown";
  return out;
}

}  // namespace zorvane::peer
