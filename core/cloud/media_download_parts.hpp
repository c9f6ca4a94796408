// A media download's parts shared by its units: the image's keeping (media_download_image.cpp),
// the file set's (media_download_files.cpp), and the blocks' fetching with the download's start
// (media_download.cpp). As one unit they took close to a minute to compile in the release build.
// Only those units include this.
#pragma once

#include "base/expected_macros.hpp"
#include "core/cloud/media_download.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/cloud/auto_download.hpp"
#include "core/cloud/media_upload_window.hpp"
#include "core/cloud/remote_media.hpp"
#include "core/media/image.hpp"
#include "core/media/png_stream.hpp"
#include "core/store/history/items.hpp"
#include "core/store/cloud/cloud_media_jobs.hpp"
#include "core/store/media/media_remote.hpp"
#include "core/store/media/received_media.hpp"
#include "core/sync/server_url.hpp"
#include "base/flight.hpp"
#include "base/hash.hpp"
#include "base/signal.hpp"
#include "crypto/media.hpp"
#include "crypto/primitives.hpp"
#include "proto/ids.hpp"

namespace zorvane::cloud::media_download_parts {

namespace fs = std::filesystem;
using Kind = SyncDownloadError::Kind;
using BlockResult = tl::expected<std::vector<std::uint8_t>, SyncDownloadError>;

inline SyncDownloadError storage(const store::StoreError& e) { return SyncDownloadError::from_store_error(e); }

// The store's receive errors as the download reports them.
inline SyncDownloadError from_receive(const store::SyncDownloadError& e) {
  using R = store::SyncDownloadError::Kind;
  switch (e.kind) {
    case R::Cancelled: return Kind::Cancelled;
    case R::OriginalUnavailable: return Kind::OriginalUnavailable;
    case R::Integrity: return Kind::IntegrityFailed;
    case R::DiskSpace: return Kind::DiskSpace;
    case R::StoreFailed: return Kind::StoreFailed;
    case R::InProgress: return Kind::InProgress;
    case R::Store: break;
  }
  if (e.store) return storage(*e.store);
  return Kind::StoreFailed;
}

inline std::shared_ptr<const store::ResetGeneration> generation_of(store::Store& st) { return st.reset_generation(); }

// The item's running entry in the download registry while this download runs; on the way out it
// goes, and the failure text of a user's request, when set, becomes the item's last failure. An
// end without a text (a success, a cancel) leaves an earlier failure text in place.
class TransferGuard {
 public:
  TransferGuard(std::shared_ptr<EngineRun> run, std::string item_id) : run_(std::move(run)), id_(std::move(item_id)) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() { run_->end_download_entry(id_, std::move(reason_)); }
  void progress(std::uint64_t done, std::uint64_t total) { run_->set_download_progress(id_, DownloadProgress{done, total}); }
  void set_reason(std::string text) { reason_ = std::move(text); }

