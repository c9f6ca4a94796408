/*
 * Seals and opens versioned envelopes around the AEAD cipher. Sealing has two routes to the same
 * layout: seal and seal_envelope encrypt a separate plaintext through seal_with_nonce, while
 * envelope_buffer and then seal_buffer, given the same plain_size, encrypt it where it was
 * appended. Both ways of opening meet in open_parts, so a parsed Envelope and raw bytes are
 * decrypted by the same steps.
 */
#include "crypto/envelope.hpp"

#include <cstring>

#include "base/expected_macros.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::crypto {
namespace {

// The opening steps over an envelope's parts.
tl::expected<SecretBytes, CryptoError> open_parts(std::span<const std::uint8_t, 32> key,
                                                  Bytes aad, std::uint8_t version,
                                                  std::span<const std::uint8_t, kNonceBytes> nonce,
                                                  Bytes ciphertext) {
  if (version != 0) return tl::unexpected(ProtoError::unsupported_version(version));
  // Also keeps the subtraction below from wrapping around: 15 bytes less 16 would ask for a huge
  // buffer. Exactly 16 bytes is a tag over an empty plaintext.
  if (ciphertext.size() < kTagBytes) return tl::unexpected(CryptoError::Kind::DecryptionFailed);
  SecretBytes plain(ciphertext.size() - kTagBytes);
  if (!aead_open(plain.data(), ciphertext, aad, nonce, key)) {
    return tl::unexpected(CryptoError::Kind::DecryptionFailed);
  }
  return plain;
}

}  // namespace

tl::expected<Envelope, ProtoError> Envelope::parse(Bytes bytes) {
  // Has to pass before an Envelope is built: version(), nonce() and ciphertext() read at fixed
  // offsets without a length check of their own.
  ZV_TRY(proto::check_envelope_shape(bytes));
  return Envelope(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

tl::expected<Key32, CryptoError> random_key32() {
  Key32 key;
  if (!fill_random(key.mut())) return tl::unexpected(CryptoError::Kind::RandomnessUnavailable);
  return key;
}

tl::expected<Nonce, CryptoError> random_nonce() {
  Nonce nonce{};
  if (!fill_random(nonce)) return tl::unexpected(CryptoError::Kind::RandomnessUnavailable);
  return nonce;
}

// The caller must not use a nonce twice under one key: XChaCha20 would then repeat its keystream
// and Poly1305 its one-time key.
tl::expected<Envelope, CryptoError> seal_with_nonce(std::span<const std::uint8_t, 32> key,
                                                    const Nonce& nonce, Bytes aad,
                                                    Bytes plaintext) {
  // One allocation of the final layout; the cipher writes straight into it.
  std::vector<std::uint8_t> out(kEnvelopeOverhead + plaintext.size());
  out[0] = 0;
  std::memcpy(out.data() + 1, nonce.data(), nonce.size());
  // For 5 plaintext bytes out is 46 long: the ciphertext fills 25 to 29 and the tag 30 to 45, so
  // the cipher's output ends exactly where the buffer does.
  if (!aead_seal(out.data() + kEnvelopeHeaderBytes, plaintext, aad, nonce, key)) {
    return tl::unexpected(CryptoError::Kind::DecryptionFailed);
  }
  return Envelope(std::move(out));
}

tl::expected<Envelope, CryptoError> seal(std::span<const std::uint8_t, 32> key, Bytes aad,
                                         Bytes plaintext) {
  ZV_ASSIGN_OR_RETURN(auto nonce, random_nonce());
  return seal_with_nonce(key, nonce, aad, plaintext);
}

tl::expected<std::vector<std::uint8_t>, CryptoError> envelope_buffer(std::size_t plain_size) {
  ZV_ASSIGN_OR_RETURN(auto nonce, random_nonce());
  std::vector<std::uint8_t> out;
  // Reserved, not resized: the size ends at 25, so that appended plaintext lands right after the
  // header without a reallocation.
  out.reserve(kEnvelopeOverhead + plain_size);
  out.push_back(0);
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

tl::expected<Envelope, CryptoError> seal_buffer(std::span<const std::uint8_t, 32> key, Bytes aad,
                                                std::vector<std::uint8_t>&& buffer,
                                                std::size_t plain_size) {
  std::vector<std::uint8_t> out = std::move(buffer);
  // The capacity matters as well as the size: without room for the tag, the resize below would
  // reallocate and leave the plaintext in freed memory.
  if (out.size() != kEnvelopeHeaderBytes + plain_size || out.capacity() < kEnvelopeOverhead + plain_size) {
    // Growing to the capacity does not reallocate, and it brings the whole allocation within reach
    // of the wipe.
    out.resize(out.capacity());
    wipe_bytes(out.data(), out.size());
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  out.resize(kEnvelopeOverhead + plain_size);  // the tag's room, within the reservation
  Nonce nonce{};
  std::memcpy(nonce.data(), out.data() + 1, nonce.size());
  std::uint8_t* text = out.data() + kEnvelopeHeaderBytes;
  if (!aead_seal(text, Bytes(text, plain_size), aad, nonce, key)) {
    wipe_bytes(out.data(), out.size());
    return tl::unexpected(CryptoError::Kind::DecryptionFailed);
  }
  return Envelope(std::move(out));
}

tl::expected<std::vector<std::uint8_t>, CryptoError> seal_envelope(
    std::span<const std::uint8_t, 32> key, Bytes aad, Bytes plaintext) {
  ZV_ASSIGN_OR_RETURN(auto env, seal(key, aad, plaintext));
  return std::move(env).into_bytes();
}

tl::expected<SecretBytes, CryptoError> open_envelope(std::span<const std::uint8_t, 32> key,
                                                     Bytes aad, const Envelope& envelope) {
  return open_parts(key, aad, envelope.version(), envelope.nonce(), envelope.ciphertext());
}

tl::expected<SecretBytes, CryptoError> open_envelope_bytes(std::span<const std::uint8_t, 32> key,
                                                           Bytes aad, Bytes envelope) {
  // Must come first: envelope[0] and the 24 bytes after it are read without further checks.
  ZV_TRY(proto::check_envelope_shape(envelope));
  return open_parts(key, aad, envelope[0],
                    std::span<const std::uint8_t, kNonceBytes>(envelope.data() + 1, kNonceBytes),
                    envelope.subspan(kEnvelopeHeaderBytes));
}

}  // namespace zorvane::crypto
