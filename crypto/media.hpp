// Media sealing: the plaintext of an image or a file set is padded to a size class (Padmé), cut
// into at most 256 chunks, and every chunk is sealed under the item's own media key. The item's
// sealed payload carries the manifest (key, sizes, chunk blobs, SHA-256, image or file list) and
// the hash of an optional sealed thumbnail. Chunks are processed one at a time: the largest
// buffer needed is one chunk and its padded copy.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/error.hpp"
#include "crypto/item_seal.hpp"
#include "crypto/keys.hpp"
#include "proto/item_payload.hpp"
#include "proto/media_manifest.hpp"

namespace zorvane::crypto {

using proto::MediaFileEntry;
using proto::MediaManifest;

inline constexpr std::uint32_t kMaxChunkSize = 4 * 1024 * 1024;
inline constexpr std::uint32_t kMaxMediaChunks = 256;
inline constexpr std::size_t kMaxThumbnailBytes = 45052;
inline constexpr std::size_t kMaxSealedThumbnailBytes = 49152;
inline constexpr std::size_t kMaxFileEntries = 1000;
inline constexpr std::size_t kMaxFilePathBytes = 1024;

struct MediaPlan {
  std::uint64_t len = 0;
  std::uint64_t padded_len = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t chunks = 0;

  // Invalid "media chunk size" outside 1 to 4 MiB; TooLarge "media" when the padding overflows;
  // TooLarge "media chunks" above 256 chunks.
  [[nodiscard]] static tl::expected<MediaPlan, ProtoError> create(std::uint64_t len,
                                                                  std::uint32_t chunk_size);

  // Real bytes of chunk i, and the length it is sealed over (real bytes, then zeros).
  [[nodiscard]] std::uint64_t chunk_real_len(std::uint32_t i) const noexcept;
  [[nodiscard]] std::uint64_t chunk_padded_len(std::uint32_t i) const noexcept;
  [[nodiscard]] std::uint64_t chunk_sealed_len(std::uint32_t i) const noexcept {
    return chunk_padded_len(i) + kEnvelopeOverhead;
  }
  friend bool operator==(const MediaPlan&, const MediaPlan&) = default;
};

// The Padmé length class of a plaintext length; none when it overflows 64 bits.
[[nodiscard]] std::optional<std::uint64_t> padme_len(std::uint64_t len) noexcept;

// The largest plaintext whose sealed chunks fit `limit` bytes; none when nothing fits.
[[nodiscard]] std::optional<std::uint64_t> max_media_plain_len(std::uint64_t limit,
                                                               std::uint32_t chunk_size) noexcept;

[[nodiscard]] tl::expected<Envelope, CryptoError> seal_media_chunk(
    const MediaPlan& plan, const Key32& media_key, std::string_view item_id, ItemKind kind,
    std::uint32_t index, Bytes real_bytes);
[[nodiscard]] tl::expected<SecretBytes, CryptoError> open_media_chunk(
    const MediaPlan& plan, const Key32& media_key, std::string_view item_id, ItemKind kind,
    std::uint32_t index, Bytes sealed);

[[nodiscard]] tl::expected<Envelope, CryptoError> seal_media_thumbnail(const Key32& item_key,
                                                                       std::string_view item_id,
                                                                       ItemKind kind,
                                                                       Bytes thumbnail);
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> open_media_thumbnail(
    const Key32& item_key, std::string_view item_id, ItemKind kind, Bytes sealed);

// SHA-256 over "dfil", the count and each entry (little-endian integers), then the plaintext hash.
[[nodiscard]] tl::expected<Digest, ProtoError> hash_file_entries(
    const std::vector<MediaFileEntry>& entries, Bytes plaintext_sha256);
// The path rules, parents before children, no duplicates, and sizes adding up to `expected_len`.
[[nodiscard]] tl::expected<void, ProtoError> check_file_entries(
    const std::vector<MediaFileEntry>& entries, std::uint64_t expected_len);

// The consistency of a media item's payload with its kind, thumbnail, preview and content hash.
// Returns the payload's manifest.
[[nodiscard]] tl::expected<const MediaManifest*, CryptoError> check_media_files(
    const ItemKeys& keys, ItemKind kind, const MediaItemPayload& payload, bool has_thumbnail,
    Bytes preview_plain, Bytes item_hash);

// The manifest against the record's size and blob ids; any mismatch is PayloadEncoding.
[[nodiscard]] tl::expected<MediaPlan, CryptoError> check_media_manifest(
    const MediaManifest& manifest, std::uint64_t size, const std::vector<std::string>& blob_ids);

// Seals a media item's record. The manifest's `thumb_sha256` is set from the sealed thumbnail
// (or left absent without one), whatever the caller put there.
[[nodiscard]] tl::expected<SyncItem, CryptoError> seal_media(
    const ItemKeys& keys, const PlainItem<MediaItemPayload>& item, const Digest& content_hash,
    std::optional<Bytes> thumbnail);

struct OpenedMedia {
  std::string preview;
  ItemPayload payload;
  MediaManifest manifest;
  Key32 media_key;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  MediaPlan plan;
  std::string item_id;
  ItemKind kind = ItemKind::Image;
};

[[nodiscard]] tl::expected<OpenedMedia, CryptoError> open_media_manifest(const ItemKeys& keys,
                                                                         const SyncItem& item);

// Verifies one download chunk by chunk, in index order, hashing the plaintext as it arrives.
class MediaOpener {
 public:
  explicit MediaOpener(const OpenedMedia& media);

  // Opens the chunk whose index is next; the index advances only on success.
  [[nodiscard]] tl::expected<SecretBytes, CryptoError> open_chunk(Bytes sealed);
  // Invalid "incomplete media download" before the last chunk; ContentHashMismatch when the
  // plaintext's SHA-256 differs from the manifest's.
  [[nodiscard]] tl::expected<void, CryptoError> finish() &&;

 private:
  Key32 key_;
  std::string item_id_;
  ItemKind kind_;
  MediaPlan plan_;
  std::vector<std::uint8_t> expected_sha256_;
  Sha256 hash_;
  std::uint32_t next_ = 0;
};

}  // namespace zorvane::crypto
