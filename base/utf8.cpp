/*
 * Decodes, checks, counts, repairs and encodes UTF-8, keeping no state between calls. The scans
 * walk a byte position through the text with next_utf8, whose inline ASCII step falls through to
 * the multibyte decoder here. That decoder moves the position only on success, so validation and
 * counting can stop at the first failure, while the lossy conversion works out for itself how far
 * to skip. White space beyond ASCII is ICU's answer.
 */
#include "base/utf8.hpp"

#include <cstdint>

#include <unicode/uchar.h>

namespace zorvane::base {

std::optional<char32_t> next_utf8_multibyte(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t n = text.size();
  if (pos >= n) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong two-byte forms, and F5 and above would pass U+10FFFF, so
  // none of them counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The subtraction cannot wrap, because pos < n was checked above.
  if (n - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    c = (c << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach. F4 90 80 80 gives 0x110000 and fails the upper bound.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += len;
  return c;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Fast path over ASCII runs.
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next_utf8(text, pos)) return false;
  }
  return true;
}

std::optional<std::size_t> utf8_scalar_count(std::string_view text) noexcept {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    if (!next_utf8(text, pos)) return std::nullopt;
    ++count;
  }
  return count;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (auto c = next_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
      continue;
    }
    // Skip one maximal invalid subsequence: the lead byte plus the continuation bytes that could
    // still have belonged to it.
    const auto b0 = static_cast<std::uint8_t>(bytes[pos]);
    // A byte that cannot lead a sequence gets length 1 and is replaced alone.
    std::size_t len = (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : 1;
    std::size_t i = 1;
    for (; i < len && pos + i < bytes.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(bytes[pos + i]);
      if ((b & 0xC0) != 0x80) break;
      // The second byte's range limits for E0, ED, F0 and F4 leads.
      if (i == 1 && ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
                     (b0 == 0xF4 && b > 0x8F)))
        break;
    }
    // `i` is at least 1, so the loop moves on whatever the byte was.
    pos += i;
    out.append("\xEF\xBF\xBD");
  }
  return out;
}

bool is_unicode_white_space_beyond_ascii(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

}  // namespace zorvane::base
