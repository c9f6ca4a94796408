#pragma once
// The group's automatic downloads: one task per open group that fetches recent remote originals by
// itself, newest first, within the user's limit, one at a time, and sleeps while there is nothing
// to fetch. An item it tried is not tried again until a member comes online (the media state's
// wake-up), however often the store changes; an item the user cancelled waits for a manual download.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/peer/media/blob_fetch.hpp"
#include "core/store/store.hpp"

namespace zorvane::peer {

// Runs until `shutdown` is cancelled, the downloads record is gone or the store closes. It holds
// the record only while it queries or downloads.
[[nodiscard]] base::Task<void> peer_auto_download_task(std::weak_ptr<BlobDownloads> downloads, base::CancelToken shutdown,
                                                       store::StoreChangeReceiver changes);

// Serves the store's media on the node's blob links, builds the downloads record and starts its
// automatic task on `ex` (ended by the media state's token, which the node's stop cancels). The
// caller keeps the record while the group is open.
[[nodiscard]] std::shared_ptr<BlobDownloads> start_blob_service(const boost::asio::any_io_executor& ex,
                                                                std::shared_ptr<PeerNode> node, base::BlockingPool& pool);

}  // namespace zorvane::peer
