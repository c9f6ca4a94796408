/*
 * Derives an account's two working keys from its data key and builds the byte strings that tie
 * ciphertext to its place. derive_item_keys splits the data key by HKDF label; the item key then
 * seals and the hash key feeds content_hash, which payload_matches_hash uses to check a file
 * digest. Sealing and opening must build the same associated data from the same inputs, or the
 * cipher refuses to open.
 */
#include "crypto/keys.hpp"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>

#include "base/expected_macros.hpp"
#include "base/json.hpp"

namespace zorvane::crypto {
namespace {

constexpr std::string_view kAadPrefix = "clip/v0";

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append_item_aad(std::vector<std::uint8_t>& out, std::uint8_t purpose,
                     std::string_view item_id, ItemKind kind) {
  out.insert(out.end(), kAadPrefix.begin(), kAadPrefix.end());
  out.push_back(purpose);
  // Saturated rather than wrapped: an id of 70000 bytes writes 0xFFFF here, while its bytes all
  // follow.
  const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(item_id.size(), 0xFFFF));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), item_id.begin(), item_id.end());
  out.push_back(kind_byte(kind));
}

std::array<std::uint8_t, 8> wrapped_key_aad(std::uint8_t purpose) {
  std::array<std::uint8_t, 8> aad{};
  std::copy(kAadPrefix.begin(), kAadPrefix.end(), aad.begin());
  // The prefix fills bytes 0 to 6, which leaves index 7 for the purpose.
  aad[7] = purpose;
  return aad;
}

}  // namespace

Digest ItemKeys::content_hash(ItemKind kind, Bytes content) const {
  const std::uint8_t k = kind_byte(kind);
  // The leading kind byte keeps equal bytes of different kinds apart: a text and an image with the
  // same content hash differently.
  return hmac_sha256(hash_key.span(), {Bytes(&k, 1), content});
}

ItemKeys derive_item_keys(const DataKey& data_key) {
  return ItemKeys{hkdf_sha256(data_key.span(), "clip/v0/item"),
                  hkdf_sha256(data_key.span(), "clip/v0/hash")};
}

Key32 derive_hash_key(const Key32& key) { return hkdf_sha256(key.span(), "clip/v0/hash"); }

std::vector<std::uint8_t> item_aad(SealPurpose purpose, std::string_view item_id, ItemKind kind) {
  std::vector<std::uint8_t> out;
  out.reserve(kAadPrefix.size() + 4 + item_id.size());
  append_item_aad(out, static_cast<std::uint8_t>(purpose), item_id, kind);
  return out;
}

std::vector<std::uint8_t> media_chunk_aad(std::string_view item_id, ItemKind kind,
                                          std::uint32_t index, std::uint32_t count) {
  std::vector<std::uint8_t> out;
  // Beyond prefix and id: purpose 1, id length 2, kind 1, then two 4-byte numbers, 12 in total.
  out.reserve(kAadPrefix.size() + 12 + item_id.size());
  append_item_aad(out, static_cast<std::uint8_t>(SealPurpose::Chunk), item_id, kind);
  put_u32_be(out, index);
  put_u32_be(out, count);
  return out;
}

tl::expected<Envelope, CryptoError> seal_data_key(const Key32& kek, std::uint8_t purpose,
                                                  const Key32& key) {
  const auto aad = wrapped_key_aad(purpose);
  return seal(kek.span(), aad, key.span());
}

tl::expected<Key32, CryptoError> open_data_key(const Key32& kek, std::uint8_t purpose,
                                               const Envelope& wrapped) {
  const auto aad = wrapped_key_aad(purpose);
  ZV_ASSIGN_OR_RETURN(auto plain, open_envelope(kek.span(), aad, wrapped));
  // Key32 is built from a span of exactly 32 bytes, so the length must be settled before that span
  // is made.
  if (plain.size() != 32) return tl::unexpected(CryptoError::Kind::DecryptionFailed);
  return Key32(std::span<const std::uint8_t, 32>(plain.data(), 32));
}

std::optional<Digest> payload_matches_hash(std::string_view digest_text, std::span<const std::uint8_t> expected_hash,
                                           const ItemKeys& keys) {
  auto digest = json::from_json<std::array<std::uint8_t, 32>>(digest_text);
  if (!digest) return std::nullopt;
  const Digest computed = keys.content_hash(ItemKind::File, Bytes(digest->data(), digest->size()));
  // The length test must come first, because CRYPTO_memcmp reads 32 bytes from both sides; its
  // time does not depend on where they differ.
  if (expected_hash.size() != computed.size() ||
      CRYPTO_memcmp(expected_hash.data(), computed.data(), computed.size()) != 0) {
    return std::nullopt;
  }
  Digest out{};
  std::copy(digest->begin(), digest->end(), out.begin());
  return out;
}

}  // namespace zorvane::crypto
