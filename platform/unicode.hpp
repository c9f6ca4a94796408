// UTF-8 / UTF-16 conversions and white-space trimming for clipboard data, which arrives in either
// encoding and is never trusted to be well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvane::platform {

// Decodes the scalar value at `pos` and advances `pos` past it; none on invalid UTF-8 (overlong
// forms, surrogates, values above U+10FFFF, truncated sequences), `pos` then unchanged.
[[nodiscard]] std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Bytes as UTF-8, every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// UTF-16 units to UTF-8; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(std::span<const char16_t> units);
// UTF-16 units to UTF-8; none when a surrogate is unpaired.
[[nodiscard]] std::optional<std::string> utf16_to_utf8(std::span<const char16_t> units);

// Appends the UTF-16 units of valid UTF-8 text; false (with `out` partly written) on invalid UTF-8.
[[nodiscard]] bool append_utf16(std::string_view utf8, std::u16string& out);

// Little-endian UTF-16 units of a byte block; a trailing odd byte is ignored.
[[nodiscard]] std::u16string utf16le_units(std::span<const std::uint8_t> bytes);

// The Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Removes leading and trailing Unicode white space. Invalid sequences count as non-space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace zorvane::platform
