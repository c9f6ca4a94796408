#pragma once
// Store-side pieces of items received from cloud sync: the counters a batch apply adds up, the
// duplicate lookup for received file sets, and the classification of the last sync error for the UI.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/store/sqlite.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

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

}  // namespace zorvane::store
