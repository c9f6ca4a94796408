#include "platform/unicode.hpp"

#include "base/utf8.hpp"

namespace zorvane::platform {
namespace {

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Shared walk of the two decoders; returns false at the first unpaired surrogate when `strict`,
// otherwise writes U+FFFD for it.
bool decode_utf16(std::span<const char16_t> units, bool strict, std::string& out) {
  out.reserve(out.size() + units.size());
  std::size_t i = 0;
  while (i < units.size()) {
    // Runs of ASCII, most clipboard text, are copied without a call per character.
    std::size_t end = i;
    while (end < units.size() && units[end] < 0x80) ++end;
    if (end > i) {
      const std::size_t at = out.size();
      out.resize(at + (end - i));
      for (std::size_t k = i; k < end; ++k) out[at + (k - i)] = static_cast<char>(units[k]);
      i = end;
      continue;
    }
    const char16_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      base::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                 (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      i += 2;
      continue;
    }
    if (is_high_surrogate(u) || is_low_surrogate(u)) {
      if (strict) return false;
      base::append_utf8(out, 0xFFFD);
    } else {
      base::append_utf8(out, u);
    }
    ++i;
  }
  return true;
}

}  // namespace

std::string utf16_to_utf8_lossy(std::span<const char16_t> units) {
  std::string out;
  (void)decode_utf16(units, false, out);  // never fails when lossy: bad units become U+FFFD
  return out;
}

std::optional<std::string> utf16_to_utf8(std::span<const char16_t> units) {
  std::string out;
  if (!decode_utf16(units, true, out)) return std::nullopt;
  return out;
}

bool append_utf16(std::string_view utf8, std::u16string& out) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto c = base::next_utf8(utf8, pos);
    if (!c) return false;
    if (*c < 0x10000) {
      out.push_back(static_cast<char16_t>(*c));
    } else {
      const char32_t v = *c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return true;
}

std::u16string utf16le_units(std::span<const std::uint8_t> bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return units;
}

std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  out.reserve(units.size() * 2);
  for (const char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace zorvane::platform
