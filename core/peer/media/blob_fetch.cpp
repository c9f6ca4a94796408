#include "core/peer/media/blob_fetch.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/expected_macros.hpp"
#include "core/peer/blob_link.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/store/history/items.hpp"
#include "core/store/lan/operations.hpp"
#include "core/store/lan/peer_media.hpp"
#include "core/store/path_claims.hpp"
#include "core/store/media/received_media.hpp"

namespace zorvane::peer {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using K = SessionEnd::Kind;
using DK = PeerDownloadError::Kind;

// Frames are named before they are awaited: GCC 12 destroys a temporary inside a co_await twice.
base::Task<tl::expected<void, SessionEnd>> send(SessionLink& link, const Frame& f) {
  co_return co_await send_session_frame(link.writer, f);
}

base::Task<void> end_link(SessionLink& link, SessionEnd end) { co_await close_link(link, end); }

// Sets the item's Downloading entry to `held` bytes; any other state is left alone.
void note_progress(PeerMediaState& media, const std::string& item, std::uint64_t held) {
  auto lock = media.lock_peer_state();
  auto& states = media.download_states(lock);
  const auto it = states.find(item);
  if (it == states.end()) return;
  if (auto* p = std::get_if<DownloadState::InProgress>(&it->second.v)) p->received = held;
}

}  // namespace

base::Task<tl::expected<FetchAttempt, PeerDownloadError>> fetch_blob_from_member(
    BlobDownloads& downloads, std::string item_id, const store::MediaDesc& desc, PartialBlobFile& partial,
    base::CancelToken download, Digest device, boost::asio::ip::tcp::endpoint addr) {
  using Out = tl::expected<FetchAttempt, PeerDownloadError>;
  Digest digest{};
  if (!desc.digest || desc.digest->size() != digest.size()) co_return Out(FetchAttempt::Pass);
  std::copy(desc.digest->begin(), desc.digest->end(), digest.begin());
  auto opened = co_await open_blob_fetch_link(downloads.node(), downloads.pool(), addr, device);
  // Whatever kept the link from opening, the next member is asked.
  if (!opened) co_return Out(FetchAttempt::Pass);
  auto fetching = fetch_blob_over_link(downloads, std::move(item_id), desc, digest, partial, std::move(download),
                                       std::move(*opened));
  co_return co_await std::move(fetching);
}

base::Task<tl::expected<FetchAttempt, PeerDownloadError>> fetch_blob_over_link(
    BlobDownloads& downloads, std::string item_id, const store::MediaDesc& desc, Digest digest,
    PartialBlobFile& partial, base::CancelToken download, SessionLink link) {
  using Out = tl::expected<FetchAttempt, PeerDownloadError>;
  const auto window = link.hub->config().activity_window;

  const Frame get{Frame::BlobGet{item_id, digest, partial.held}};
  if (auto sent = co_await send(link, get); !sent) {
    co_await end_link(link, SessionEnd::with_text(K::Disconnected, "request not sent"));
    co_return Out(FetchAttempt::Pass);
  }
  auto answer = co_await recv_session_frame(*link.wiring.frames, link.wiring.shutdown, window);
  const auto* have = answer ? std::get_if<Frame::BlobHave>(&answer->v) : nullptr;
  if (!have || have->size != desc.size) {
    co_await end_link(link, SessionEnd::of(K::Shutdown));
    co_return Out(FetchAttempt::Pass);
  }

  // The chunks are awaited until the download or the whole service is cancelled, or the link ends.
  base::CancelToken watch = link.wiring.shutdown.child();
  const auto on_download = download.on_cancel([watch] { watch.cancel(); });
  const base::CancelToken& service = downloads.media().cancel();
  const auto on_service = service.on_cancel([watch] { watch.cancel(); });
  // While one chunk is written and hashed on the pool, the next one is received. The write is
  // awaited before that chunk is checked, so the write job alone uses the partial file while it
  // runs and the count a chunk is checked against is what the file holds. At most one chunk waits
  // for the disk; a cancellation that comes during a write takes effect once the write is done.
  PartialBlobFile* slot = &partial;
  std::shared_ptr<std::vector<std::uint8_t>> queued;
  // A failed write stops the receive beside it (`beside`), so the failure is not held up by it.
  auto write_queued = [&](base::CancelToken beside) -> base::Task<tl::expected<void, std::error_code>> {
    auto bytes = std::exchange(queued, nullptr);
    if (!bytes) co_return tl::expected<void, std::error_code>();
    auto write = [slot, bytes] { return append_to_partial(*slot, *bytes); };
    auto written = co_await run_store_job(downloads.pool(), std::move(write));
    if (!written) beside.cancel();
    co_return written;
  };
  // The outcome of the write in flight: progress is noted, or the attempt ends with Save.
  auto settle = [&](bool wrote, const tl::expected<void, std::error_code>& written) -> base::Task<std::optional<Out>> {
    if (!wrote) co_return std::nullopt;
    if (!written) {
      co_await end_link(link, SessionEnd::with_text(K::Disconnected, "partial file not written"));
      co_return Out(tl::unexpect, PeerDownloadError::save(written.error().message()));
    }
    note_progress(downloads.media(), item_id, partial.held);
    co_return std::nullopt;
  };
  for (;;) {
    const std::uint64_t pending = queued ? queued->size() : 0;
    if (partial.held + pending >= desc.size) {
      auto writing = write_queued(base::CancelToken());
      const auto written = co_await std::move(writing);
      auto settled = settle(pending > 0, written);
      if (auto out = co_await std::move(settled)) co_return std::move(*out);
      co_await end_link(link, SessionEnd::of(K::Shutdown));
      co_return Out(FetchAttempt::Complete);
    }
    const base::CancelToken receive = watch.child();
    auto writing = write_queued(receive);
    auto receiving = recv_session_frame(*link.wiring.frames, receive, window);
    auto [written, got] = co_await (std::move(writing) && std::move(receiving));
    auto settled = settle(pending > 0, written);
    if (auto out = co_await std::move(settled)) co_return std::move(*out);
    if (download.is_cancelled() || service.is_cancelled()) {
      co_await end_link(link, SessionEnd::of(K::Shutdown));
      co_return Out(tl::unexpect, PeerDownloadError::of(DK::Cancelled));
    }
    auto* chunk = got ? std::get_if<Frame::BlobChunk>(&got->v) : nullptr;
    const std::uint64_t n = chunk ? chunk->data.size() : 0;
    if (!chunk || n == 0 || n > kBlobChunkBytes || n > desc.size - partial.held) {
      co_await end_link(link, SessionEnd::protocol("bad chunk"));
      co_return Out(FetchAttempt::Pass);
    }
    queued = std::make_shared<std::vector<std::uint8_t>>(std::move(chunk->data));
  }
}

