#include "core/util/encoding.hpp"

#include <cstring>

#include <sodium.h>

namespace zorvane::util {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// -1 for anything but 0-9 a-f.
int lower_hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string_view decode_error_message(DecodeError e) noexcept {
  switch (e) {
    case DecodeError::InvalidBase64url: return "invalid base64url";
    case DecodeError::DigestLength: return "digest is not 64 hex digits";
    case DecodeError::DigestNotLowercaseHex: return "digest is not lowercase hex";
    case DecodeError::InvalidHex: return "invalid hex";
  }
  return "invalid encoding";
}

void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
  for (std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0x0F];
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string s(bytes.size() * 2, '\0');
  hex_encode_to(bytes, s.data());
  return s;
}

tl::expected<std::vector<std::uint8_t>, DecodeError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return tl::unexpected(DecodeError::InvalidHex);
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = lower_hex_value(text[2 * i]);
    int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return tl::unexpected(DecodeError::InvalidHex);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

tl::expected<std::array<std::uint8_t, 32>, DecodeError> decode_hex_digest(std::string_view text) {
  if (text.size() != 64) return tl::unexpected(DecodeError::DigestLength);
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = lower_hex_value(text[2 * i]);
    int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return tl::unexpected(DecodeError::DigestNotLowercaseHex);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void base64url_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
  // libsodium writes a terminating NUL, which the caller's buffer has no room for: encode through
  // a small buffer, a whole number of 3-byte groups at a time.
  constexpr std::size_t kChunk = 768;
  char buf[kChunk / 3 * 4 + 1];
  std::size_t used = 0;
  while (!bytes.empty()) {
    std::size_t n = bytes.size() < kChunk ? bytes.size() : kChunk;
    sodium_bin2base64(buf, sizeof buf, bytes.data(), n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::size_t len = base64url_len(n);
    std::memcpy(out, buf, len);
    if (len + 1 > used) used = len + 1;
    out += len;
    bytes = bytes.subspan(n);
  }
  // The bytes may be a key or a credential: leave no encoded copy on the stack.
  sodium_memzero(buf, used);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string s(base64url_len(bytes.size()), '\0');
  base64url_encode_to(bytes, s.data());
  return s;
}

tl::expected<std::vector<std::uint8_t>, DecodeError> base64url_decode(std::string_view text) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  if (text.size() % 4 == 1) return tl::unexpected(DecodeError::InvalidBase64url);
  // libsodium's decoder maps some bytes at or above 0x80 onto alphabet values, so a text that is not
  // base64url at all can decode; only the 64 characters of the alphabet are let through.
  for (const char c : text) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
    if (!alphabet) return tl::unexpected(DecodeError::InvalidBase64url);
  }
  std::size_t expect = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  std::vector<std::uint8_t> out(expect);
  std::size_t len = 0;
  // b64_end must stay NULL: with it, libsodium stops at the first character outside the alphabet
  // ("=" included) and reports success for the part before it.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      len != expect) {
    return tl::unexpected(DecodeError::InvalidBase64url);
  }
  return out;
}

}  // namespace zorvane::util
