#include "core/cloud/remote_media.hpp"

#include "base/expected_macros.hpp"
#include "core/media/image.hpp"
#include "core/store/items.hpp"
#include "core/store/media_remote.hpp"
#include "core/store/remote_pins.hpp"
#include "core/store/sync_marks.hpp"
#include "base/json.hpp"
#include "base/hash.hpp"
#include "crypto/media.hpp"
#include "proto/item_payload.hpp"

namespace zorvane::cloud {

namespace {

namespace sql = store::sql;
using store::StoreResult;

constexpr std::uint8_t kImageKind = 2;
constexpr std::int64_t kImageCategory = 4;

bool png_meta(const std::optional<proto::MediaImage>& meta) { return meta && meta->mime == "image/png"; }

// The manifest's image and thumbnail against what a receiver accepts.
bool usable_image(const crypto::OpenedMedia& opened) {
  const auto& m = opened.manifest;
  if (!png_meta(m.image)) return false;
  const auto w = m.image->w;
  const auto h = m.image->h;
  if (w < 1 || w > kMaxRemoteImageSide || h < 1 || h > kMaxRemoteImageSide) return false;
  if (static_cast<std::uint64_t>(w) * h > kMaxRemoteImagePixels) return false;
  if (m.len < 1 || m.len > kMaxRemoteImageBytes) return false;
  const bool has_bytes = opened.thumbnail.has_value();
  const bool has_meta = m.thumb.has_value();
  if (!has_bytes && !has_meta) return true;
  if (has_bytes != has_meta) return false;
  if (!png_meta(m.thumb) || m.thumb->w > kMaxRemoteThumbnailSide || m.thumb->h > kMaxRemoteThumbnailSide) return false;
  const auto size = media::is_png_within_limits(*opened.thumbnail);
  if (!size || size->width != m.thumb->w || size->height != m.thumb->h) return false;
  return media::png_pixel_digest(*opened.thumbnail).has_value();
}

StoreResult<void> insert_remote_row(sql::Connection& conn, const proto::SyncItem& item, std::string_view local_id,
                                    const std::optional<std::vector<std::uint8_t>>& thumbnail) {
  std::string wire;
  if (!json::write_json(wire, item)) return tl::unexpected(store::StoreError::serialization("media sync item"));
  std::optional<std::span<const std::uint8_t>> thumb;
  if (thumbnail) thumb = std::span<const std::uint8_t>(*thumbnail);
  return store::insert_media_remote(conn, item.id, local_id, wire, thumb);
}

}  // namespace

StoreResult<void> insert_remote_media_item(sql::Connection& conn, store::Store& store, const crypto::ItemKeys& keys,
                                           const proto::SyncItem& item, store::RemoteApplyCounts& counts,
                                           bool restore) {
  ZV_ASSIGN_OR_RETURN(auto known, store::resolve_item_alias(conn, item.id));
  ZV_ASSIGN_OR_RETURN(bool deleted, store::is_item_deleted_remotely(conn, item.id));
  if (known || deleted) {
    ++counts.present;
    return {};
  }
  auto opened = crypto::open_media_manifest(keys, item);
  if (!opened || opened->kind != proto::ItemKind::Image || !usable_image(*opened)) {
    ++counts.skipped;
    return {};
  }
  const auto& preview = opened->preview;
  const auto digest = proto::digest_from_json(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()));
  store::HashKey hash{};
  std::optional<store::HashKey> norm_hash;
  if (digest) {
    const auto expected = keys.content_hash(proto::ItemKind::Image, *digest);
    if (item.hash.size() != 32 || !std::equal(expected.begin(), expected.end(), item.hash.begin())) {
      ++counts.skipped;
      return {};
    }
    hash = store.content_hash(kImageKind, *digest);
    auto same = store::image_by_norm_hash(conn, hash);
    if (same) {
      ZV_TRY(store::attach_duplicate_item(conn, *same, item.id, item.created_at, restore));
      ++counts.merged;
      counts.changed = true;
      return insert_remote_row(conn, item, *same, opened->thumbnail);
    }
    if (!store::is_no_row(same.error())) return tl::unexpected(std::move(same).error());
    norm_hash = hash;
  } else {
    // No digest: a hash of its own, and no part in duplicate matching.
    hash = store.content_hash(kImageKind, base::text_bytes(item.id));
  }
  const proto::ItemPayload& payload = opened->payload;
  std::optional<std::span<const std::uint8_t>> norm;
  if (norm_hash) norm = std::span<const std::uint8_t>(*norm_hash);
  ZV_ASSIGN_OR_RETURN(
   const bool inserted,
   store::insert_remote_image_item(
       conn, store::RemoteImageItem{.id = item.id,
                                    .created_at = item.created_at,
                                    .category = kImageCategory,
                                    .size = static_cast<std::int64_t>(opened->manifest.len),
                                    .hash = std::span<const std::uint8_t>(hash),
                                    .norm_hash = norm,
                                    .device_id = item.device_id,
                                    .source_app = payload.source_app,
                                    .source_title = payload.source_title,
                                    .width = static_cast<std::int64_t>(opened->manifest.image->w),
                                    .height = static_cast<std::int64_t>(opened->manifest.image->h)}));
  if (!inserted) {
    ++counts.present;
    return {};
  }
  ++counts.inserted;
  counts.changed = true;
  return insert_remote_row(conn, item, item.id, opened->thumbnail);
}