namespace {

// Removes the download's entries on every way out; a failure note becomes the item's state, and
// the store reports an item change so that the pages refresh.
class ItemDownloadGuard {
 public:
  ItemDownloadGuard(std::shared_ptr<BlobDownloads> d, std::string item) : d_(std::move(d)), item_(std::move(item)) {}
  ItemDownloadGuard(const ItemDownloadGuard&) = delete;
  ItemDownloadGuard& operator=(const ItemDownloadGuard&) = delete;
  ~ItemDownloadGuard() {
    PeerMediaState& media = d_->media();
    {
      auto lock = media.lock_fetches();
      media.fetches(lock).erase(item_);
    }
    {
      auto lock = media.lock_peer_state();
      auto& states = media.download_states(lock);
      states.erase(item_);
      if (note_) states.insert_or_assign(item_, std::move(*note_));
    }
    // The pages learn of the new state with the usual item change; the top id is read off this
    // thread (a guard may end on an I/O thread).
    (void)d_->pool().post([store = media.store()] {
      std::optional<std::string> top;
      if (auto latest = store::latest_item_id(*store)) top = std::move(*latest);
      store->announce_items_changed(std::move(top));
    });
  }
  void set_note(DownloadState note) { note_ = std::move(note); }

 private:
  std::shared_ptr<BlobDownloads> d_;
  std::string item_;
  std::optional<DownloadState> note_;
};

}  // namespace

