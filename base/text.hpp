// Text operations on item texts, tokens and names: the normalisation before the dedup hash,
// cutting by characters and by bytes, three character filters, and ASCII case.
//
// The texts are expected to be valid UTF-8 (text is validated where it enters the system), but
// every function here is safe on any bytes: none reads out of bounds and none splits a valid
// character. Where a function counts or walks characters, a byte that does not begin a valid
// UTF-8 sequence counts as one character of its own and is passed through unchanged.
//
// All functions are pure; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::base {

// The only normalisation before the dedup hash: every CR LF pair becomes LF and every other CR
// becomes LF; then leading and trailing Unicode White_Space (U+00A0, U+2000 to U+200A, U+3000 and
// the rest of the property) is removed. Nothing else changes: no case folding, no Unicode
// normalisation, inner white space stays.
[[nodiscard]] std::string normalize_text(std::string_view text);

// The text without leading and trailing Unicode White_Space; bytes that are not valid UTF-8 count
// as non-space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// The first `n` characters (Unicode scalar values), or the whole text when it is shorter.
[[nodiscard]] std::string take_chars(std::string_view text, std::size_t n);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
[[nodiscard]] std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) noexcept;

// None when the text is at most `max_bytes` long; otherwise the number of characters in
// utf8_prefix_within(text, max_bytes).
[[nodiscard]] std::optional<std::size_t> char_count_within(std::string_view text, std::size_t max_bytes) noexcept;

// True when the token is 1 to 1024 bytes long and every byte is visible ASCII (33 to 126). Session
// and device tokens are checked this way before they are used.
[[nodiscard]] bool is_printable_token(std::string_view bytes) noexcept;

// Keeps only ASCII letters, ASCII digits, "_" and "-", and stops once `n` have been kept.
[[nodiscard]] std::string keep_token_chars(std::string_view text, std::size_t n);

// Removes control and invisible formatting characters: U+0000 to U+001F, U+007F to U+009F,
// U+00AD, U+061C, U+180E, U+200B to U+200F, U+202A to U+202E, U+2060 to U+2069 and U+FEFF. Every
// other character stays (other spaces such as U+200A included).
[[nodiscard]] std::string strip_invisible_chars(std::string_view text);

// Full Unicode lower case in the root locale (so "İ" and final sigma follow Unicode's own rules,
// not a language's). Bytes that are not valid UTF-8 become U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// The form in which application names of the blacklists are compared: without Unicode White_Space
// at either end, in full Unicode lower case (root locale).
[[nodiscard]] std::string normalize_app_name(std::string_view name);

// ASCII case, the one form for names, schemes, hosts, hex and key words: only A-Z and a-z change,
// every other byte (UTF-8 sequences included) stays as it is, whatever the C locale says. For
// user text use unicode_lower.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
[[nodiscard]] std::string to_ascii_lower(std::string_view text);
[[nodiscard]] std::string to_ascii_upper(std::string_view text);

// Equal bytes after ascii_lower; texts of different lengths are never equal.
[[nodiscard]] constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
[[nodiscard]] constexpr bool istarts_with_ascii(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}
[[nodiscard]] constexpr bool iends_with_ascii(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

// Decodes "%XX" escapes (either case of hex digit); none for a "%" not followed by two hex
// digits. Every other byte stays as it is.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

}  // namespace zorvane::base
