/*
 * Opens the sealed manifest of an image or file set from another device and turns it into the
 * record the store keeps without the media bytes. Opening is a chain of checks in which the first
 * failure answers none, so the caller gets either a complete record or nothing.
 * remote_media_inserter packs both openers into the callback used for restoring items. The
 * remaining functions hand the session and the row's two ids to the store, which does the session
 * check.
 */
#include "core/cloud/remote_media.hpp"

#include "core/media/image.hpp"
#include "core/store/cloud/cloud_media_jobs.hpp"
#include "crypto/media.hpp"
#include "proto/item_payload.hpp"

namespace zorvane::cloud {

namespace {

using store::StoreResult;

// Metadata that is absent counts as not PNG, so callers need no separate presence check.
bool png_meta(const std::optional<proto::MediaImage>& meta) { return meta && meta->mime == "image/png"; }

// The manifest's image and thumbnail against what a receiver accepts.
bool usable_image(const crypto::OpenedMedia& opened) {
  const auto& m = opened.manifest;
  if (!png_meta(m.image)) return false;
  const auto w = m.image->w;
  const auto h = m.image->h;
  if (w < 1 || w > kMaxRemoteImageSide || h < 1 || h > kMaxRemoteImageSide) return false;
  // Both sides can pass while the area does not: 16384 by 16384 is 268,435,456 pixels, far over
  // the 40,000,000 allowed.
  if (static_cast<std::uint64_t>(w) * h > kMaxRemoteImagePixels) return false;
  if (m.len < 1 || m.len > kMaxRemoteImageBytes) return false;
  const bool has_bytes = opened.thumbnail.has_value();
  const bool has_meta = m.thumb.has_value();
  // A thumbnail is optional, but its bytes and its metadata must come together; one without the
  // other refuses the image.
  if (!has_bytes && !has_meta) return true;
  if (has_bytes != has_meta) return false;
  if (!png_meta(m.thumb) || m.thumb->w > kMaxRemoteThumbnailSide || m.thumb->h > kMaxRemoteThumbnailSide) return false;
  // The size declared in the manifest must equal the one read from the PNG itself, so a false
  // declaration is refused.
  const auto size = media::is_png_within_limits(*opened.thumbnail);
  if (!size || size->width != m.thumb->w || size->height != m.thumb->h) return false;
  // The digest is not kept; that it can be computed at all is the test the thumbnail has to pass.
  return media::png_pixel_digest(*opened.thumbnail).has_value();
}

}  // namespace

std::optional<store::OpenedRemoteImage> open_remote_image(const crypto::ItemKeys& keys, const proto::SyncItem& item) {
  auto opened = crypto::open_media_manifest(keys, item);
  // usable_image also establishes that manifest.image is set, which the width and height reads
  // below rely on.
  if (!opened || opened->kind != proto::ItemKind::Image || !usable_image(*opened)) return std::nullopt;
  const auto& preview = opened->preview;
  const auto digest = proto::digest_from_json(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()));
  store::OpenedRemoteImage image;
  if (digest) {
    const auto expected = keys.content_hash(proto::ItemKind::Image, *digest);
    // The length is tested first because std::equal takes its range from `expected` and would read
    // past the end of a shorter item hash.
    if (item.hash.size() != 32 || !std::equal(expected.begin(), expected.end(), item.hash.begin())) return std::nullopt;
    image.digest = *digest;
  }
  // The limits checked above keep these values well inside the signed range, so the casts lose
  // nothing.
  image.size = static_cast<std::int64_t>(opened->manifest.len);
  image.width = static_cast<std::int64_t>(opened->manifest.image->w);
  image.height = static_cast<std::int64_t>(opened->manifest.image->h);
  image.payload = std::move(opened->payload);
  image.thumbnail = std::move(opened->thumbnail);
  return image;
}

std::optional<store::OpenedRemoteFileSet> open_remote_file_set(const crypto::ItemKeys& keys,
                                                               const proto::SyncItem& item) {
  auto opened = crypto::open_media_manifest(keys, item);
  if (!opened) return std::nullopt;
  const auto digest = crypto::payload_matches_hash(opened->preview, item.hash, keys);
  if (!digest) return std::nullopt;
  // The payload and the file list are moved out, so `opened` must not be read after this.
  return store::OpenedRemoteFileSet{.digest = *digest,
                                    .size = opened->manifest.len,
                                    .payload = std::move(opened->payload),
                                    .files = std::move(opened->manifest.files)};
}

store::RestoreItemInserter remote_media_inserter(store::Store& store, const crypto::ItemKeys& keys) {
  // Each lambda keeps its own copy of the keys, so the inserter may be called after the caller's
  // `keys` is gone.
  return store::remote_item_inserter(
      store, [keys](const proto::SyncItem& item) { return open_remote_image(keys, item); },
      [keys](const proto::SyncItem& item) { return open_remote_file_set(keys, item); });
}

StoreResult<bool> remote_media_current(store::Store& store, const CloudSession& session, std::string_view item_id,
                                       std::string_view remote_id) {
  return store::remote_media_exists_in_session(store, session, item_id, remote_id);
}

StoreResult<bool> mark_remote_media_expired(store::Store& store, const CloudSession& session, std::string_view item_id,
                                            std::string_view remote_id) {
  return store::mark_remote_media_expired_in_session(store, session, item_id, remote_id);
}

StoreResult<void> clear_remote_media_expired(store::Store& store, const CloudSession& session, std::string_view item_id,
                                             std::string_view remote_id) {
  return store::clear_remote_media_expired_in_session(store, session, item_id, remote_id);
}

}  // namespace zorvane::cloud
