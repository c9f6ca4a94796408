// UTF-8 primitives shared by every layer. Text from outside (clipboard, peers, server, files) is
// never trusted to be well formed: decode with these, then keep only valid UTF-8 in the system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::base {

// Decodes the scalar value at `pos` and advances `pos` past it. Returns none on invalid UTF-8
// (overlong forms, surrogates, values above U+10FFFF, truncated sequences); `pos` is then unchanged.
[[nodiscard]] std::optional<char32_t> next_utf8_multibyte(std::string_view text, std::size_t& pos) noexcept;
[[nodiscard]] inline std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos) noexcept {
  // ASCII inline: most text is ASCII and every scan of a text goes through here.
  if (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) return static_cast<char32_t>(text[pos++]);
  return next_utf8_multibyte(text, pos);
}

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Number of scalar values, or none when the text is not valid UTF-8.
[[nodiscard]] std::optional<std::size_t> utf8_scalar_count(std::string_view text) noexcept;

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a scalar value (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space_beyond_ascii(char32_t c) noexcept;
[[nodiscard]] inline bool is_unicode_white_space(char32_t c) noexcept {
  // ASCII's White_Space characters are TAB to CR and the space.
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return is_unicode_white_space_beyond_ascii(c);
}

}  // namespace zorvane::base
