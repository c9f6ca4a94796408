/*
 * Turns a random recovery secret into keys, into text a person can write down, and back.
 * `create_recovery` derives the key-encryption key from the secret and seals the data key with it.
 * Later the typed code passes through `normalize_recovery_code` and `parse_recovery_code`, the
 * same derivation gives the same key, and `unwrap_recovery_data_key` opens the envelope.
 * Formatting and parsing must stay exact inverses, and the derivation labels must not change, or
 * existing codes stop working.
 */
#include "crypto/recovery.hpp"

#include "base/expected_macros.hpp"
#include "proto/text.hpp"

namespace zorvane::crypto {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kWrappedDataKeyPurpose = static_cast<std::uint8_t>(SealPurpose::WrappedDataKey);

// 'A' to 'Z' give 0 to 25 and '2' to '7' give 26 to 31. Lower case gives -1, so input has to be
// normalised first.
int base32_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

// Different labels make the two keys independent: knowing one does not help to compute the other.
RecoveryKeys derive_recovery_keys(const RecoverySecret& secret) {
  return RecoveryKeys{hkdf_sha256(secret.span(), "clip/v0/recovery-auth"),
                      hkdf_sha256(secret.span(), "clip/v0/recovery-kek")};
}

Key32 derive_recovery_locator(const RecoverySecret& secret) {
  return hkdf_sha256(secret.span(), "clip/v0/recovery-locator");
}

tl::expected<NewRecovery, CryptoError> create_recovery(const DataKey& data_key) {
  RecoverySecret secret;
  if (!fill_random(secret.mut())) return tl::unexpected(CryptoError::Kind::RandomnessUnavailable);
  RecoveryKeys keys = derive_recovery_keys(secret);
  // secret and keys wipe themselves
  ZV_ASSIGN_OR_RETURN(auto wrapped, seal_data_key(keys.kek, kWrappedDataKeyPurpose, data_key));
  // The key-encryption key is left out of the result; it can be derived again from the secret.
  return NewRecovery{std::move(wrapped), std::move(keys.recovery_auth), std::move(secret)};
}

RecoveryCodeText format_recovery_code(const RecoverySecret& secret) {
  // 20 bytes are exactly 160 bits: 32 characters of 5 bits, no padding.
  Secret<kRecoveryCodeChars> b32;
  std::size_t out = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // At most 4 bits are left over from the previous byte, so 12 are in use and the 16-bit mask
    // loses nothing. For 'f', 0x66 or 01100110, the top five bits are 12, giving 'M', and 110
    // waits for the next byte.
    acc = (acc << 8 | secret[i]) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      b32[out++] = static_cast<std::uint8_t>(kBase32Alphabet[(acc >> bits) & 0x1F]);
    }
  }
  RecoveryCodeText text;
  std::size_t o = 0;
  // The groups are views into `b32`, which must outlive the loop. Eight groups of 4 and seven
  // dashes fill the 39 characters exactly.
  for (std::string_view group : chunk_recovery_code(b32.as_text(), 4)) {
    if (o != 0) text[o++] = '-';
    for (char c : group) text[o++] = static_cast<std::uint8_t>(c);
  }
  return text;
}

std::vector<std::string_view> chunk_recovery_code(std::string_view text, std::size_t size) {
  std::vector<std::string_view> groups;
  // A step of 0 would never advance the loop below.
  if (size == 0) return groups;
  for (std::size_t i = 0; i < text.size(); i += size) groups.push_back(text.substr(i, size));
  return groups;
}

SecretText normalize_recovery_code(std::string_view typed) {
  SecretText out;
  // The result is never longer than the input, so the buffer need not grow and leave copies of the
  // code behind.
  out.reserve(typed.size());
  std::size_t pos = 0;
  while (pos < typed.size()) {
    const std::size_t at = pos;
    const auto c = base::next_utf8(typed, pos);
    if (!c) {  // not UTF-8: kept as it is (and refused by the parser)
      out.push_back(typed[at]);
      pos = at + 1;
      continue;
    }
    if (base::is_unicode_white_space(*c) || *c == U'-') continue;
    // Only ASCII letters change case; other characters keep their bytes and fail in the parser.
    if (*c >= U'a' && *c <= U'z') {
      out.push_back(static_cast<char>(*c - U'a' + U'A'));
      continue;
    }
    out.insert(out.end(), typed.begin() + static_cast<std::ptrdiff_t>(at),
               typed.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return out;
}

tl::expected<RecoverySecret, CryptoError> parse_recovery_code(std::string_view typed) {
  const SecretText text = normalize_recovery_code(typed);
  // Counts bytes, not characters; a multi-byte character that still adds up to 32 is caught by
  // `base32_value`.
  if (text.size() != kRecoveryCodeChars) {
    return tl::unexpected(CryptoError::Kind::InvalidRecoveryCode);
  }
  RecoverySecret secret;
  std::size_t out = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base32_value(c);
    if (v < 0) return tl::unexpected(CryptoError::Kind::InvalidRecoveryCode);
    acc = (acc << 5 | static_cast<std::uint32_t>(v)) & 0xFFFF;
    bits += 5;
    // Five new bits complete at most one byte, so `if` is enough. 'M' and 'Z' (12 and 25) give
    // 0110011001: the top eight bits are 0x66, two stay. The cast drops older bits above the byte.
    if (bits >= 8) {
      bits -= 8;
      secret[out++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // 32 characters carry exactly 160 bits, so `out` is 20 here and nothing is left over.
  return secret;
}

tl::expected<DataKey, CryptoError> unwrap_recovery_data_key(const Key32& kek, Bytes wrapped) {
  ZV_ASSIGN_OR_RETURN(auto envelope, Envelope::parse(wrapped));
  // The purpose must equal the one used when sealing in `create_recovery`. A wrong key shows up
  // here, a malformed envelope already in the parse above.
  return open_data_key(kek, kWrappedDataKeyPurpose, envelope);
}

}  // namespace zorvane::crypto
