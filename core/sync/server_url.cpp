/*
 * Turns server text from outside into a checked ServerUrl and forms the request texts built on it.
 * validate_server_url trims the input, cuts out scheme and authority, and runs its early checks
 * before any parsing. It then sends the host to the IPv6, IPv4 or domain helpers and the remainder
 * to parse_path. The plain-HTTP rule runs last because it reads the host kind and numeric address
 * that parsing fills in. normalize_server_url wraps the same path for callers that want only text.
 * The helpers share no state and pass views of the input around; the finished ServerUrl owns its
 * strings.
 */
#include "core/sync/server_url.hpp"

#include <idn2.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace zorvane::sync {
namespace {

using tl::unexpected;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Returns a view into t, so the caller's buffer must outlive the result. One pass is not enough,
// because removing a mark can expose white space and the reverse: mark, space, mark, "https" needs
// a second round to lose the space and the inner mark.
std::string_view trim_space_and_bom(std::string_view t) {
  for (;;) {
    const std::size_t before = t.size();
    t = base::trim_white_space(t);
    while (t.starts_with(kBom)) t.remove_prefix(kBom.size());
    while (t.ends_with(kBom)) t.remove_suffix(kBom.size());
    // Every other round has shortened the view, so the loop must end.
    if (t.size() == before) return t;
  }
}


int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits is
// copied as it stands; in a host, domain_to_ascii then rejects it.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the view: for "%4" at index 0, i + 2 equals the size and the "%"
    // is kept.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]);
      const int l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// ---- IPv4, as the URL Standard reads it -------------------------------------------------------

// One part: "0x" hex, a leading "0" octal, else decimal. None on a bad digit.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only the prefix "0x" was there, which counts as zero. parse_ipv4 refuses empty parts before it
  // calls this.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = hex_value(c);
    // hex_value accepts letters whatever the radix, so the comparison with radix is what rejects
    // "08" as octal and "1a" as decimal.
    if (d < 0 || d >= radix) return std::nullopt;
    // The clamp below bounds v at 2^32, so this step stays near 2^36 at most and cannot overflow
    // 64 bits, however many digits follow.
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturate: any such value is out of range
  }
  return v;
}

// Always returns at least one part, which lets callers use back() unchecked. Empty parts are kept:
// "a..b" gives "a", "", "b", and a final dot gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides from the last label alone, ignoring one final dot, whether the host must be IPv4. A yes
// is binding: "foo.1" then fails in parse_ipv4 and makes the URL invalid instead of being taken as
// a domain.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

// Takes one to four parts. Each part but the last is one byte, and the last fills all the bytes
// that remain.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    if (p.empty()) return std::nullopt;
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  // With n parts the last one covers 5 - n bytes. For "0x7f.1" n is 2, so the limit is 1 << 24 and
  // the sum is 1 + (127 << 24), which is 127.0.0.1. A single part needs the limit 1 << 32, hence
  // the 64-bit type.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string ipv4_text(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

// ---- IPv6 ------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view inner) {
  // inet_pton accepts the same forms as the URL Standard's IPv6 parser (hex groups, one "::",
  // a trailing dotted IPv4), and nothing else.
  if (inner.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string z(inner);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, z.c_str(), buf) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> g{};
  // The buffer is in network byte order, so the first byte of each pair is the high one: 0x20,
  // 0x01 becomes 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(buf[2 * i] << 8 | buf[2 * i + 1]);
  return g;
}

