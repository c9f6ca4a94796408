// The keys derived from the account's data key, the content hash that names an item's content on
// the server, the associated data that binds each sealed part to its item, and the wrapping of a
// 32-byte key under a key-encryption key.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "proto/secret.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::crypto {

using proto::ItemKind;

// The account's data key: made once per account, never used to seal anything directly.
using DataKey = Key32;

// The purpose byte of associated data. No purpose has the value 3.
enum class SealPurpose : std::uint8_t {
  Payload = 1,
  Preview = 2,
  WrappedDataKey = 4,
  Chunk = 5,
  Thumbnail = 6,
};

// text 1, image 2, file 3; a kind this version does not know 0.
[[nodiscard]] constexpr std::uint8_t kind_byte(ItemKind kind) noexcept {
  switch (kind) {
    case ItemKind::Text:
      return 1;
    case ItemKind::Image:
      return 2;
    case ItemKind::File:
      return 3;
    case ItemKind::Unknown:
      break;
  }
  return 0;
}

struct ItemKeys {
  Key32 item_key;  // seals payloads, previews and thumbnails
  Key32 hash_key;  // keys the content hash

  // HMAC-SHA256 under the hash key over the kind byte followed by the content.
  [[nodiscard]] Digest content_hash(ItemKind kind, Bytes content) const;
};

[[nodiscard]] ItemKeys derive_item_keys(const DataKey& data_key);

// A file item's content is named by the 32-byte digest of its file set, carried as a JSON array of
// 32 numbers. The digest when its file-kind content hash equals `expected_hash`; none otherwise,
// and for a text that is not exactly such an array.
[[nodiscard]] std::optional<Digest> payload_matches_hash(std::string_view digest_text,
                                                         std::span<const std::uint8_t> expected_hash,
                                                         const ItemKeys& keys);
// The key derived with the hash label from any 32-byte key.
[[nodiscard]] Key32 derive_hash_key(const Key32& key);

// "clip/v0", purpose, u16 big-endian id length (saturated at 65535), the id's bytes, kind byte.
[[nodiscard]] std::vector<std::uint8_t> item_aad(SealPurpose purpose, std::string_view item_id,
                                                 ItemKind kind);
// The item layout with purpose Chunk, then u32 big-endian chunk index and chunk count.
[[nodiscard]] std::vector<std::uint8_t> media_chunk_aad(std::string_view item_id, ItemKind kind,
                                                        std::uint32_t index, std::uint32_t count);

// Wraps a 32-byte key (73 bytes as an envelope); the associated data is "clip/v0" and the purpose.
[[nodiscard]] tl::expected<Envelope, CryptoError> seal_data_key(const Key32& kek,
                                                                std::uint8_t purpose,
                                                                const Key32& key);
// A wrong key or purpose, or a plaintext of any length but 32, is DecryptionFailed.
[[nodiscard]] tl::expected<Key32, CryptoError> open_data_key(const Key32& kek, std::uint8_t purpose,
                                                             const Envelope& wrapped);

}  // namespace zorvane::crypto
