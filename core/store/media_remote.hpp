#pragma once
// The rows of media_remote (the remote copies of media items another device added, each keeping
// its whole SyncItem for the download) and the item reads the cloud's media work makes beside
// them. Each runs on the caller's connection, inside the caller's transaction when it writes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

[[nodiscard]] StoreResult<void> insert_media_remote(sql::Connection& conn, std::string_view remote_id,
                                                    std::string_view item_id, std::string_view wire,
                                                    std::optional<std::span<const std::uint8_t>> thumbnail);

// An image item another device added, recorded without its bytes.
struct RemoteImageItem {
  std::string_view id;
  std::int64_t created_at = 0;
  std::int64_t category = 0;
  std::int64_t size = 0;
  std::span<const std::uint8_t> hash;
  std::optional<std::span<const std::uint8_t>> norm_hash;
  std::string_view device_id;
  const std::optional<std::string>& source_app;
  const std::optional<std::string>& source_title;
  std::int64_t width = 0;
  std::int64_t height = 0;
};
// False when an item with that id exists already (nothing is written).
[[nodiscard]] StoreResult<bool> insert_remote_image_item(sql::Connection& conn, const RemoteImageItem& item);

// Whether the row (item id, remote id) exists.
[[nodiscard]] StoreResult<bool> media_remote_exists(sql::Connection& conn, std::string_view item_id,
                                                    std::string_view remote_id);
// Sets or clears the row's expired flag; whether it changed.
[[nodiscard]] StoreResult<bool> mark_media_remote_expired(sql::Connection& conn, std::string_view item_id,
                                                          std::string_view remote_id);
[[nodiscard]] StoreResult<void> clear_media_remote_expired(sql::Connection& conn, std::string_view item_id,
                                                           std::string_view remote_id);
// The rows of one remote id (a remote delete).
[[nodiscard]] StoreResult<void> delete_media_remote(sql::Connection& conn, std::string_view remote_id);

// Removes the items that have no local media file but remote copies, clears every item's
// media_cached_at and deletes every media_remote row. The number of items removed.
[[nodiscard]] StoreResult<std::uint64_t> clear_remote_media(sql::Connection& conn);

// The stored SyncItem JSON of an item's best remote copy (live first, then the smallest remote
// id); with `live_only` an expired copy is never returned.
[[nodiscard]] StoreResult<std::optional<std::string>> media_remote_wire(sql::Connection& conn,
                                                                        std::string_view item_id, bool live_only);
// The same copy with its remote id, for a download (`automatic`: live copies only).
struct RemoteCopy {
  std::string remote_id;
  std::string wire;
};
[[nodiscard]] StoreResult<std::optional<RemoteCopy>> media_remote_copy(sql::Connection& conn,
                                                                       std::string_view item_id, bool automatic);

// Whether an image or file item has its bytes; none for an id that is no such item.
[[nodiscard]] StoreResult<std::optional<bool>> media_item_has_blob(sql::Connection& conn, std::string_view item_id);
// The same, with an id that is no such item NotFound.
[[nodiscard]] StoreResult<bool> item_has_blob(sql::Connection& conn, std::string_view item_id);
// Whether an image or file item with that id has its bytes (false for any other id).
[[nodiscard]] StoreResult<bool> item_blob_exists(sql::Connection& conn, std::string_view item_id);
// Whether any item with that id has its bytes; none for an unknown id.
[[nodiscard]] StoreResult<std::optional<bool>> item_blob_present(sql::Connection& conn, std::string_view item_id);
// Any item's kind and whether it has its bytes; none for an unknown id.
struct ItemKindBlob {
  std::int64_t kind = 0;
  bool has_blob = false;
};
[[nodiscard]] StoreResult<std::optional<ItemKindBlob>> item_kind_and_blob(sql::Connection& conn,
                                                                          std::string_view item_id);

// Whether a text item's add waits in the outbox for a full cloud.
[[nodiscard]] StoreResult<std::optional<bool>> text_add_held(sql::Connection& conn, std::string_view item_id);
// A media item's sync record: its bytes, its upload row and its remote copies.
struct MediaSyncRow {
  bool has_blob = false;
  std::optional<std::string> state;
  std::optional<std::int64_t> blocks_done;
  std::optional<sql::Bytes> plan;
  std::optional<std::string> failure;
  std::int64_t kind = 0;
  bool has_remote = false;
  bool has_live_remote = false;
};
[[nodiscard]] StoreResult<std::optional<MediaSyncRow>> media_sync_row(sql::Connection& conn, std::string_view item_id);

}  // namespace zorvane::store