 private:
  std::shared_ptr<EngineRun> run_;
  std::string id_;
  std::optional<std::string> reason_;
};

// Whether the commit may still write: the session is current and the remote copy is still there.
inline auto original_available(std::shared_ptr<const store::ResetGeneration> generation, CloudSession session,
                               std::string item_id, std::string remote_id) {
  return store::remote_copy_still_there(std::move(generation), std::move(session), std::move(item_id),
                                        std::move(remote_id));
}

inline tl::expected<void, std::string> default_mark(const fs::path& path, bool is_dir, bool exec) {
  if (is_dir || !exec) return {};
  if (::chmod(path.c_str(), 0700) != 0) return tl::unexpected(std::string("could not set the exec bit"));
  return {};
}

inline tl::expected<std::uint64_t, std::error_code> default_free_space(const fs::path& path) {
  std::error_code ec;
  const auto info = fs::space(path, ec);
  if (ec) return tl::unexpected(ec);
  return static_cast<std::uint64_t>(info.available);
}

inline bool same_hash(const crypto::Digest& d, const std::vector<std::uint8_t>& hash) {
  return hash.size() == d.size() && std::equal(d.begin(), d.end(), hash.begin());
}

// One GET of the block with the given token; the answer judged as fetch_media_block describes.
using SealedResult = tl::expected<std::string, SyncDownloadError>;

struct BlockAnswer {
  SealedResult result;
  bool unauthorized = false;  // a 401: the caller may renew once
};

Task<OrCancelled<BlockAnswer>> get_block(EngineRun& run, const std::string& item_id, const std::string& remote_id,
                            const proto::MediaChunk& chunk, const std::string& token);

Task<OrCancelled<SealedResult>> fetch_block_inner(std::shared_ptr<EngineRun> run, std::string item_id,
                                                  std::string remote_id, proto::MediaChunk chunk,
                                                  base::CancelToken either);

// fetch_media_block with the sealed bytes as they were read.
Task<OrCancelled<SealedResult>> fetch_sealed_block(std::shared_ptr<EngineRun> run, std::string item_id,
                                                   std::string remote_id, proto::MediaChunk chunk,
                                                   base::CancelToken cancel);

inline bool cancelled(const EngineRun& run, const base::CancelToken& cancel) {
  return cancel.is_cancelled() || run.stop.is_cancelled();
}

// An image is kept (decoded) more slowly than its blocks arrive: one request at a time, the next
// asked for as each block is handed over, brings every block as soon as the server can and no
// sooner than the decoder needs it (the server shares its bandwidth between requests). A file
// set is kept faster than it arrives and has the full window from the start.
inline constexpr std::size_t kImageBlocksInFlight = 1;

// What opening a block needs, shared by the block's flights.
struct BlockKey {
  crypto::MediaPlan plan;
  Key32 key;
  std::string item_id;
  crypto::ItemKind kind = crypto::ItemKind::Image;
};

using PlainResult = tl::expected<SecretBytes, SyncDownloadError>;

// One block fetched and, as soon as it is there, opened on the blocking pool: blocks that arrive
// together are opened side by side. The plaintext is then taken in order. Its arrival is told on
// `arrivals` as well, freeing its request's slot.
Task<OrCancelled<PlainResult>> fetch_and_open(std::shared_ptr<EngineRun> run, std::string item_id, std::string remote_id,
                                 proto::MediaChunk chunk, std::uint32_t index, std::shared_ptr<const BlockKey> key,
                                 base::CancelToken cancel, std::shared_ptr<std::atomic<bool>> arrived,
                                 std::shared_ptr<base::Signal> arrivals);

// The blocks of a download, handed over in order: `window` requests are kept on their way, the
// arrival of any block sending the next request at once, whether or not the blocks before it were
// kept (at most twice the window is held). With `first_alone` the first block is asked for alone,
// so that it arrives without sharing the server's bandwidth and a slow keeper (an image's
// decoding) starts early; the window opens fully once it is there. The blocks' ends and arrivals
// are told on `events`, which the keeper's own lanes share (wait_topping_up).
class BlockFetches {
 public:
  BlockFetches(std::shared_ptr<EngineRun> run, std::string item_id, std::string remote_id,
               const crypto::OpenedMedia& opened, const base::CancelToken& cancel, std::shared_ptr<base::Signal> events,
               std::size_t window, bool first_alone)
      : run_(std::move(run)),
        item_id_(std::move(item_id)),
        remote_id_(std::move(remote_id)),
        chunks_(opened.manifest.chunks),
        key_(std::make_shared<const BlockKey>(BlockKey{opened.plan, opened.media_key, opened.item_id, opened.kind})),
        window_(cancel.child()),
        events_(std::move(events)),
        in_flight_(window),
        first_in_(!first_alone) {}

  // The plaintext of the next block in order.
  Task<PlainResult> next() {
    top_up();
    if (ahead_.empty()) {
      // Cancelled before this block was asked for, or asked for a block past the last one.
      co_return tl::unexpected(SyncDownloadError(window_.is_cancelled() ? Kind::Cancelled : Kind::IntegrityFailed));
    }
    auto got = co_await wait_topping_up(ahead_.front().flight);
    ahead_.pop_front();
    first_in_ = true;
    top_up();
    // A flight that was cancelled, or whose blocking step never ran, brings nothing.
    if (!got || !*got) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    co_return std::move(**got);
  }

  // Waits for `flight` (a block's, or a keeper's lane told on the same signal), sending the next
  // requests as blocks arrive meanwhile.
  template <class T>
  Task<std::optional<T>> wait_topping_up(base::Flight<T>& flight) {
    auto between = [this] { top_up(); };
    co_return co_await flight.wait(between);
  }

  // Drops what is still on its way and waits until it is gone.
  Task<void> abandon() {
    window_.cancel();
    for (auto& b : ahead_) (void)co_await b.flight.wait();
    ahead_.clear();
  }

 private:
  struct Ahead {
    base::Flight<OrCancelled<PlainResult>> flight;
    std::shared_ptr<std::atomic<bool>> arrived;  // its bytes are read (they may still be opening)
  };