store::RestoreItemInserter remote_media_inserter(store::Store& store, const crypto::ItemKeys& keys) {
  return [&store, keys](sql::Connection& conn, const json::Value& wire) -> StoreResult<store::RestoreInsert> {
    auto text = json::to_json(wire);
    if (!text) return store::RestoreInsert{};
    auto item = proto::SyncItem::from_json(*text);
    if (!item) return store::RestoreInsert{};
    store::RemoteApplyCounts counts;
    if (item->kind == proto::ItemKind::Image) {
      ZV_TRY(insert_remote_media_item(conn, store, keys, *item, counts, true));
    } else if (item->kind == proto::ItemKind::File) {
      ZV_TRY(store::insert_synced_item(conn, store, keys, *item, counts, true));
    } else {
      return store::RestoreInsert{};
    }
    return store::RestoreInsert{counts.inserted > 0, counts.changed};
  };
}

StoreResult<bool> remote_media_current(store::Store& store, const CloudSession& session, std::string_view item_id,
                                       std::string_view remote_id) {
  const auto generation = store.reset_generation();
  auto conn = store.read();
  ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(*conn, generation, session));
  if (!current) return false;
  return store::media_remote_exists(*conn, item_id, remote_id);
}

StoreResult<bool> mark_remote_media_expired(store::Store& store, const CloudSession& session, std::string_view item_id,
                                            std::string_view remote_id) {
  ZV_ASSIGN_OR_RETURN(
   const bool changed,
   store.write_in_generation(
       [&](sql::Transaction& tx, const std::shared_ptr<const store::ResetGeneration>& generation) -> StoreResult<bool> {
         ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, session));
         if (!current) return false;
         return store::mark_media_remote_expired(tx.conn(), item_id, remote_id);
       }));
  if (changed) store.announce_media_state_changed();
  return changed;
}

StoreResult<void> clear_remote_media_expired(store::Store& store, const CloudSession& session, std::string_view item_id,
                                             std::string_view remote_id) {
  return store.write_in_generation(
      [&](sql::Transaction& tx, const std::shared_ptr<const store::ResetGeneration>& generation) -> StoreResult<void> {
        ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, session));
        if (!current) return {};
        return store::clear_media_remote_expired(tx.conn(), item_id, remote_id);
      });
}

}  // namespace zorvane::cloud
