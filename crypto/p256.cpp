/*
 * Wraps OpenSSL to make one-use P-256 key pairs, vet a peer's public key and compute the shared x
 * coordinate. The secret scalar travels as a Key32 in the slot of an EphemeralKeyPair until
 * ecdh_p256_agree empties it; the peer's key travels as the bytes that PeerPublicKey::parse
 * accepted. Both parse and the agreement go through decode_point, so they apply the same point
 * checks. Failed allocations go to crypto_fatal, while bad keys, missing randomness and a failed
 * agreement come back as CryptoError.
 */
#include "crypto/p256.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace zorvane::crypto {
namespace {

struct GroupFree {
  void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
// Clears on free because the agreement's product point carries the shared secret as its x
// coordinate.
struct PointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
// Clears on free because these numbers hold the secret scalar and the shared x coordinate.
struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Group p256_group() {
  Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) crypto_fatal("P-256 group allocation failed");
  return g;
}

BnCtx new_bn_ctx() {
  BnCtx c(BN_CTX_secure_new());
  if (!c) crypto_fatal("BN_CTX allocation failed");
  return c;
}

Point new_point(const EC_GROUP* g) {
  Point p(EC_POINT_new(g));
  if (!p) crypto_fatal("EC_POINT allocation failed");
  return p;
}

// Reads the 32 bytes as a big-endian number without a range check, so a caller that needs [1, n-1]
// must test the result.
Bn scalar_bn(const Key32& s) {
  Bn b(BN_secure_new());
  if (!b || BN_bin2bn(s.data(), static_cast<int>(s.size()), b.get()) == nullptr) {
    crypto_fatal("BIGNUM allocation failed");
  }
  // Asks OpenSSL for its constant-time paths wherever this number is used, as the scalar is
  // secret.
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

// Decodes an uncompressed point; false unless it is on the curve.
bool decode_point(const EC_GROUP* g, const P256PublicKey& bytes, EC_POINT* out, BN_CTX* ctx) {
  // EC_POINT_oct2point would also accept the hybrid forms that begin with 6 or 7, so the first
  // byte is tested here.
  if (bytes[0] != 0x04) return false;
  if (EC_POINT_oct2point(g, out, bytes.data(), bytes.size(), ctx) != 1) return false;
  // EC_POINT_is_on_curve returns -1 on an error, so only an exact 1 counts as a yes.
  return EC_POINT_is_on_curve(g, out, ctx) == 1 && EC_POINT_is_at_infinity(g, out) == 0;
}

}  // namespace

tl::expected<PeerPublicKey, CryptoError> PeerPublicKey::parse(Bytes bytes) {
  // The length is tested first, so bytes[0] is not read from an empty input and the copy below
  // exactly fills bytes_.
  if (bytes.size() != kP256PublicKeyBytes || bytes[0] != 0x04) {
    return tl::unexpected(CryptoError::Kind::InvalidPublicKey);
  }
  PeerPublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  const Group g = p256_group();
  const BnCtx ctx = new_bn_ctx();
  const Point p = new_point(g.get());
  if (!decode_point(g.get(), key.bytes_, p.get(), ctx.get())) {
    return tl::unexpected(CryptoError::Kind::InvalidPublicKey);
  }
  return key;
}

tl::expected<EphemeralKeyPair, CryptoError> generate_ephemeral_p256() {
  const Group g = p256_group();
  const BnCtx ctx = new_bn_ctx();
  // The order belongs to the group: it must not be freed and is valid only while g lives.
  const BIGNUM* order = EC_GROUP_get0_order(g.get());
  // Out-of-range candidates are redrawn, not reduced modulo n, which would favour small scalars.
  // About one draw in 2^32 is refused, so 64 refusals in a row point to a broken random source and
  // are reported as such.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Key32 candidate;
    if (!fill_random(candidate.mut())) {
      return tl::unexpected(CryptoError::Kind::RandomnessUnavailable);
    }
    const Bn k = scalar_bn(candidate);
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), order) >= 0) continue;  // candidate wipes itself
    const Point pub = new_point(g.get());
    // With no second point given, this multiplies the curve's generator by k.
    if (EC_POINT_mul(g.get(), pub.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) {
      crypto_fatal("P-256 public key computation failed");
    }
    EphemeralKeyPair pair;
    if (EC_POINT_point2oct(g.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                           pair.public_key.data(), pair.public_key.size(),
                           ctx.get()) != pair.public_key.size()) {
      crypto_fatal("P-256 public key encoding failed");
    }
    pair.secret.emplace(std::move(candidate));
    return pair;
  }
  return tl::unexpected(CryptoError::Kind::RandomnessUnavailable);
}

tl::expected<Key32, CryptoError> ecdh_p256_agree(EphemeralSecret& slot,
                                                 const PeerPublicKey& peer) {
  if (!slot) return tl::unexpected(CryptoError::pairing_state("ephemeral key already used"));
  const Key32 scalar = std::move(*slot);  // the moved-from slot contents are wiped
  // Moving out of an optional leaves it engaged, so the reset is what makes the next call see a
  // used key. It comes before every step that can fail, so a failed agreement uses up the key too.
  slot.reset();
  const Group g = p256_group();
  const BnCtx ctx = new_bn_ctx();
  const Bn k = scalar_bn(scalar);
  const Point peer_point = new_point(g.get());
  // Rebuilds the point, since parse keeps only the bytes. A default-constructed PeerPublicKey is
  // refused here because its first byte is 0.
  if (!decode_point(g.get(), peer.bytes(), peer_point.get(), ctx.get())) {
    return tl::unexpected(CryptoError::Kind::InvalidPublicKey);
  }
  const Point product = new_point(g.get());
  // The null third argument leaves the generator out, so the product is k times the peer point.
  // Infinity has no affine coordinates and must be ruled out before x is read.
  if (EC_POINT_mul(g.get(), product.get(), nullptr, peer_point.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(g.get(), product.get()) == 1) {
    return tl::unexpected(CryptoError::Kind::KeyAgreementFailed);
  }
  const Bn x(BN_secure_new());
  if (!x) crypto_fatal("BIGNUM allocation failed");
  if (EC_POINT_get_affine_coordinates(g.get(), product.get(), x.get(), nullptr, ctx.get()) != 1) {
    return tl::unexpected(CryptoError::Kind::KeyAgreementFailed);
  }
  Key32 shared;
  // Pads with leading zeros to the full 32 bytes, so an x that needs only 31 bytes gets a zero
  // first byte and both sides hold the same value.
  if (BN_bn2binpad(x.get(), shared.data(), static_cast<int>(shared.size())) !=
      static_cast<int>(shared.size())) {
    return tl::unexpected(CryptoError::Kind::KeyAgreementFailed);
  }
  if (sodium_is_zero(shared.data(), shared.size()) == 1) return tl::unexpected(CryptoError::Kind::KeyAgreementFailed);
  return shared;
}

}  // namespace zorvane::crypto
