#pragma once
// The media remote operations of the media over a connection, transaction or statement, for the
// store's own files; the records and the `Store&` functions are in
// core/store/media/media_remote.hpp.

#include "core/store/media/media_remote.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

[[nodiscard]] StoreResult<void> insert_media_remote(sql::Connection& conn, std::string_view remote_id,
                                                    std::string_view item_id, std::string_view wire,
                                                    std::optional<std::span<const std::uint8_t>> thumbnail);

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

[[nodiscard]] StoreResult<std::optional<ItemKindBlob>> item_kind_and_blob(sql::Connection& conn,
                                                                          std::string_view item_id);

// Whether a text item's add waits in the outbox for a full cloud.
[[nodiscard]] StoreResult<std::optional<bool>> text_add_held(sql::Connection& conn, std::string_view item_id);

[[nodiscard]] StoreResult<std::optional<MediaSyncRow>> media_sync_row(sql::Connection& conn, std::string_view item_id);

}  // namespace zorvane::store
