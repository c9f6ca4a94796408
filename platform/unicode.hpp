// UTF-16 for clipboard data: the clipboard's text and file-list formats carry UTF-16LE units,
// never trusted to be well formed. (UTF-8 itself: base/utf8.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::platform {

// UTF-16 units to UTF-8; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(std::span<const char16_t> units);
// UTF-16 units to UTF-8; none when a surrogate is unpaired.
[[nodiscard]] std::optional<std::string> utf16_to_utf8(std::span<const char16_t> units);

// Appends the UTF-16 units of valid UTF-8 text; false (with `out` partly written) on invalid UTF-8.
[[nodiscard]] bool append_utf16(std::string_view utf8, std::u16string& out);

// Little-endian UTF-16 units of a byte block; a trailing odd byte is ignored.
[[nodiscard]] std::u16string utf16le_units(std::span<const std::uint8_t> bytes);

// The little-endian bytes of the units.
[[nodiscard]] std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units);

}  // namespace zorvane::platform