// best_len starts at 1, so a lone zero group is written as "0". Without a longer run best stays -1
// and matches no index below.
std::string ipv6_text(const std::array<std::uint16_t, 8>& g) {
  // The longest run of two or more zero groups (the first of equal runs) is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && g[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A group before the run has already written its own ":", so one more completes the "::". A
      // run at index 0 has nothing before it and writes both. 2001:db8:0:0:0:0:0:1 builds up as
      // "2001:", "db8:", ":", "1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string part;
    std::uint16_t v = g[i];
    // The body runs at least once so that a zero group yields "0". Digits come out lowest first
    // and are therefore inserted at the front.
    do {
      part.insert(part.begin(), kHex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += part;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// ---- Domains ---------------------------------------------------------------------------------

bool is_forbidden_domain_byte(unsigned char c) noexcept {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {
    // UTS #46 maps ASCII only by lower-casing it (hyphen and STD3 rules are off for URLs).
    out = base::to_ascii_lower(domain);
  } else {
    char* converted = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || converted == nullptr) {
      idn2_free(converted);
      return std::nullopt;
    }
    // Copies the text before the library's buffer is released; both ways out of this branch free
    // that buffer.
    out = converted;
    idn2_free(converted);
  }
  if (out.empty()) return std::nullopt;
  // Checks the converted name, not the typed one, so a "/" that came in as "%2F" is caught here.
  for (unsigned char c : out) {
    if (is_forbidden_domain_byte(c)) return std::nullopt;
  }
  return out;
}

// ---- Paths -----------------------------------------------------------------------------------

bool path_needs_encoding(unsigned char c) noexcept {
  // "%" is left out of this set on purpose of the parse: an escape already in the path, such as
  // "%20", passes through and is not encoded twice.
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_single_dot(std::string_view s) { return s == "." || base::iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || base::iequals_ascii(s, ".%2e") || base::iequals_ascii(s, "%2e.") || base::iequals_ascii(s, "%2e%2e");
}

// The URL Standard's path state for a special scheme, from the text after the authority.
std::string parse_path(std::string_view raw) {
  // Each entry is later written with a "/" before it, so an empty entry at the end yields a
  // trailing slash, and "//a" keeps its empty first segment.
  std::vector<std::string> segments;
  if (!raw.empty()) raw.remove_prefix(1);  // the "/" or "\" that ended the authority
  else return "/";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < raw.size() && raw[end] != '/' && raw[end] != '\\') ++end;
    const std::string_view seg = raw.substr(start, end - start);
    const bool last = end >= raw.size();
    if (is_double_dot(seg)) {
      // Going above the root is ignored: "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a directory, so the slash stays: "/a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      for (unsigned char c : seg) {
        if (path_needs_encoding(c)) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          enc += '%';
          enc += kHex[c >> 4];
          enc += kHex[c & 15];
        } else {
          enc += static_cast<char>(c);
        }
      }
      segments.push_back(std::move(enc));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

bool in_v4_range(std::uint32_t v, std::uint32_t net, int bits) noexcept {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == net;
}

// In order: 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12 and 192.168/16. is_plain_http_host uses
// it for IPv4 hosts and for the IPv4 part of mapped IPv6 ones.
bool plain_http_ipv4(std::uint32_t v) noexcept {
  return in_v4_range(v, 0x0A000000, 8) || in_v4_range(v, 0x64400000, 10) || in_v4_range(v, 0x7F000000, 8) ||
         in_v4_range(v, 0xA9FE0000, 16) || in_v4_range(v, 0xAC100000, 12) || in_v4_range(v, 0xC0A80000, 16);
}

}  // namespace

std::string ServerUrl::text() const {
  std::string out = scheme + "://" + host;
  // An IPv6 host already carries its brackets, so the port can follow directly.
  if (port) out += ":" + std::to_string(*port);
  out += path;
  return out;
}

std::string ServerUrl::authority() const {
  std::string out = host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::uint16_t ServerUrl::effective_port() const noexcept {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

tl::expected<ServerUrl, std::string> validate_server_url(std::string_view input) {
  std::string_view t = trim_space_and_bom(input);
  while (t.ends_with('/')) t.remove_suffix(1);

  const std::size_t sep = t.find("://");
  if (sep == std::string_view::npos) return unexpected(std::string(kUrlNeedsHttps));
  const std::string_view scheme_text = t.substr(0, sep);
  const bool https = base::iequals_ascii(scheme_text, "https");
  if (!https && !base::iequals_ascii(scheme_text, "http")) return unexpected(std::string(kUrlNeedsHttps));

  const std::string_view after = t.substr(sep + 3);
  // "?" and "#" end the authority too, so an "@" inside a query is not taken for user info.
  // Without any of the four characters the whole rest is the authority.
  const std::size_t auth_end = after.find_first_of("/?\\#");
  const std::string_view authority = after.substr(0, auth_end);
  if (authority.empty()) return unexpected(std::string(kUrlNoHost));
  if (authority.find('@') != std::string_view::npos) return unexpected(std::string(kUrlUserInfo));

  // Control bytes inside the text are refused, not stripped. A space passes here; it is rejected
  // later in a host and encoded in a path.
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7F) return unexpected(std::string(kUrlInvalid));
  }
  if (t.find_first_of("?#") != std::string_view::npos) return unexpected(std::string(kUrlQueryOrFragment));

  // The URL Standard's parse. No user info, query or fragment can be left at this point.
  ServerUrl url;
  url.scheme = https ? "https" : "http";
  const std::string invalid(kUrlInvalid);

  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  // Brackets come first because an IPv6 address holds colons that the port split below would cut
  // at.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(invalid);
    host_text = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return unexpected(invalid);
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    // Splits at the first colon, so in "a:b:1" the port text is "b:1" and fails the digit check.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host_text = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  // A special URL's host state refuses an empty host before a port: "https://:443" is a text the
  // parser fails, not a URL without a host.
  if (host_text.empty()) return unexpected(invalid);
  // A colon with nothing after it is accepted and leaves the port absent.
  if (has_port && !port_text.empty()) {
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return unexpected(invalid);
    std::uint32_t port = 0;
    for (char c : port_text) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps port small enough that the next multiplication cannot
      // wrap, however long the digits run.
      if (port > 65535) return unexpected(invalid);
    }
    if (port != (https ? 443u : 80u)) url.port = static_cast<std::uint16_t>(port);
  }

  if (host_text.front() == '[') {
    if (host_text.back() != ']') return unexpected(invalid);
    auto g = parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!g) return unexpected(invalid);
    url.host_kind = ServerUrl::HostKind::Ipv6;
    url.ipv6 = *g;
    url.host = ipv6_text(*g);
  } else {
    // Decoding and mapping come before the number test so that a disguised number is still read as
    // IPv4: "%3127.1" becomes "127.1" and then 127.0.0.1.
    auto ascii = domain_to_ascii(percent_decode(host_text));
    if (!ascii) return unexpected(invalid);
    if (ends_in_a_number(*ascii)) {
      auto v4 = parse_ipv4(*ascii);
      if (!v4) return unexpected(invalid);
      url.host_kind = ServerUrl::HostKind::Ipv4;
      url.ipv4 = *v4;
      url.host = ipv4_text(*v4);
    } else {
      url.host_kind = ServerUrl::HostKind::Domain;
      url.host = std::move(*ascii);
    }
  }
  // The slice keeps its leading separator, which parse_path removes; an empty view gives "/".
  url.path = parse_path(auth_end == std::string_view::npos ? std::string_view() : after.substr(auth_end));

  if (url.scheme == "http" && !is_plain_http_host(url)) return unexpected(std::string(kUrlPlainHttp));
  return url;
}

