#pragma once
// Removing items from the history: one item, the unpinned history, and the retention rules (age
// and item limits) that the clean-up thread applies once a minute. Each runs as one write
// transaction; media files go only after the commit, and notices only after the writer is released.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store_error.hpp"

namespace zorvane::store {

class Store;
struct CleanupSignal;

// A deleted item whose files may have to go.
struct RemovedMedia {
  std::string id;
  std::optional<std::string> blob_path;  // as it was before the delete
  friend bool operator==(const RemovedMedia&, const RemovedMedia&) = default;
};

struct RemoveOutcome {
  bool removed = false;
  std::optional<std::string> latest_id;
};

struct ClearOutcome {
  std::uint64_t removed = 0;
  std::optional<std::string> latest_id;
};

struct RetentionOutcome {
  std::uint64_t aged_out = 0;
  std::uint64_t trimmed = 0;
  std::optional<std::string> latest_id;
};

struct TrimOutcome {
  std::uint64_t trimmed = 0;
  std::vector<RemovedMedia> removed_media;
};

// Items that retention may delete: not pinned, no media upload in flight or parked for a quota
// retry, no unsent add operation.
inline constexpr std::string_view kRemovableItemCondition =
    "pinned_at IS NULL AND NOT EXISTS (\n"
    "SELECT 1 FROM media_upload WHERE item_id = items.id\n"
    "AND (state NOT IN ('cleanup', 'failed') OR quota_retry_at IS NOT NULL)\n"
    ") AND NOT EXISTS (SELECT 1 FROM outbox WHERE item_id = items.id AND type = 1)";

// A clear that stopped on `error`. A clear in batches keeps what its committed batches removed
// (`removed` items, their deletions logged for the group): a caller must not tell the user that
// nothing was removed when `removed` is above 0. Clearing again removes the rest.
struct ClearStopped {
  StoreError error;
  std::uint64_t removed = 0;
  [[nodiscard]] std::string message() const { return error.message(); }
};

// The LAN group's removals. With `every_device` and a roster, clears the unpinned history in
// batches of at most 500 items, logging their deletion for the group; otherwise the plain clear.
// `announce` (the caller's notification handle) makes the removals known to listeners. The number
// of items removed, or why the clear stopped and how many items it had removed by then.
[[nodiscard]] tl::expected<std::uint64_t, ClearStopped> clear_history_batches(Store& store, bool announce,
                                                                              bool every_device);
// Removes one item from this device only: hidden from the group, nothing logged.
[[nodiscard]] StoreResult<bool> delete_item_this_device(Store& store, bool announce, std::string_view item_id);

// After a deletion's commit: wakes the sync signal, advances the change watch and emits an
// items-changed event naming the latest item.
void announce_items_deleted(Store& store);

}  // namespace zorvane::store
