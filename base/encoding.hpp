// Text forms of byte strings: lowercase hex and unpadded base64url (RFC 4648 section 5).
//
// Both decoders are strict: every byte string has exactly one accepted text, so a decoded value
// written back gives the same text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zorvane::base {

enum class DecodeError {
  InvalidBase64url,       // "invalid base64url"
  DigestLength,           // "digest is not 64 hex digits"
  DigestNotLowercaseHex,  // "digest is not lowercase hex"
  InvalidHex,             // "invalid hex"
};

[[nodiscard]] std::string_view decode_error_message(DecodeError e) noexcept;

// Two lowercase hex digits per byte, high nibble first; no bytes give "".
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);
// Writes 2 * bytes.size() characters at out (no terminator).
void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept;

// Lowercase hex of any even length; upper-case digits are refused (InvalidHex).
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, DecodeError> hex_decode(std::string_view text);

// A 32-byte digest as exactly 64 lowercase hex digits: DigestLength when the text is not 64 bytes
// long, DigestNotLowercaseHex when any character is not one of 0-9 a-f.
[[nodiscard]] tl::expected<std::array<std::uint8_t, 32>, DecodeError> decode_hex_digest(std::string_view text);

// Length of the unpadded base64url text of n bytes.
[[nodiscard]] constexpr std::size_t base64url_len(std::size_t n) noexcept {
  return 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1);
}

[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Writes base64url_len(bytes.size()) characters at out (no terminator).
void base64url_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept;
// The same text, several times faster, in a time that depends on the bytes: for bulk data that is
// no secret (file contents), never for keys or tokens.
void base64url_encode_bulk_to(std::span<const std::uint8_t> bytes, char* out) noexcept;

// Only A-Z a-z 0-9 - _; no padding, no white space; a length of 1 modulo 4 and non-zero unused
// low bits in the last character are refused. Any failure is InvalidBase64url.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, DecodeError> base64url_decode(std::string_view text);
// The same text accepted and the same bytes as base64url_decode, several times faster, but its time
// depends on the bytes: for bulk data that is no secret (file contents), never for keys or tokens.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, DecodeError> base64url_decode_bulk(std::string_view text);

}  // namespace zorvane::base