base::Task<tl::expected<void, PeerDownloadError>> fetch_item_original(std::shared_ptr<BlobDownloads> downloads,
                                                                      std::string item_id, base::CancelToken parent,
                                                                      bool automatic,
                                                                      std::optional<std::uint64_t>& started,
                                                                      std::optional<Digest>& last_asked) {
  using Out = tl::expected<void, PeerDownloadError>;
  PeerMediaState& media = downloads->media();
  const std::shared_ptr<store::Store> store = media.store();
  base::BlockingPool& pool = downloads->pool();

  auto lookup = [store, item_id] { return store::load_item_blob_state(*store, item_id); };
  auto state = co_await run_store_job(pool, std::move(lookup));
  if (!state) co_return Out(tl::unexpect, PeerDownloadError::from_store(std::move(state.error())));
  if (state->kind == store::BlobState::Kind::Unavailable) co_return Out(tl::unexpect, PeerDownloadError::of(DK::Unavailable));
  if (state->kind == store::BlobState::Kind::Local) co_return Out();
  const store::MediaDesc desc = std::move(*state->desc);
  if (!desc.digest || desc.digest->size() != 32) co_return Out(tl::unexpect, PeerDownloadError::of(DK::Unavailable));
  Digest digest{};
  std::copy(desc.digest->begin(), desc.digest->end(), digest.begin());
  const auto path = peer_partial_path(store->data_dir_path(), item_id, digest);
  if (!path) co_return Out(tl::unexpect, PeerDownloadError::of(DK::Unavailable));

  {
    auto lock = media.lock_peer_state();
    auto& states = media.download_states(lock);
    const auto it = states.find(item_id);
    if (it != states.end() && std::holds_alternative<DownloadState::InProgress>(it->second.v)) {
      co_return Out(tl::unexpect, PeerDownloadError::of(DK::InProgress));
    }
    states.insert_or_assign(item_id, DownloadState{DownloadState::InProgress{0, desc.size}});
  }
  const base::CancelToken child = parent.child();
  {
    auto lock = media.lock_fetches();
    media.fetches(lock)[item_id] = RunningFetch{child};
  }
  ItemDownloadGuard guard(downloads, item_id);
  started = desc.size;
  media.broadcast_peer_event(MediaDownload{item_id, MediaDownload::Started{automatic, desc.size}});

  // Declared in the order they are given back: the partial file, the claim, then the permit.
  base::AsyncSemaphore::Permit permit;
  std::optional<store::PathClaim> claim;
  std::optional<PartialBlobFile> partial;
  {
    base::CancelToken stop = child.child();
    const auto on_service = media.cancel().on_cancel([stop] { stop.cancel(); });
    auto acquiring = downloads->permits().acquire();
    auto got = co_await base::until_cancelled(stop, std::move(acquiring));
    if (!got || !*got) co_return Out(tl::unexpect, PeerDownloadError::of(DK::Cancelled));
    permit = std::move(*got);
  }
  claim = store::PathClaim::try_claim(store->path_claims(), *path);
  if (!claim) co_return Out(tl::unexpect, PeerDownloadError::of(DK::InProgress));

  const std::uint64_t size = desc.size;
  auto open = [p = *path, size] { return read_peer_blob_file(p, size); };
  auto opened = co_await run_store_job(pool, std::move(open));
  if (!opened) co_return Out(tl::unexpect, PeerDownloadError::save(opened.error().message()));
  partial.emplace(std::move(*opened));
  if (automatic) {
    // Nobody asked for this one: it must fit on the volume before the partial file grows.
    auto room = [folder = path->parent_path()] { return free_space_at(folder); };
    auto free = co_await run_store_job(pool, std::move(room));
    if (!free) co_return Out(tl::unexpect, PeerDownloadError::save(free.error().message()));
    if (*free < size - partial->held) co_return Out(tl::unexpect, PeerDownloadError::save("not enough disk space"));
  }

  const auto candidates = media.snapshot_locked_map();
  std::size_t next = 0;
  bool integrity_failed = false;
  bool check_complete = true;
  for (;;) {
    bool complete = check_complete && partial->held == size;
    check_complete = true;
    while (!complete) {
      if (next == candidates.size()) {
        if (integrity_failed) {
          guard.set_note(DownloadState{DownloadState::Failed{"integrity"}});
          co_return Out(tl::unexpect, PeerDownloadError::of(DK::Integrity));
        }
        guard.set_note(DownloadState{DownloadState::Unavailable{}});
        co_return Out(tl::unexpect, PeerDownloadError::of(DK::Offline));
      }
      const auto [addr, device] = candidates[next++];
      last_asked = device;
      auto attempt = co_await fetch_blob_from_member(*downloads, item_id, desc, *partial, child, device, addr);
      if (!attempt) co_return Out(tl::unexpect, std::move(attempt.error()));
      complete = *attempt == FetchAttempt::Complete || partial->held == size;
    }
    if (verify_blob_digest(partial->sha, desc, digest)) break;
    integrity_failed = true;
    partial.reset();
    auto afresh = [p = *path, size]() -> tl::expected<PartialBlobFile, std::error_code> {
      std::error_code ec;
      std::filesystem::remove(p, ec);  // a failed removal is emptied by the reopening below
      return read_peer_blob_file(p, size);
    };
    auto reopened = co_await run_store_job(pool, std::move(afresh));
    if (!reopened) co_return Out(tl::unexpect, PeerDownloadError::save(reopened.error().message()));
    partial.emplace(std::move(*reopened));
    // The next member is asked for the whole original, even an empty one.
    check_complete = false;
  }
  partial.reset();

  auto gate = downloads->node()->gate();
  auto keep = [store, gate, item_id, p = *path, desc]() -> store::StoreResult<bool> {
    ZV_ASSIGN_OR_RETURN(auto reading, gate->read());
    if (desc.kind == store::MediaKind::File) {
      return store::attach_received_files(*store, item_id, p, store::to_file_entries(desc.entries));
    }
    return store->attach_received_image(item_id, p);
  };
  auto kept = co_await run_store_job(pool, std::move(keep));
  if (!kept) co_return Out(tl::unexpect, PeerDownloadError::from_store(std::move(kept.error())));
  co_return Out();
}

base::Task<tl::expected<void, PeerDownloadError>> download_item_media(std::shared_ptr<BlobDownloads> downloads,
                                                                      std::string item_id, base::CancelToken parent,
                                                                      bool automatic) {
  PeerMediaState& media = downloads->media();
  if (!automatic) (void)media.take_cancelled(item_id);
  const auto begun = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> started;
  std::optional<Digest> last_asked;
  auto fetching = fetch_item_original(downloads, item_id, std::move(parent), automatic, started, last_asked);
  auto result = co_await std::move(fetching);
  if (started) {
    if (result) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
      media.broadcast_peer_event(
          MediaDownload{item_id, MediaDownload::Done{*started, last_asked, ms, automatic}});
    } else {
      media.broadcast_peer_event(
          MediaDownload{item_id, MediaDownload::Failed{last_asked, result.error().message(), automatic}});
    }
  }
  co_return result;
}

}  // namespace zorvane::peer
