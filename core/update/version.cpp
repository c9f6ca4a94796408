#include "core/update/version.hpp"

#include <charconv>
#include <vector>

namespace zorvane::update {
namespace {

constexpr std::size_t kMaxVersionText = 256;

bool is_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ident_char(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s) noexcept {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated, non-empty identifiers; numeric ones without leading zeros when `strict_numbers`.
bool valid_identifiers(std::string_view s, bool strict_numbers) noexcept {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
    }
    if (strict_numbers && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  auto ia = split_dots(a);
  auto ib = split_dots(b);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    bool na = is_digits(ia[i]);
    bool nb = is_digits(ib[i]);
    if (na && nb) {
      // Numeric identifiers have no leading zeros, so the longer one is larger.
      if (ia[i].size() != ib[i].size()) return ia[i].size() <=> ib[i].size();
      if (auto c = ia[i].compare(ib[i]); c != 0) return c <=> 0;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = ia[i].compare(ib[i]); c != 0) {
      return c <=> 0;
    }
  }
  return ia.size() <=> ib.size();
}

}  // namespace

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.size() > kMaxVersionText) return std::nullopt;
  Version v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    std::string_view pre = core.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    v.pre = std::string(pre);
    core = core.substr(0, dash);
  }
  auto parts = split_dots(core);
  if (parts.size() != 3) return std::nullopt;
  auto ma = parse_number(parts[0]);
  auto mi = parse_number(parts[1]);
  auto pa = parse_number(parts[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) noexcept {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

std::string_view channel_word(UpdateChannel c) noexcept {
  return c == UpdateChannel::Beta ? "beta" : "stable";
}

std::optional<UpdateChannel> parse_channel(std::string_view word) noexcept {
  if (word == "stable") return UpdateChannel::Stable;
  if (word == "beta") return UpdateChannel::Beta;
  return std::nullopt;
}

UpdateChannel effective_channel(const Version& running, std::optional<UpdateChannel> configured) noexcept {
  if (configured) return *configured;
  std::string_view pre = running.pre;
  return pre.substr(0, pre.find('.')) == "beta" ? UpdateChannel::Beta : UpdateChannel::Stable;
}

bool release_accepted(const Version& running, const Version& release, UpdateChannel channel) noexcept {
  if (compare(release, running) != std::strong_ordering::greater) return false;
  return channel == UpdateChannel::Beta || !release.is_prerelease();
}

}  // namespace zorvane::update