tl::expected<std::string, std::string> normalize_server_url(std::string_view text) {
  auto url = validate_server_url(text);
  if (!url) return unexpected(url.error());
  // Parsing can bring a final slash back, as for a bare host or a path ending in "/.", so the text
  // is trimmed again. The copy is made while the temporary that the view points into still lives.
  return std::string(trim_trailing_slashes(url->text()));
}

bool is_plain_http_host(const ServerUrl& url) noexcept {
  switch (url.host_kind) {
    case ServerUrl::HostKind::Domain: {
      std::string_view h = url.host;
      // One final dot is ignored for the comparison only; url.host keeps it.
      if (h.ends_with('.')) h.remove_suffix(1);
      if (h == "localhost") return true;
      if (!h.ends_with(".local")) return false;
      // Drops the 6 characters of ".local". The labels left must all be non-empty, so ".local" and
      // "a..local" are refused while "a.b.local" passes.
      const std::string_view labels = h.substr(0, h.size() - 6);
      if (labels.empty()) return false;
      for (auto label : split_dots(labels)) {
        if (label.empty()) return false;
      }
      return true;
    }
    case ServerUrl::HostKind::Ipv4:
      return plain_http_ipv4(url.ipv4);
    case ServerUrl::HostKind::Ipv6: {
      const auto& g = url.ipv6;
      const bool loopback = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 &&
                            g[6] == 0 && g[7] == 1;
      if (loopback) return true;
      // The mask keeps the top seven bits, so both fc.. and fd.. groups match; the next one keeps
      // ten and covers fe80 to febf.
      if ((g[0] & 0xFE00) == 0xFC00) return true;
      if ((g[0] & 0xFFC0) == 0xFE80) return true;
      const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
      // Rebuilds the IPv4 value from the last two groups: c0a8 and 0002 give 0xC0A80002,
      // 192.168.0.2.
      if (mapped) return plain_http_ipv4(static_cast<std::uint32_t>(g[6]) << 16 | g[7]);
      return false;
    }
  }
  return false;
}

std::string_view trim_trailing_slashes(std::string_view text) noexcept {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string ws_stream_url(std::string_view base) {
  std::string out;
  if (base.starts_with("https://")) {
    out = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    out = "ws://" + std::string(base.substr(7));
  } else {
    out = std::string(base);
  }
  // The trimmed view is a prefix of out, so its length is enough to shorten out in place and avoid
  // a doubled slash before the suffix.
  out.resize(trim_trailing_slashes(out).size());
  return out + "/v0/stream";
}

std::string_view pair_session_action_wire(PairSessionAction a) noexcept {
  // Indexed by the enum's value, so the words must stay in the order of PairSessionAction.
  static constexpr std::string_view kWords[] = {"takeover", "claim", "answer", "reveal", "approve", "deliver", "enroll"};
  const auto i = static_cast<std::size_t>(a);
  return i < std::size(kWords) ? kWords[i] : "takeover";
}

// "%" is encoded as well, so encoding twice changes the text: "%2F" becomes "%252F". Pass the raw
// id.
std::string percent_encode_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Unlike blob_path and device_path, this joins the id without encoding it.
std::string pair_session_path(std::string_view id) { return "/v0/pair/sessions/" + std::string(id); }
std::string pair_session_action_path(std::string_view id, PairSessionAction action) {
  return pair_session_path(id) + "/" + std::string(pair_session_action_wire(action));
}
std::string blob_path(std::string_view id) { return "/v0/blobs/" + percent_encode_segment(id); }
std::string device_path(std::string_view id) { return "/v0/devices/" + percent_encode_segment(id); }

std::string encode_base64_16(const std::array<std::uint8_t, 16>& bytes) { return base::base64url_encode(bytes); }

}  // namespace zorvane::sync
