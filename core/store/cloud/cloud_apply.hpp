#pragma once
// Applying a page of operations pulled from the sync server: adds of other devices become items
// (or aliases of an identical local item), pins and unpins are ordered by the server's sequence
// numbers, and a remote delete removes a local item once no server id stands for it any more; the
// page's key-value marks, the item limit and the new last_seq go with it, all in one write
// transaction. An error aborts the whole page. Operations that cannot or need not be applied are
// counted, not failed. The caller opens the sealed items first and hands over what they opened to;
// the store's receivers hear of a page once it is committed.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/history/delete.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/store_error.hpp"
#include "core/store/cloud/sync_session.hpp"
#include "core/store/cloud/synced_items.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "proto/item_payload.hpp"
#include "proto/sync_op.hpp"

namespace zorvane::store {

class Store;

// The tallies of one page, kept by the caller and discarded with a rolled-back page.
struct CloudApplyCounters {
  std::uint32_t inserted = 0;         // new item rows
  std::uint32_t deduplicated = 0;     // incoming items attached to an existing item as an alias
  std::uint32_t pins_applied = 0;     // pins or unpins that changed an item's pinned_at
  std::uint32_t deletes_applied = 0;  // remote deletes that removed a local item
  std::uint32_t own_echoes = 0;       // this device's own operations coming back
  std::uint32_t skipped = 0;          // valid, but without effect or not applicable
  std::uint32_t invalid = 0;          // failed the checks, or could not be opened
  bool changed = false;               // the history changed
  friend bool operator==(const CloudApplyCounters&, const CloudApplyCounters&) = default;
};

// A received image whose manifest opened and passed the receiver's checks (a PNG within the
// limits, a thumbnail that matches its description, a content hash that matches the digest).
struct OpenedRemoteImage {
  std::optional<std::array<std::uint8_t, 32>> digest;  // none: the image takes no part in duplicate matching
  std::int64_t size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  proto::ItemPayload payload;
  std::optional<std::vector<std::uint8_t>> thumbnail;
};

// One pulled operation with what its item opened to: `text` for a text item whose payload opened,
// `image` for an image item that opened and passed the checks, `file_set` for a file set whose
// manifest opened and matches its hash; none of them for one that did not.
struct OpenedCloudOp {
  proto::ServerOpWire op;
  std::optional<proto::ItemPayload> text;
  std::optional<OpenedRemoteImage> image;
  std::optional<OpenedRemoteFileSet> file_set;
};

// Who applies: the store and this device's id on the account.
struct CloudApplier {
  Store& store;
  std::string_view device_id;
};

// Where an applied page's automatic-download candidates go: `mutex` is held across the page's
// commit, and `take` runs under it once the commit succeeded, so that the download task never sees
// a candidate whose row is not committed yet.
struct DownloadCandidateSink {
  base::Mutex* mutex = nullptr;
  std::function<void(std::vector<AutoDownloadCandidate>)> take;
};

// How a page is applied: an ordinary catch-up, a page of a history pass with more to come, or the
// page that ends the history pass.
enum class CloudPageMode : std::uint8_t { Normal, HistoryMore, HistoryLast };

struct CloudPageOutcome {
  std::optional<std::string> top_id;  // the most recently used item afterwards
  std::int64_t last_seq = 0;
  CloudApplyCounters counters;
  bool trimmed = false;          // the item limit removed at least one item
  bool remote_origin = false;    // an inserted item came from another device
  std::uint64_t queued_ops = 0;  // outbox ops the apply queued (pins carried over to aliases)
};

// One pulled page and what the session decided about it; borrowed for the call.
struct CloudPage {
  const SyncSession& session;  // its device id is this device's id on the account
  const base::CancelToken& stop;
  const DownloadCandidateSink* downloads = nullptr;  // none: no automatic downloads queued
  std::vector<OpenedCloudOp> ops;                    // in ascending seq
  std::int64_t head = 0;
  CloudPageMode mode = CloudPageMode::Normal;
  bool more = false;
};

// Applies the page's operations above the stored last_seq in their order, writes
// "sync_catching_up" from `more`, "sync_history" by mode (HistoryLast also raises last_seq to
// `head`), enforces the item limit, stores last_seq and commits. After the commit the files of
// removed items are deleted, then the store's receivers are told: the sync signal when the page
// queued outbox ops (announce_ops_queued), RemoteItemsChanged and ItemsChanged naming `top_id` when
// the history changed or was trimmed (announce_synced_changes). A stopped run or a changed session
// fails with "sync session changed", no sync state row with "not logged in to sync"; every failure
// rolls the page back and tells nobody.
[[nodiscard]] StoreResult<CloudPageOutcome> apply_cloud_page(Store& store, const CloudPage& page);

// The inserter a sign-in hands to restore_detached_items: images through insert_remote_image with
// what `open_image` makes of them, file sets through insert_synced_item with what `open_files`
// makes of them, both with the restore flag. A wire record that does not read as a SyncItem is not
// restored.
using RemoteImageOpener = std::function<std::optional<OpenedRemoteImage>(const proto::SyncItem&)>;
using RemoteFileSetOpener = std::function<std::optional<OpenedRemoteFileSet>(const proto::SyncItem&)>;
[[nodiscard]] RestoreItemInserter remote_item_inserter(Store& store, RemoteImageOpener open_image,
                                                       RemoteFileSetOpener open_files);

}  // namespace zorvane::store
