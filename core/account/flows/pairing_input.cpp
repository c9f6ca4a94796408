// Reading what the user typed or pasted to join a pairing: a bare code or a pairing link. Kept
// apart from the run tasks so that the fuzzer can build it.
#include <algorithm>
#include <array>
#include <set>

#include <arpa/inet.h>

#include "base/expected_macros.hpp"
#include "core/account/flows/pairing.hpp"
#include "base/text.hpp"
#include "core/sync/server_url.hpp"
#include "crypto/pairing_code.hpp"
#include "proto/pair_link.hpp"

namespace zorvane::account {

namespace {

constexpr std::size_t kMaxPairingInput = 2048;
constexpr std::string_view kScheme = "zorvane://";

AccountError pairing_refusal(std::string_view reason) {
  return AccountError::invalid_input("pairing " + std::string(reason));
}

// Returns a view into the caller's buffer and copies nothing, so the result must not outlive it.
// Text made of blanks alone comes back empty.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Parameter names: non-empty, a-z 0-9 _ -, none repeated.
bool link_names_ok(std::string_view text) {
  // The fragment is cut off first, so a '?' or '&' after '#' does not count as part of the query.
  // Without a '#', find gives npos and substr keeps the whole text.
  const auto hash = text.find('#');
  const std::string_view head = text.substr(0, hash);
  const auto q = head.find('?');
  if (q == std::string_view::npos) return true;
  std::string_view rest = head.substr(q + 1);
  std::set<std::string_view> seen;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // A piece without '=' is all name. In "a=1&b" the names are a and b; "a=1&" leaves an empty
    // last piece, which is refused.
    const std::string_view name = piece.substr(0, piece.find('='));
    if (name.empty()) return false;
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    }
    if (!seen.insert(name).second) return false;
    if (amp == std::string_view::npos) return true;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

tl::expected<PairingInput, AccountError> parse_pairing_input(std::string_view raw) {
  // The size is checked before trimming, so blanks around the input count towards the limit.
  if (raw.size() > kMaxPairingInput) return tl::unexpected(pairing_refusal("input too long"));
  const std::string_view text = trim(raw);
  PairingInput out;
  if (base::istarts_with_ascii(text, kScheme)) {
    out.kind = PairingInputKind::Link;
    if (!link_names_ok(text)) return tl::unexpected(pairing_refusal("link"));
    auto link = proto::PairLink::parse(text);
    if (!link) return tl::unexpected(pairing_refusal("link"));
    // The link's code is turned back into text and put through the parser that a typed code uses,
    // so both routes apply the same rules.
    auto code = crypto::parse_pairing_code(proto::pairing_code_str(link->code));
    if (!code) return tl::unexpected(pairing_refusal("link"));
    out.code = std::move(*code);
    if (link->server) {
      ZV_ASSIGN_OR_RETURN(auto url, sync::normalize_server_url(*link->server),
          AccountError::invalid_server_url(std::move(error)));
      // A pinned certificate can only be checked over TLS, so a fingerprint beside an http address
      // refuses the whole link.
      if (link->fingerprint && url.rfind("https://", 0) != 0) return tl::unexpected(pairing_refusal("link"));
      out.server = PairingServer{std::move(url), link->fingerprint};
    }
    return out;
  }
  auto code = crypto::parse_pairing_code(text);
  if (!code) return tl::unexpected(pairing_refusal("code"));
  out.code = std::move(*code);
  return out;
}

bool is_loopback_server_url(std::string_view url) {
  auto parsed = sync::validate_server_url(url);
  if (!parsed) return false;
  std::string host = base::to_ascii_lower(parsed->host);
  // inet_pton does not take the brackets that a URL puts round an IPv6 host: "[::1]" becomes
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "localhost.") return true;
  std::array<unsigned char, 16> v6{};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == kLoopback) return true;
    const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                        v6[10] == 0xff && v6[11] == 0xff;
    return mapped && v6[12] == 127;
  }
  return false;
}

}  // namespace zorvane::account
