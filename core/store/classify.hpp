#pragma once
// Categories of history items and the built-in list of applications whose copies are never
// recorded. Every function here is pure; the platform code is written once at start-up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace zorvane::store {

// The `kind` column of items.
enum class ItemKindCode : std::uint8_t { Text = 1, Image = 2, Files = 3 };
// The stored value of a kind, for comparing with a `kind` column read as an integer (stored values
// outside the enumeration stay what they are).
[[nodiscard]] constexpr std::int64_t db_kind(ItemKindCode k) { return static_cast<std::int64_t>(k); }
[[nodiscard]] constexpr bool is_kind(std::int64_t stored, ItemKindCode k) { return stored == db_kind(k); }

// The `category` column of items; what the panel filters on.
enum class CategoryCode : std::uint8_t { Text = 1, Link = 2, Code = 3, Image = 4, Files = 5 };

// Platform indexes as `Store::set_platform` takes them.
inline constexpr std::uint8_t kPlatformMacos = 0;
inline constexpr std::uint8_t kPlatformWindows = 1;
inline constexpr std::uint8_t kPlatformLinux = 2;

// The index of the platform this program was built for; start-up gives it to the store
// (`Store::set_platform`).
[[nodiscard]] constexpr std::uint8_t build_platform_index() {
#if defined(_WIN32)
  return kPlatformWindows;
#elif defined(__APPLE__)
  return kPlatformMacos;
#else
  return kPlatformLinux;
#endif
}

// Kind 1 is classified by content and source application; 2 is an image; anything else is files.
[[nodiscard]] CategoryCode classify_item(std::uint8_t kind, std::optional<std::string_view> text,
                                         std::optional<std::string_view> source_app);

// One http(s) link and nothing else, without whitespace anywhere.
[[nodiscard]] bool looks_like_link(std::string_view text);

// Editors and terminals, by identifier (trimmed, ASCII case ignored).
[[nodiscard]] bool is_code_app(std::string_view app);

// At least two non-empty lines dense enough in programming symbols.
[[nodiscard]] bool looks_like_code(std::string_view text);

// The one definition of "Unicode letter or digit" used by the text tests: a character with the
// Alphabetic property or of a numeric general category (Nd, Nl, No).
[[nodiscard]] bool is_unicode_letter_or_digit(char32_t c);

// The form in which application names of the blacklists are compared (one for every layer).
using base::normalize_app_name;

// The platform index of a store that has none yet: no built-in list applies.
inline constexpr std::uint8_t kPlatformUnset = 0xFF;

// A platform's built-in list of password managers (empty for an index above 2). Each store keeps
// the index of the platform it runs on (`Store::set_platform`).
[[nodiscard]] std::span<const std::string_view> default_blacklist(std::uint8_t platform_index);
[[nodiscard]] std::vector<std::string> default_blacklist_strings(std::uint8_t platform_index);

// Whether the application is on the platform's built-in list (trimmed, Unicode lower case on both
// sides).
[[nodiscard]] bool is_default_blacklisted(std::uint8_t platform_index, std::optional<std::string_view> app);

// Whether the application, trimmed and lower-cased, equals some entry of `apps` treated the same
// way; an absent application is never in a list.
[[nodiscard]] bool app_in_list(std::span<const std::string> apps, std::optional<std::string_view> app);

}  // namespace zorvane::store
