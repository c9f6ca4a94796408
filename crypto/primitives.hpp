// Thin wrappers around the primitives the cryptography layer is built on: the system random
// source, XChaCha20-Poly1305 (IETF) from libsodium and HKDF-SHA256 from OpenSSL; SHA-256 and
// HMAC-SHA256 are the shared ones of base/hash.hpp. One wrapper per primitive; everything
// above calls these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/hash.hpp"
#include "proto/secret.hpp"

namespace zorvane::crypto {

using base::Bytes;
using base::Digest;
using base::hmac_sha256;
using base::sha256;
using base::Sha256;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

// Views the bytes of a label or text.
[[nodiscard]] inline Bytes label_bytes(std::string_view s) noexcept { return base::text_bytes(s); }

// Fills `out` from the operating system's random source (getrandom). False when the source does
// not report success; there is no fallback generator.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out) noexcept;

// XChaCha20-Poly1305 (IETF). `out` must hold plaintext.size() + kTagBytes bytes: the ciphertext
// followed by the tag. `out` may be the plaintext's own buffer. False only for plaintexts beyond
// the cipher's length limit.
[[nodiscard]] bool aead_seal(std::uint8_t* out, Bytes plaintext, Bytes aad,
                             std::span<const std::uint8_t, kNonceBytes> nonce,
                             std::span<const std::uint8_t, kKeyBytes> key) noexcept;

// Opens ciphertext-and-tag into `out` (ciphertext.size() - kTagBytes bytes). False when the tag
// does not match (or the input is shorter than a tag); `out` then holds no plaintext.
[[nodiscard]] bool aead_open(std::uint8_t* out, Bytes ciphertext_and_tag, Bytes aad,
                             std::span<const std::uint8_t, kNonceBytes> nonce,
                             std::span<const std::uint8_t, kKeyBytes> key) noexcept;

// HKDF-SHA256 (RFC 5869) to 32 bytes. An empty salt is the standard's default: 32 zero bytes.
[[nodiscard]] Key32 hkdf_sha256(Bytes ikm, std::string_view info, Bytes salt = {});

// Constant-time equality of two byte strings; false (at once) when the lengths differ.
[[nodiscard]] bool ct_equal(Bytes a, Bytes b) noexcept;

// A broken internal invariant (an allocation failure inside the crypto library): stops the
// process with a clear message rather than produce a wrong key.
[[noreturn]] void crypto_fatal(const char* what) noexcept;

}  // namespace zorvane::crypto
