#pragma once
// How one operation pulled from the sync server changes the history: adds of other devices become
// items (or aliases of an identical local item), pins and unpins are ordered by the server's
// sequence numbers, and a remote delete removes a local item once no server id stands for it any
// more. Everything runs on the store's writer connection inside the page's transaction; an error
// aborts the whole page. Operations that cannot or need not be applied are counted, not failed.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/delete.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/synced_items.hpp"
#include "core/sync/sync_error.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "base/oneshot.hpp"
#include "base/signal.hpp"
#include "crypto/keys.hpp"
#include "proto/sync_op.hpp"

namespace zorvane::store {
class Store;
}

namespace zorvane::cloud {

// The tallies of one page, kept by the caller and discarded with a rolled-back page.
struct ApplyCounters {
  std::uint32_t inserted = 0;         // new item rows
  std::uint32_t deduplicated = 0;     // incoming items attached to an existing item as an alias
  std::uint32_t pins_applied = 0;     // pins or unpins that changed an item's pinned_at
  std::uint32_t deletes_applied = 0;  // remote deletes that removed a local item
  std::uint32_t own_echoes = 0;       // this device's own operations coming back
  std::uint32_t skipped = 0;          // valid, but without effect or not applicable
  std::uint32_t invalid = 0;          // failed the checks, or could not be opened
  bool changed = false;               // the history changed
  friend bool operator==(const ApplyCounters&, const ApplyCounters&) = default;
};

using DownloadResult = tl::expected<void, SyncDownloadError>;

// The automatic download running now: its item, its cancellation token (shared with the task and
// a joined request), its number within the queue, and the one user request waiting for its result.
struct AutoDownloadJob {
  std::string item_id;
  base::CancelToken cancel;
  std::uint64_t serial = 0;
  std::optional<base::OneShotSender<DownloadResult>> joined;
};

// The media items an applied page leaves without their media, waiting for the automatic
// download task, and the job slot. Lock order: the store's writer, then this mutex; never the
// other way round. The operations are in auto_download.hpp.
struct AutoDownloadQueue {
  base::Mutex mutex;
  std::deque<store::AutoDownloadCandidate> pending GUARDED_BY(mutex);
  std::optional<AutoDownloadJob> current GUARDED_BY(mutex);
  std::uint64_t next_serial GUARDED_BY(mutex) = 1;
  std::shared_ptr<base::Signal> wake = std::make_shared<base::Signal>();
};

// Who applies: the account's item keys and this device's id on the account.
struct ApplyContext {
  store::Store& store;
  const crypto::ItemKeys& keys;
  std::string_view device_id;
};

// Applies one pulled operation inside the caller's transaction on `conn` (the writer). The caller
// hands a page's operations in ascending seq, only those above the stored last_seq. Removed local
// items are appended to `removed`; their files go after the commit.
[[nodiscard]] store::StoreResult<void> apply_remote_op(store::sql::Connection& conn, const ApplyContext& ctx,
                                                       const proto::ServerOpWire& op, ApplyCounters& counters,
                                                       std::vector<store::RemovedMedia>& removed);

// Commits the page. With candidates, the queue's mutex is held across the commit so that the
// download task never sees a candidate whose row is not committed yet; they are queued (and the
// task woken once) only when the commit succeeded.
[[nodiscard]] store::StoreResult<void> finish_apply_transaction(AutoDownloadQueue* queue, store::sql::Transaction& tx,
                                                                std::vector<store::AutoDownloadCandidate> candidates);

}  // namespace zorvane::cloud
