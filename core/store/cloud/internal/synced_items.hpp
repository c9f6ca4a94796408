#pragma once
// The synced items operations of the cloud bookkeeping over a connection, transaction or statement,
// for the store's own files; the records and the `Store&` functions are in
// core/store/cloud/synced_items.hpp.

#include "core/store/cloud/synced_items.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// A file item with this norm hash that itself came with a remote description; a local file set with
// the same content never qualifies.
[[nodiscard]] StoreResult<std::optional<std::string>> find_synced_file_duplicate(
    sql::Connection& conn, std::span<const std::uint8_t, 32> norm_hash);

// Records a file item another device posted, before any of its bytes are here: the row, its file
// names as searchable text, the file list with the paths the files will have, and the server's
// description. An item known already (by id or alias) or deleted remotely counts `present`; one
// that did not open (`opened` none) or cannot be used counts `skipped`; an identical received set
// takes the item as an alias (`merged`). Only database and JSON-writer errors fail it. `restore`
// skips re-queueing pins.
[[nodiscard]] StoreResult<void> insert_synced_item(sql::Connection& conn, Store& store, const proto::SyncItem& item,
                                                   const std::optional<OpenedRemoteFileSet>& opened,
                                                   RemoteApplyCounts& counts, bool restore);

// Attaches the incoming server id to an existing local item with the same content: the alias row,
// last_used_at raised to the incoming created_at and, unless `skip_requeue`, this device's pending
// pin state queued again for the new id (or, without one, the local pinned state).
[[nodiscard]] StoreResult<void> attach_duplicate_item(sql::Connection& conn, std::string_view existing,
                                                      std::string_view incoming, std::int64_t created_at,
                                                      bool skip_requeue);

// Drops the queued pins and unpins of an id; the rows deleted.
[[nodiscard]] StoreResult<std::int64_t> delete_pending_pin_ops(sql::Connection& conn, std::string_view item_id);

// Deletes a local item the server deleted, with the queued pins and unpins of it and its aliases.
// None when the row does not exist; otherwise the item with its blob path, whose file the caller
// removes after its commit.
[[nodiscard]] StoreResult<std::optional<RemovedMedia>> delete_item_for_remote(sql::Connection& conn,
                                                                             std::string_view local_id);

// A media item without its media whose size is within `limit`; none otherwise and on any read error.
[[nodiscard]] std::optional<AutoDownloadCandidate> missing_blob_size(sql::Connection& conn, std::string_view id,
                                                                     std::int64_t limit);

// The automatic download limit in bytes; none when automatic downloads are off or the settings
// cannot be read.
[[nodiscard]] std::optional<std::int64_t> load_download_limits(sql::Connection& conn);

}  // namespace zorvane::store
