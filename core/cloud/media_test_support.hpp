// Media items as another device of the account seals them, with their sealed chunks: images (with
// or without a thumbnail) and file sets. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cloud/apply_test_support.hpp"
#include "core/media/image.hpp"
#include "core/media/image_test_support.hpp"
#include "crypto/media.hpp"
#include "crypto/test_support.hpp"
#include "proto/item_payload.hpp"

namespace zorvane::cloud::testing {

// The blobs are in chunk order. They stay empty when a length was only declared, and the item
// stays default-constructed when sealing failed.
struct SealedMedia {
  proto::SyncItem item;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> blobs;  // id, sealed chunk
};

// What a test can bend in an otherwise consistent image. `thumbnail` is the bytes that get sealed
// and `thumb` the metadata in the manifest; neither is derived from the other, so a test wanting
// both to agree sets both.
struct ImageShape {
  std::optional<proto::MediaImage> image;  // the manifest's image metadata (default: the PNG's)
  std::optional<std::vector<std::uint8_t>> thumbnail;
  std::optional<proto::MediaImage> thumb;
  std::optional<std::string> preview;  // default: the pixel digest as JSON
  std::optional<std::uint64_t> declared_len;  // default: the bytes' length
  std::uint32_t chunk_size = 1024;
  // Chunk i gets the test id blob_base + i, so items used together need bases further apart than
  // their chunk counts. The defaults 700 for images and 760 for file sets leave room for 60
  // chunks.
  unsigned blob_base = 700;
  std::string device_id = kOtherDevice;  // the device that posts it
};

// Seals `plain` as a media item whose manifest the caller completes in `fill`.
template <class Fill>
SealedMedia seal_media_bytes(const crypto::ItemKeys& keys, const std::string& id, proto::ItemKind kind,
                             const std::vector<std::uint8_t>& plain, std::uint32_t chunk_size, unsigned blob_base,
                             const std::string& preview, const crypto::Digest& content_hash,
                             std::optional<std::vector<std::uint8_t>> thumbnail, Fill fill,
                             std::optional<std::uint64_t> declared_len = std::nullopt,
                             const std::string& device_id = kOtherDevice) {
  SealedMedia out;
  // A declared length stands for bytes that are never sealed: only the manifest's sizes follow it.
  const auto plan = crypto::MediaPlan::create(declared_len.value_or(plain.size()), chunk_size).value();
  proto::MediaManifest m;
  // The key is filled from the low byte of the base: 700 gives 188 and 760 gives 248. Bases 256
  // apart therefore share a key.
  const zorvane::Key32 media_key = crypto::testing::filled_key(static_cast<std::uint8_t>(blob_base));
  m.key = zorvane::WipedBytes(std::vector<std::uint8_t>(media_key.span().begin(), media_key.span().end()));
  m.chunk_size = plan.chunk_size;
  m.len = plan.len;
  m.padded_len = plan.padded_len;
  // The digest covers the bytes actually passed in, even when another length is declared.
  const crypto::Digest sha = crypto::sha256({crypto::Bytes(plain)});
  m.sha256.assign(sha.begin(), sha.end());
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < plan.chunks; ++i) {
    const std::string blob = crypto::testing::test_id(blob_base + i);
    m.chunks.push_back({blob, plan.chunk_sealed_len(i)});
    const auto real = plan.chunk_real_len(i);
    // The manifest entry above is kept, but sealing is skipped, because a declared length may
    // reach past the end of `plain`.
    if (declared_len) continue;
    auto env = crypto::seal_media_chunk(plan, media_key, id, kind, i, crypto::Bytes(plain.data() + offset, real));
    EXPECT_TRUE(env.has_value());
    out.blobs.emplace_back(blob, std::vector<std::uint8_t>(env->bytes().begin(), env->bytes().end()));
    // Moves by the real length, not the padded one, so the next chunk starts where this one's
    // content ended.
    offset += real;
  }
  // Runs after the common fields are set and before the manifest is moved into the payload, so
  // `fill` can replace any of them and its changes are sealed.
  fill(m);
  proto::MediaItemPayload payload;
  payload.item.source_app = "painter";
  payload.media = std::move(m);
  // The initializers are positional and must follow the member order that seal_item_media spells
  // out by name. The preview is passed as a view of the caller's string, which lasts until the
  // sealing below is done.
  const crypto::PlainItem<proto::MediaItemPayload> plain_item{
      id, device_id, payload,
      crypto::Bytes(reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()), 1'700'000'000'000,
      plan.padded_len, kind};
  std::optional<crypto::Bytes> thumb;
  if (thumbnail) thumb = crypto::Bytes(*thumbnail);
  auto sealed = crypto::seal_media(keys, plain_item, content_hash, thumb);
  EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().message());
  if (sealed) out.item = std::move(*sealed);
  return out;
}

// A w × h PNG of one colour.
inline std::vector<std::uint8_t> solid_png(std::uint32_t w, std::uint32_t h, std::uint8_t shade = 90) {
  // Only `shade` varies the colour, so two pictures of the same size differ exactly when their
  // shades do.
  return media::testing::encode(media::testing::solid(w, h, shade, 20, 200, 255), w, h);
}

inline SealedMedia sealed_image(const crypto::ItemKeys& keys, const std::string& id,
                                const std::vector<std::uint8_t>& png, ImageShape shape = {}) {
  const auto digested = media::png_pixel_digest(png);
  EXPECT_TRUE(digested.has_value());
  // A PNG that cannot be read has already failed the expectation; a zero digest and 0 × 0
  // dimensions let the helper finish.
  const crypto::Digest pixels = digested ? digested->digest : crypto::Digest{};
  const std::string preview = shape.preview.value_or(proto::digest_to_json(pixels));
  // Always taken from the real pixels, so overriding `preview` gives an item whose preview and
  // content hash disagree.
  const crypto::Digest hash = keys.content_hash(proto::ItemKind::Image, pixels);
  proto::MediaImage meta{"image/png", digested ? digested->width : 0, digested ? digested->height : 0};
  return seal_media_bytes(
      keys, id, proto::ItemKind::Image, png, shape.chunk_size, shape.blob_base, preview, hash, shape.thumbnail,
      [&](proto::MediaManifest& m) {
        m.image = shape.image.value_or(meta);
        m.thumb = shape.thumb;
      },
      shape.declared_len, shape.device_id);
}

// A file set: `contents` holds every file's bytes back to back in entry order.
inline SealedMedia sealed_file_set(const crypto::ItemKeys& keys, const std::string& id,
                                   std::vector<proto::MediaFileEntry> entries,
                                   const std::vector<std::uint8_t>& contents, std::uint32_t chunk_size = 1024,
                                   unsigned blob_base = 760, const std::string& device_id = kOtherDevice) {
  const crypto::Digest sha = crypto::sha256({crypto::Bytes(contents)});
  // The digest is made from the entries together with the hash of all contents. Entries it does
  // not accept make value() throw, which ends the test.
  const crypto::Digest digest = crypto::hash_file_entries(entries, crypto::Bytes(sha)).value();
  const crypto::Digest hash = keys.content_hash(proto::ItemKind::File, digest);
  return seal_media_bytes(keys, id, proto::ItemKind::File, contents, chunk_size, blob_base,
                          proto::digest_to_json(digest), hash, std::nullopt,
                          [&](proto::MediaManifest& m) { m.files = entries; }, std::nullopt, device_id);
}

}  // namespace zorvane::cloud::testing
