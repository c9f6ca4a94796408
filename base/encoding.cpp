#include "base/encoding.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include <sodium.h>

namespace zorvane::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// -1 for anything but 0-9 a-f.
int lower_hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr char kBase64urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each base64url character, 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> kBase64urlValues = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (std::size_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64urlAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

// Bytes that base64url text of this length decodes to (the length is not 1 modulo 4).
constexpr std::size_t base64url_decoded_len(std::size_t n) noexcept {
  return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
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

// The two characters of every 12 bits, so that three bytes take two look-ups.
constexpr std::array<std::array<char, 2>, 4096> kBase64urlPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kBase64urlAlphabet[v >> 6], kBase64urlAlphabet[v & 0x3F]};
  return t;
}();

void base64url_encode_bulk_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::size_t whole = bytes.size() / 3;
  for (std::size_t g = 0; g < whole; ++g, p += 3, out += 4) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    std::memcpy(out, kBase64urlPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kBase64urlPairs[v & 0xFFF].data(), 2);
  }
  switch (bytes.size() % 3) {
    case 1:
      out[0] = kBase64urlAlphabet[p[0] >> 2];
      out[1] = kBase64urlAlphabet[(p[0] & 0x03) << 4];
      break;
    case 2: {
      const std::uint32_t v = std::uint32_t{p[0]} << 8 | p[1];
      out[0] = kBase64urlAlphabet[v >> 10];
      out[1] = kBase64urlAlphabet[(v >> 4) & 0x3F];
      out[2] = kBase64urlAlphabet[(v & 0x0F) << 2];
      break;
    }
    default: break;
  }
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
  const std::size_t expect = base64url_decoded_len(text.size());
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

tl::expected<std::vector<std::uint8_t>, DecodeError> base64url_decode_bulk(std::string_view text) {
  if (text.size() % 4 == 1) return tl::unexpected(DecodeError::InvalidBase64url);
  std::vector<std::uint8_t> out(base64url_decoded_len(text.size()));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  const std::size_t whole = text.size() / 4;
  // Any byte outside the alphabet has its top bit set in the table; the groups' values are or-ed
  // together and checked once per run of groups.
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const std::uint32_t a = kBase64urlValues[in[0]];
    const std::uint32_t b = kBase64urlValues[in[1]];
    const std::uint32_t c = kBase64urlValues[in[2]];
    const std::uint32_t d = kBase64urlValues[in[3]];
    bad |= a | b | c | d;
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (bad & 0x80) return tl::unexpected(DecodeError::InvalidBase64url);
  // Two or three characters left: one or two bytes, the unused low bits of the last one zero.
  switch (text.size() % 4) {
    case 2: {
      const std::uint32_t a = kBase64urlValues[in[0]];
      const std::uint32_t b = kBase64urlValues[in[1]];
      if ((a | b) & 0x80 || (b & 0x0F) != 0) return tl::unexpected(DecodeError::InvalidBase64url);
      o[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
      break;
    }
    case 3: {
      const std::uint32_t a = kBase64urlValues[in[0]];
      const std::uint32_t b = kBase64urlValues[in[1]];
      const std::uint32_t c = kBase64urlValues[in[2]];
      if ((a | b | c) & 0x80 || (c & 0x03) != 0) return tl::unexpected(DecodeError::InvalidBase64url);
      const std::uint32_t v = a << 10 | b << 4 | c >> 2;
      o[0] = static_cast<std::uint8_t>(v >> 8);
      o[1] = static_cast<std::uint8_t>(v);
      break;
    }
    default: break;
  }
  return out;
}

}  // namespace zorvane::base
