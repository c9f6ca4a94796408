#include "proto/pair_link.hpp"

#include "base/encoding.hpp"
#include "base/expected_macros.hpp"
#include "base/text.hpp"
#include "proto/text.hpp"

namespace zorvane::proto {
namespace {

constexpr std::string_view kPrefix = "zorvane://pair";

// Trims Unicode white space from both ends; bytes that are not UTF-8 count as text.
std::string_view trim_white(std::string_view text) noexcept {
  std::size_t start = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = base::next_utf8(text, pos);
    if (!c) pos = at + 1;
    if (c && base::is_unicode_white_space(*c)) continue;
    if (start == text.size()) start = at;
    end = pos;
  }
  if (start == text.size()) return {};
  return text.substr(start, end - start);
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void percent_encode(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
}

}  // namespace

tl::expected<void, ProtoError> check_pair_server_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxServerUrlBytes) {
    return tl::unexpected(ProtoError::invalid("server url length"));
  }
  std::size_t pos = 0;
  while (pos < url.size()) {
    const auto c = base::next_utf8(url, pos);
    if (!c || base::is_unicode_white_space(*c) || is_control_char(*c) || *c == U'#') {
      return tl::unexpected(ProtoError::invalid("server url characters"));
    }
  }
  std::size_t host = 0;
  if (base::istarts_with_ascii(url, "https://")) {
    host = 8;
  } else if (base::istarts_with_ascii(url, "http://")) {
    host = 7;
  } else {
    return tl::unexpected(ProtoError::invalid("server url scheme"));
  }
  if (url.size() <= host || url[host] == '/') {
    return tl::unexpected(ProtoError::invalid("server url host"));
  }
  return {};
}

tl::expected<void, ProtoError> check_pair_fingerprint(std::optional<std::string_view> server) {
  if (!server) return tl::unexpected(ProtoError::invalid("pair link fingerprint without server"));
  if (!base::istarts_with_ascii(*server, "https://")) {
    return tl::unexpected(ProtoError::invalid("pair link fingerprint needs an https server"));
  }
  return {};
}

tl::expected<std::string, ProtoError> percent_decode_pair_param(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    const int hi = i + 1 < value.size() ? hex_value(value[i + 1]) : -1;
    const int lo = i + 2 < value.size() ? hex_value(value[i + 2]) : -1;
    if (hi < 0 || lo < 0) return tl::unexpected(ProtoError::invalid("pair link percent-encoding"));
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  if (!base::is_valid_utf8(out)) return tl::unexpected(ProtoError::invalid("pair link percent-encoding"));
  return out;
}

tl::expected<PairLink, ProtoError> PairLink::parse(std::string_view text) {
  text = trim_white(text);
  if (!base::istarts_with_ascii(text, kPrefix)) return tl::unexpected(ProtoError::invalid("pair link"));
  const std::string_view rest = text.substr(kPrefix.size());
  const std::size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return tl::unexpected(ProtoError::invalid("pair link code"));
  const std::string_view between = rest.substr(0, hash);
  const std::string_view code_part = rest.substr(hash + 1);
  if (!between.empty() && between[0] != '?') {
    return tl::unexpected(ProtoError::invalid("pair link"));
  }
  std::string_view query = between.empty() ? between : between.substr(1);

  std::optional<std::string_view> v;
  std::optional<std::string_view> server;
  std::optional<std::string_view> fp;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      std::optional<std::string_view>* slot = name == "v"        ? &v
                                              : name == "server" ? &server
                                              : name == "fp"     ? &fp
                                                                 : nullptr;
      if (slot != nullptr) {
        if (slot->has_value()) {
          return tl::unexpected(ProtoError::invalid("pair link repeated parameter"));
        }
        *slot = value;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }

  if (!v || *v != "1") return tl::unexpected(ProtoError::invalid("pair link version"));

  PairLink link;
  if (server) {
    ZV_ASSIGN_OR_RETURN(auto decoded, percent_decode_pair_param(*server));
    ZV_TRY(check_pair_server_url(decoded));
    link.server = std::move(decoded);
  }
  if (fp) {
    ZV_TRY(check_pair_fingerprint(link.server));
    auto bytes = base::base64url_decode(*fp);
    if (!bytes) return tl::unexpected(ProtoError::invalid_base64());
    if (bytes->size() != 32) return tl::unexpected(ProtoError::invalid_length(32, bytes->size()));
    Fingerprint f{};
    std::copy(bytes->begin(), bytes->end(), f.begin());
    link.fingerprint = f;
  }
  auto code = check_pairing_code(code_part);
  if (!code) return tl::unexpected(code.error());
  link.code = std::move(*code);
  return link;
}

tl::expected<std::string, ProtoError> PairLink::format(
    std::string_view code, std::optional<std::string_view> server,
    const std::optional<Fingerprint>& fingerprint) {
  ZV_ASSIGN_OR_RETURN(auto normalized, check_pairing_code(code));
  std::string out(kPrefix);
  out += "?v=1";
  if (server) {
    ZV_TRY(check_pair_server_url(*server));
    out += "&server=";
    percent_encode(out, *server);
  }
  if (fingerprint) {
    ZV_TRY(check_pair_fingerprint(server));
    out += "&fp=";
    out += base::base64url_encode(*fingerprint);
  }
  out += '#';
  out += pairing_code_str(normalized);
  return out;
}

}  // namespace zorvane::proto
