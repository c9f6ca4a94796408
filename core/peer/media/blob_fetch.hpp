#pragma once
// Fetching an item's original from the group: one attempt against one member over a blob link of
// its own (`fetch_blob_from_member`), the whole download of one item asking the connected members
// in turn until the partial file is complete and its digest checks out (`fetch_item_original`),
// and the measured entry the commands and the automatic task share (`download_item_media`).
//
// A member that cannot serve, misbehaves or cannot be reached only makes the download ask the
// next one; what it sent stays in the partial file, so the next member is asked for the rest.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "core/peer/blob_link.hpp"
#include "core/peer/media/blob_transfer.hpp"
#include "core/peer/node.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"

namespace zorvane::peer {

// The group's download bookkeeping beside the node's media tables: the node, the blocking pool
// its file and store work runs on, and the two download permits shared by manual and automatic
// downloads.
class BlobDownloads {
 public:
  BlobDownloads(std::shared_ptr<PeerNode> node, base::BlockingPool& pool) : node_(std::move(node)), pool_(&pool) {}
  [[nodiscard]] const std::shared_ptr<PeerNode>& node() const noexcept { return node_; }
  [[nodiscard]] base::BlockingPool& pool() const noexcept { return *pool_; }
  [[nodiscard]] base::AsyncSemaphore& permits() noexcept { return permits_; }
  [[nodiscard]] PeerMediaState& media() const noexcept { return *node_->media(); }

 private:
  const std::shared_ptr<PeerNode> node_;
  base::BlockingPool* const pool_;
  base::AsyncSemaphore permits_{kDownloadPermits};
};

enum class FetchAttempt : std::uint8_t { Complete, Pass };

// One attempt against `device` at `addr`: Complete exactly when the partial file holds the whole
// size afterwards; Pass when the member cannot serve; Cancelled, or Save when the file cannot be
// written. Run on a strand (the link's reader runs there).
[[nodiscard]] base::Task<tl::expected<FetchAttempt, PeerDownloadError>> fetch_blob_from_member(
    BlobDownloads& downloads, std::string item_id, const store::MediaDesc& desc, PartialBlobFile& partial,
    base::CancelToken download, Digest device, boost::asio::ip::tcp::endpoint addr);

// The same attempt over a link already opened to the member: the request from the partial file's
// end, the member's answer held to the description's size, then its chunks appended until the file
// holds the whole size. `digest` is the description's. Ends the link.
[[nodiscard]] base::Task<tl::expected<FetchAttempt, PeerDownloadError>> fetch_blob_over_link(
    BlobDownloads& downloads, std::string item_id, const store::MediaDesc& desc, Digest digest,
    PartialBlobFile& partial, base::CancelToken download, SessionLink link);

// Downloads the item's original and hands the verified file to the media store. `started` is set
// to the size once the download is registered (the Started event is sent then); `last_asked` to
// each member before it is asked. `automatic` downloads also require room on the volume for the
// rest of the original before the partial file grows.
[[nodiscard]] base::Task<tl::expected<void, PeerDownloadError>> fetch_item_original(
    std::shared_ptr<BlobDownloads> downloads, std::string item_id, base::CancelToken parent, bool automatic,
    std::optional<std::uint64_t>& started, std::optional<Digest>& last_asked);

// `fetch_item_original`, then Done or Failed on the node's event channel when it had started.
[[nodiscard]] base::Task<tl::expected<void, PeerDownloadError>> download_item_media(
    std::shared_ptr<BlobDownloads> downloads, std::string item_id, base::CancelToken parent, bool automatic);

}  // namespace zorvane::peer
