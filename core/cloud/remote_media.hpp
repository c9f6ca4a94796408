#pragma once
// Remote media records: an image another device added is recorded here without its bytes (an items
// row with its thumbnail, and a media_remote row keeping the whole SyncItem for the download), and
// the row's `expired` flag follows what the server answers for its blocks. Everything but the flag
// updates runs on the caller's connection inside the caller's transaction.

#include <string_view>

#include "core/cloud/session.hpp"
#include "core/store/detached_media.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/store/synced_items.hpp"
#include "crypto/keys.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::cloud {

// The largest image a receiver takes (32 MiB) and its pixel limits.
inline constexpr std::uint64_t kMaxRemoteImageBytes = 0x2000000;
inline constexpr std::uint32_t kMaxRemoteImageSide = 16384;
inline constexpr std::uint64_t kMaxRemoteImagePixels = 40'000'000;
inline constexpr std::uint32_t kMaxRemoteThumbnailSide = 256;

// Records one remote image. Known ids (an alias, or deleted on the server) and existing rows count
// `present`; unusable items (manifest not opening, not a PNG within the limits, a bad thumbnail, a
// hash that does not match its digest) count `skipped`; a match of a local image's pixels merges
// into it (`merged`). Only statement and JSON-writer errors fail it. `restore` skips re-queueing
// pins of a merged duplicate.
[[nodiscard]] store::StoreResult<void> insert_remote_media_item(store::sql::Connection& conn, store::Store& store,
                                                                const crypto::ItemKeys& keys,
                                                                const proto::SyncItem& item,
                                                                store::RemoteApplyCounts& counts, bool restore);

// The inserter a sign-in hands to restore_detached_items: images through insert_remote_media_item,
// file sets through insert_synced_item, both with the restore flag. A wire record that does not
// read as a SyncItem is not restored.
[[nodiscard]] store::RestoreItemInserter remote_media_inserter(store::Store& store, const crypto::ItemKeys& keys);

// Whether the row (item id, remote id) exists (store::media_remote_exists) on a pooled read
// connection, false as well when the session is no longer current.
[[nodiscard]] store::StoreResult<bool> remote_media_current(store::Store& store, const CloudSession& session,
                                                            std::string_view item_id, std::string_view remote_id);

// Sets `expired` (the server lost the media); a change is reported to the store's listeners after
// the writer is released. Whether a row changed. Nothing is written for a session that is gone.
[[nodiscard]] store::StoreResult<bool> mark_remote_media_expired(store::Store& store, const CloudSession& session,
                                                                 std::string_view item_id, std::string_view remote_id);
// Clears it again (a block arrived); reports nothing.
[[nodiscard]] store::StoreResult<void> clear_remote_media_expired(store::Store& store, const CloudSession& session,
                                                                  std::string_view item_id, std::string_view remote_id);

}  // namespace zorvane::cloud
