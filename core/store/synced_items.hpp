#pragma once
// Store-side pieces of items received from cloud sync: the counters a batch apply adds up, the
// insert of a received file set and its duplicate lookup, the merge of an incoming item into an
// identical local one, the removal of an item the server deleted, the automatic-download
// candidates of a page, and the classification of the last sync error for the UI. All run on the
// caller's connection (the writer inside its transaction for the writes) and commit nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/delete.hpp"
#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"
#include "proto/item_payload.hpp"
#include "proto/media_manifest.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::store {

class Store;

// Counters kept while one batch of remote items is applied; fresh per batch.
struct RemoteApplyCounts {
  std::uint32_t inserted = 0;  // new media or file items inserted
  std::uint32_t merged = 0;    // incoming items merged into an existing duplicate
  std::uint32_t present = 0;   // already known (id or alias), deleted remotely, or id already stored
  std::uint32_t skipped = 0;   // unusable: description unopened or mismatched, invalid id, no files
  bool changed = false;        // the history changed (insert or merge)
  friend bool operator==(const RemoteApplyCounts&, const RemoteApplyCounts&) = default;
};

// What the UI is told about the last sync error; `None` means the field is absent.
enum class SyncProblem : std::uint8_t {
  Forbidden = 0,
  RateLimited = 1,
  ServerError = 2,
  Rejected = 3,
  BadResponse = 4,
  CredentialMissing = 5,
  Other = 6,
  None = 255,
};

// The JSON value of the status field "problem"; none for `SyncProblem::None`.
[[nodiscard]] std::optional<std::string_view> sync_problem_json(SyncProblem problem);

// Classifies the last sync error text (none: no error).
[[nodiscard]] SyncProblem classify_sync_error(const std::optional<std::string>& text);

// A file item with this norm hash that itself came with a remote description; a local file set with
// the same content never qualifies.
[[nodiscard]] StoreResult<std::optional<std::string>> find_synced_file_duplicate(
    sql::Connection& conn, std::span<const std::uint8_t, 32> norm_hash);

// A received file set whose manifest opened and whose digest, carried in the sealed preview, hashes
// to the item's hash under the file kind (the cloud side opens it before the store records it).
struct OpenedRemoteFileSet {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t size = 0;  // the set's length, as the manifest gives it
  proto::ItemPayload payload;
  std::optional<std::vector<proto::MediaFileEntry>> files;  // the manifest's file list
};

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

struct AutoDownloadCandidate {
  std::string item_id;
  std::int64_t size = 0;
  friend bool operator==(const AutoDownloadCandidate&, const AutoDownloadCandidate&) = default;
};

// A media item without its media whose size is within `limit`; none otherwise and on any read error.
[[nodiscard]] std::optional<AutoDownloadCandidate> missing_blob_size(sql::Connection& conn, std::string_view id,
                                                                     std::int64_t limit);
// The automatic download limit in bytes; none when automatic downloads are off or the settings
// cannot be read.
[[nodiscard]] std::optional<std::int64_t> load_download_limits(sql::Connection& conn);

// The sync login as a media capture took it.
struct SyncLoginSnapshot {
  std::string account_id;
  std::string server_url;
  std::string account;
  std::string device_id;
  bool logged_in = false;
};
// Whether the snapshot is signed in and the store's note about that account and server says the
// server takes media (any state but "unknown").
[[nodiscard]] bool sync_login_matches(const Store& store, SyncLoginSnapshot snapshot);

}  // namespace zorvane::store
