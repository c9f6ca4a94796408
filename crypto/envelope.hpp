// The sealed envelope: the one byte format of every encrypted value (item payloads and previews,
// thumbnails, media chunks, the recovery-wrapped data key, pairing messages).
//
//   offset 0   1 byte    version (0)
//   offset 1   24 bytes  XChaCha20-Poly1305 nonce
//   offset 25  n + 16    ciphertext of the n plaintext bytes, then the Poly1305 tag
//
// There are no length fields: an envelope is always carried as one whole byte string.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/error.hpp"
#include "crypto/primitives.hpp"
#include "proto/secret.hpp"

namespace zorvane::crypto {

inline constexpr std::size_t kEnvelopeHeaderBytes = 1 + kNonceBytes;
inline constexpr std::size_t kEnvelopeOverhead = kEnvelopeHeaderBytes + kTagBytes;  // 41

using Nonce = std::array<std::uint8_t, kNonceBytes>;

// The bytes are kept in their wire layout, so turning an envelope into bytes consumes nothing
// but a move.
class Envelope {
 public:
  // Checks, in this order: 40 bytes or fewer is "invalid envelope: too short"; a first byte other
  // than 0 is the unsupported version. The input is copied.
  [[nodiscard]] static tl::expected<Envelope, ProtoError> parse(Bytes bytes);

  [[nodiscard]] std::uint8_t version() const noexcept { return bytes_[0]; }
  [[nodiscard]] std::span<const std::uint8_t, kNonceBytes> nonce() const noexcept {
    return std::span<const std::uint8_t, kNonceBytes>(bytes_.data() + 1, kNonceBytes);
  }
  // The ciphertext followed by the 16-byte tag.
  [[nodiscard]] Bytes ciphertext() const noexcept {
    return Bytes(bytes_).subspan(kEnvelopeHeaderBytes);
  }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }

  [[nodiscard]] std::vector<std::uint8_t> to_bytes() const { return bytes_; }
  [[nodiscard]] std::vector<std::uint8_t> into_bytes() && { return std::move(bytes_); }
  [[nodiscard]] Bytes bytes() const noexcept { return bytes_; }

 private:
  friend tl::expected<Envelope, CryptoError> seal_with_nonce(std::span<const std::uint8_t, 32>,
                                                             const Nonce&, Bytes, Bytes);
  friend tl::expected<Envelope, CryptoError> seal_buffer(std::span<const std::uint8_t, 32>, Bytes,
                                                         std::vector<std::uint8_t>&&, std::size_t);
  explicit Envelope(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}

  std::vector<std::uint8_t> bytes_;
};

// 32 bytes from the system random source (data keys, device credentials, media keys).
[[nodiscard]] tl::expected<Key32, CryptoError> random_key32();

// A fresh random nonce.
[[nodiscard]] tl::expected<Nonce, CryptoError> random_nonce();

// Seals under the given nonce; version 0. A cipher failure (only for plaintexts beyond the
// cipher's limit) is DecryptionFailed.
[[nodiscard]] tl::expected<Envelope, CryptoError> seal_with_nonce(
    std::span<const std::uint8_t, 32> key, const Nonce& nonce, Bytes aad, Bytes plaintext);

// Seals under a fresh nonce.
[[nodiscard]] tl::expected<Envelope, CryptoError> seal(std::span<const std::uint8_t, 32> key,
                                                       Bytes aad, Bytes plaintext);

// The envelope's header (version 0, a fresh nonce) in a buffer reserved for `plain_size` more
// bytes and the tag: a plaintext appended to it is sealed where it lies by seal_buffer.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> envelope_buffer(std::size_t plain_size);

// Seals, under the nonce in its header, the `plain_size` bytes that follow the header of a buffer
// made by envelope_buffer, and appends the tag. The cipher overwrites the plaintext, so no copy of
// it is left. A buffer holding another count (its plaintext may have been copied when it grew) is
// wiped and refused as PayloadEncoding; a cipher failure wipes it too.
[[nodiscard]] tl::expected<Envelope, CryptoError> seal_buffer(std::span<const std::uint8_t, 32> key,
                                                              Bytes aad,
                                                              std::vector<std::uint8_t>&& buffer,
                                                              std::size_t plain_size);

// Seals under a fresh nonce and returns the envelope's bytes.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> seal_envelope(
    std::span<const std::uint8_t, 32> key, Bytes aad, Bytes plaintext);

// Opens, in this order: a version other than 0 is Format(UnsupportedVersion); a ciphertext shorter
// than the tag, or a tag that does not match, is DecryptionFailed.
[[nodiscard]] tl::expected<SecretBytes, CryptoError> open_envelope(
    std::span<const std::uint8_t, 32> key, Bytes aad, const Envelope& envelope);

// Parses and opens envelope bytes in one step without copying them (Envelope::parse's checks,
// then open_envelope's).
[[nodiscard]] tl::expected<SecretBytes, CryptoError> open_envelope_bytes(
    std::span<const std::uint8_t, 32> key, Bytes aad, Bytes envelope);

}  // namespace zorvane::crypto
