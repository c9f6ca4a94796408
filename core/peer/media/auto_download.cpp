/*
 * A coroutine loop asks the store for a candidate, downloads it and asks again until a query gives
 * nothing. It then sleeps on three things at once: cancellation, a store change and the media
 * state's signal. The set of tried ids ties the wake-ups together: a change leaves it alone, the
 * signal empties it. Startup gives the loop a weak reference, so the caller's shared record
 * decides how long it goes on.
 */
#include "core/peer/media/auto_download.hpp"

#include <set>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/peer/media/store_blob_service.hpp"
#include "core/store/lan/peer_media.hpp"
#include "base/ids.hpp"

namespace zorvane::peer {

namespace asio = boost::asio;

base::Task<void> peer_auto_download_task(std::weak_ptr<BlobDownloads> weak, base::CancelToken shutdown,
                                         store::StoreChangeReceiver changes) {
  using namespace asio::experimental::awaitable_operators;
  std::set<std::string> tried;
  const auto watch = changes.watch();
  std::uint64_t seen = changes.seen();
  for (;;) {
    if (shutdown.is_cancelled()) co_return;
    std::shared_ptr<PeerMediaState> media;
    {
      const auto downloads = weak.lock();
      if (!downloads) co_return;
      media = downloads->node()->media();
      // A copy, so that cancelled ids stay out of `tried`: they are read again for each query and
      // stop counting once the media state drops them.
      std::set<std::string> exclude = tried;
      exclude.merge(media->cancelled_items());
      auto store = media->store();
      auto query = [store, exclude = std::move(exclude)] {
        return store::next_peer_media_download(*store, exclude, base::now_ms());
      };
      auto next = co_await run_store_job(downloads->pool(), std::move(query));
      // A failed query is no candidate: the task waits for the next change.
      if (next && *next) {
        // Marked before the download: after a failure the loop queries again at once and would
        // otherwise pick the same item without a pause.
        tried.insert(**next);
        auto fetching = download_item_media(downloads, **next, shutdown, true);
        (void)co_await std::move(fetching);
        continue;
      }
    }
    auto cancelled = base::wait_cancelled(shutdown);
    auto changed = base::wait_changed(*watch, seen);
    auto woken = base::wait_signal(media->changed());
    auto first = co_await (std::move(cancelled) || std::move(changed) || std::move(woken));
    if (first.index() == 0) co_return;
    if (first.index() == 1) {
      const auto& snapshot = std::get<1>(first);
      if (!snapshot) co_return;  // the store is gone
      // Without this the next wait would compare against the old version and return at once.
      seen = snapshot->version;
      continue;
    }
    tried.clear();
  }
}

std::shared_ptr<BlobDownloads> start_blob_service(const asio::any_io_executor& ex, std::shared_ptr<PeerNode> node,
                                                  base::BlockingPool& pool) {
  node->links()->set_blob_service(std::make_shared<StoreBlobService>(node->store()));
  auto downloads = std::make_shared<BlobDownloads>(node, pool);
  auto task = peer_auto_download_task(downloads, node->media()->cancel(), node->store()->subscribe_store_events());
  base::spawn(ex, std::move(task), asio::detached);
  return downloads;
}

}  // namespace zorvane::peer
