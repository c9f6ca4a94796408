// Ephemeral P-256 key pairs and the one key agreement each pairing session makes.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/error.hpp"
#include "crypto/primitives.hpp"
#include "proto/secret.hpp"

namespace zorvane::crypto {

inline constexpr std::size_t kP256PublicKeyBytes = 65;
using P256PublicKey = std::array<std::uint8_t, kP256PublicKeyBytes>;  // SEC1 uncompressed

// The secret scalar (32 bytes, big-endian) in a one-use slot: the key agreement takes it out.
using EphemeralSecret = std::optional<Key32>;

struct EphemeralKeyPair {
  EphemeralSecret secret;
  P256PublicKey public_key{};
};

// A peer's public key that was checked to be an uncompressed point on P-256.
class PeerPublicKey {
 public:
  // The bytes must be 65 long, begin with 4 (compressed and hybrid forms are refused) and decode
  // to a point on the curve; otherwise InvalidPublicKey.
  [[nodiscard]] static tl::expected<PeerPublicKey, CryptoError> parse(Bytes bytes);
  [[nodiscard]] const P256PublicKey& bytes() const noexcept { return bytes_; }

 private:
  P256PublicKey bytes_{};
};

// Draws up to 64 candidate scalars until one lies in [1, n-1].
[[nodiscard]] tl::expected<EphemeralKeyPair, CryptoError> generate_ephemeral_p256();

// Takes the scalar out of its slot (an empty slot is "ephemeral key already used") and returns the
// x coordinate of scalar × peer point; an all-zero result is KeyAgreementFailed.
[[nodiscard]] tl::expected<Key32, CryptoError> ecdh_p256_agree(EphemeralSecret& slot,
                                                               const PeerPublicKey& peer);

}  // namespace zorvane::crypto
