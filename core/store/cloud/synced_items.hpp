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

#include "core/store/history/delete.hpp"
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

// A received file set whose manifest opened and whose digest, carried in the sealed preview, hashes
// to the item's hash under the file kind (the cloud side opens it before the store records it).
struct OpenedRemoteFileSet {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t size = 0;  // the set's length, as the manifest gives it
  proto::ItemPayload payload;
  std::optional<std::vector<proto::MediaFileEntry>> files;  // the manifest's file list
};

struct AutoDownloadCandidate {
  std::string item_id;
  std::int64_t size = 0;
  friend bool operator==(const AutoDownloadCandidate&, const AutoDownloadCandidate&) = default;
};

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
