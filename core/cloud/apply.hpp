#pragma once
// The cloud side of applying pulled operations: the sealed items are opened here, before the store
// applies the page (core/store/cloud/cloud_apply.hpp), and the automatic-download queue an applied page
// feeds.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/history/delete.hpp"
#include "core/store/cloud/cloud_apply.hpp"
#include "core/store/cloud/synced_items.hpp"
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

using ApplyCounters = store::CloudApplyCounters;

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

// Who applies: the store and this device's id on the account.
using ApplyContext = store::CloudApplier;

// The operation with its item opened under `keys`: the payload of a text item, the checked
// manifest of an image or a file set (remote_media.hpp's open_remote_image, open_remote_file_set).
// Only adds of another device are opened; what does not open is left empty, and the store counts it.
[[nodiscard]] store::OpenedCloudOp open_cloud_op(const crypto::ItemKeys& keys, std::string_view device_id,
                                                 proto::ServerOpWire op);

// The queue as the store's sink of an applied page's candidates: its mutex is held across the
// page's commit; the candidates are queued, and the task woken once, only when the commit succeeded.
[[nodiscard]] store::DownloadCandidateSink download_sink(AutoDownloadQueue& queue);

}  // namespace zorvane::cloud
