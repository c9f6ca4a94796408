#pragma once
// Remote media records: an image or a file set another device added is opened and checked here
// before the store records it without its bytes, and the record's `expired` flag follows what the
// server answers for its blocks.

#include <string_view>

#include "core/cloud/session.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/cloud/cloud_apply.hpp"
#include "core/store/store.hpp"
#include "core/store/cloud/synced_items.hpp"
#include "crypto/keys.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::cloud {

// The largest image a receiver takes (32 MiB) and its pixel limits.
inline constexpr std::uint64_t kMaxRemoteImageBytes = 0x2000000;
inline constexpr std::uint32_t kMaxRemoteImageSide = 16384;
inline constexpr std::uint64_t kMaxRemoteImagePixels = 40'000'000;
inline constexpr std::uint32_t kMaxRemoteThumbnailSide = 256;

// Opens one remote image's manifest and checks it against what a receiver accepts: none when the
// manifest does not open, is not a PNG within the limits, has a bad thumbnail, or its hash does not
// match its digest. The store records what this gives (store::insert_remote_image).
[[nodiscard]] std::optional<store::OpenedRemoteImage> open_remote_image(const crypto::ItemKeys& keys,
                                                                        const proto::SyncItem& item);

// Opens one remote file set's manifest: none when it does not open or the digest its sealed preview
// carries does not hash to the item's hash under the file kind (the kind byte the sender hashed
// with). The store records what this gives (store::insert_synced_item).
[[nodiscard]] std::optional<store::OpenedRemoteFileSet> open_remote_file_set(const crypto::ItemKeys& keys,
                                                                            const proto::SyncItem& item);

// The inserter a sign-in hands to restore_detached_items: images opened by open_remote_image, file
// sets by open_remote_file_set, both with the restore flag (store::remote_item_inserter).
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
