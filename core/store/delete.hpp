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

#include "core/store/sql_fwd.hpp"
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

// Deletes the oldest removable items beyond `limit` inside the caller's write transaction; files
// are the caller's to remove after its commit. Nothing for a limit of 0 or less, or while a
// full-history sync is due. `keep_id`, when given, is never deleted: a capture passes the item it
// has just stored.
[[nodiscard]] StoreResult<TrimOutcome> trim_history(sql::Connection& conn, std::int64_t limit,
                                                    std::optional<std::string_view> keep_id = std::nullopt);

// "SELECT COUNT(*) FROM items" on the given connection.
[[nodiscard]] StoreResult<std::int64_t> count_items(sql::Connection& conn);
// Sets the store's cached count from `count_items` (a negative count as 0).
[[nodiscard]] StoreResult<void> refresh_cached_item_count(Store& store, sql::Connection& conn);

// Whether one of the ids names an item received from another device.
[[nodiscard]] StoreResult<bool> any_remote_origin(sql::Connection& conn, const std::vector<std::string>& ids);

[[nodiscard]] StoreResult<bool> is_media_upload_posting(sql::Connection& conn, std::string_view item_id);

// The body of "zorvane-core-cleanup": a clean-up pass about every 60 seconds until the signal's
// stop flag is set or the store is gone. Holds the store only while a pass runs.
void cleanup_thread(std::shared_ptr<CleanupSignal> signal, std::weak_ptr<Store> store);

// The LAN group's removals. With `every_device` and a roster, clears the unpinned history in
// batches of at most 500 items, logging their deletion for the group; otherwise the plain clear.
// `announce` (the caller's notification handle) makes the removals known to listeners.
[[nodiscard]] StoreResult<std::uint64_t> clear_history_batches(Store& store, bool announce, bool every_device);
// Removes one item from this device only: hidden from the group, nothing logged.
[[nodiscard]] StoreResult<bool> delete_item_this_device(Store& store, bool announce, std::string_view item_id);

}  // namespace zorvane::store