  // Keeps `window` requests on their way; blocks that arrived and wait to be kept count only
  // towards the bound on what is held.
  void top_up() {
    if (window_.is_cancelled()) return;
    const std::size_t window = first_in_ ? in_flight_ : 1;
    std::size_t flying = 0;
    for (const auto& b : ahead_) flying += b.arrived->load() ? 0 : 1;
    for (; flying < window && ahead_.size() < 2 * in_flight_ && started_ < chunks_.size(); ++flying) {
      const auto index = static_cast<std::uint32_t>(started_);
      auto arrived = std::make_shared<std::atomic<bool>>(false);
      auto fetch = fetch_and_open(run_, item_id_, remote_id_, chunks_[started_], index, key_, window_, arrived, events_);
      ahead_.push_back(
          Ahead{base::Flight<OrCancelled<PlainResult>>::start(run_->executor, window_, std::move(fetch), events_), arrived});
      ++started_;
    }
  }

  std::shared_ptr<EngineRun> run_;
  std::string item_id_;
  std::string remote_id_;
  const std::vector<proto::MediaChunk>& chunks_;
  std::shared_ptr<const BlockKey> key_;
  base::CancelToken window_;
  std::shared_ptr<base::Signal> events_;
  std::deque<Ahead> ahead_;

  std::size_t in_flight_;
  std::size_t started_ = 0;
  bool first_in_ = false;
};

// `keep` answers the plaintext bytes it kept, or the failure that ends the download.
using Kept = tl::expected<std::uint64_t, SyncDownloadError>;

// Every block's plaintext in order through `keep(plain, fetches)` (a Task<OrCancelled<Kept>>
// answering the bytes whose keeping ended meanwhile; it waits through `fetches.wait_topping_up`),
// publishing the progress before each block; the first failure ends it, with the blocks still on
// their way abandoned. A keeping cancelled (its blocking step never ran) ends it Cancelled, the
// blocks on their way abandoned as well.
// `events` is the signal the keeper's lanes are told on.
template <class Keep>
Task<OrCancelled<Kept>> receive_blocks(std::shared_ptr<EngineRun> run, const std::string& item_id, const std::string& remote_id,
                          const crypto::OpenedMedia& opened, const base::CancelToken& cancel, TransferGuard& guard,
                          std::shared_ptr<base::Signal> events, std::size_t window, bool first_alone, Keep& keep) {
  const std::uint64_t len = opened.manifest.len;
  std::uint64_t kept = 0;
  BlockFetches fetches(run, item_id, remote_id, opened, cancel, std::move(events), window, first_alone);
  std::optional<SyncDownloadError> failed;
  std::optional<base::BlockingError> cancelled;  // a keeping whose blocking step never ran
  for (std::size_t i = 0; i < opened.manifest.chunks.size(); ++i) {
    guard.progress(kept, len);
    auto next = co_await fetches.next();
    if (!next) {
      failed = std::move(next.error());
      break;
    }
    static_assert(std::is_same_v<decltype(keep(std::move(*next), fetches)), Task<OrCancelled<Kept>>>);
    auto kept_ran = co_await keep(std::move(*next), fetches);
    if (!kept_ran) {
      cancelled = kept_ran.error();
      break;
    }
    Kept took = std::move(*kept_ran);
    if (!took) {
      failed = std::move(took.error());
      break;
    }
    kept += *took;
  }
  co_await fetches.abandon();
  if (cancelled) co_return tl::unexpected(*cancelled);
  if (failed) co_return Kept(tl::unexpected(std::move(*failed)));
  co_return Kept(kept);
}

Task<OrCancelled<Kept>> kept_on_pool(std::shared_ptr<EngineRun> run, std::function<Kept()> job);

inline bool same_sha256(base::Sha256& hash, const std::vector<std::uint8_t>& expected) {
  const crypto::Digest got = hash.finish();
  return expected.size() == got.size() && crypto::ct_equal(got, expected);
}

Task<OrCancelled<DownloadResult>> download_image(std::shared_ptr<EngineRun> run, const std::string& item_id,
                                    const std::string& remote_id, const proto::SyncItem& item,
                                    const crypto::OpenedMedia& opened, const base::CancelToken& cancel,
                                    TransferGuard& guard);

Task<OrCancelled<DownloadResult>> download_files(std::shared_ptr<EngineRun> run, const std::string& item_id,
                                    const std::string& remote_id, const proto::SyncItem& item,
                                    const crypto::OpenedMedia& opened, const base::CancelToken& cancel,
                                    TransferGuard& guard);

}  // namespace zorvane::cloud::media_download_parts
