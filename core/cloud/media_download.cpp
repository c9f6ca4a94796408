#include "core/cloud/media_download.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
#include "core/store/items.hpp"
#include "core/store/received_media.hpp"
#include "core/sync/server_url.hpp"
#include "base/flight.hpp"
#include "base/hash.hpp"
#include "base/signal.hpp"
#include "crypto/media.hpp"
#include "crypto/primitives.hpp"
#include "proto/ids.hpp"

namespace zorvane::cloud {

namespace {

namespace fs = std::filesystem;
namespace sql = store::sql;
using Kind = SyncDownloadError::Kind;
using BlockResult = tl::expected<std::vector<std::uint8_t>, SyncDownloadError>;

SyncDownloadError storage(const store::StoreError& e) { return SyncDownloadError::from_store_error(e); }

// The store's receive errors as the download reports them.
SyncDownloadError from_receive(const store::SyncDownloadError& e) {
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

std::shared_ptr<const store::ResetGeneration> generation_of(store::Store& st) {
  auto w = st.writer();
  return w.reset_generation();
}

// The item's entry in the transfer table while this download runs; on the way out it goes, or
// becomes the failure text of a user's request.
class TransferGuard {
 public:
  TransferGuard(std::shared_ptr<EngineRun> run, std::string item_id) : run_(std::move(run)), id_(std::move(item_id)) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() {
    if (reason_) {
      run_->set_download_entry(id_, DownloadEntry(std::move(*reason_)));
    } else {
      run_->set_download_entry(id_, std::nullopt);
    }
  }
  void progress(std::uint64_t done, std::uint64_t total) { run_->set_download_entry(id_, DownloadProgress{done, total}); }
  void set_reason(std::string text) { reason_ = std::move(text); }

 private:
  std::shared_ptr<EngineRun> run_;
  std::string id_;
  std::optional<std::string> reason_;
};

// What the preparation read on one connection.
struct Prepared {
  enum class State : std::uint8_t { NotCurrent, NoItem, HasBlob, NoRemote, Ready };
  State state = State::NoItem;
  std::string remote_id;
  std::string wire;
};

store::StoreResult<Prepared> prepare(store::Store& st, const CloudSession& session, const std::string& item_id,
                                     bool automatic) {
  const auto generation = generation_of(st);
  auto conn = st.read();
  Prepared p;
  STORE_ASSIGN_OR_RETURN(bool current, sync_session_is_current(*conn, generation, session));
  if (!current) {
    p.state = Prepared::State::NotCurrent;
    return p;
  }
  STORE_ASSIGN_OR_RETURN(auto has_blob,
                         conn->query_row("SELECT blob_path IS NOT NULL FROM items WHERE id = ?1 AND kind IN (2, 3)",
                                         [](const sql::Statement& r) { return r.get_bool(0); }, item_id));
  if (!has_blob) return p;
  if (*has_blob) {
    p.state = Prepared::State::HasBlob;
    return p;
  }
  struct Row {
    std::string remote_id;
    std::string wire;
  };
  STORE_ASSIGN_OR_RETURN(
      auto row, conn->query_row(
                    "SELECT remote_id, CAST(wire AS TEXT) FROM media_remote WHERE item_id = ?1 AND (?2 = 0 OR "
                    "expired = 0) ORDER BY expired, remote_id LIMIT 1",
                    [](const sql::Statement& r) -> store::StoreResult<Row> {
                      STORE_ASSIGN_OR_RETURN(auto id, r.get_text(0));
                      STORE_ASSIGN_OR_RETURN(auto wire, r.get_text(1));
                      return Row{std::move(id), std::move(wire)};
                    },
                    item_id, automatic));
  if (!row) {
    p.state = Prepared::State::NoRemote;
    return p;
  }
  p.state = Prepared::State::Ready;
  p.remote_id = std::move(row->remote_id);
  p.wire = std::move(row->wire);
  return p;
}

// Whether the commit may still write: the session is current and the remote copy is still there.
std::function<store::StoreResult<bool>(sql::Connection&)> original_available(
    std::shared_ptr<const store::ResetGeneration> generation, CloudSession session, std::string item_id,
    std::string remote_id) {
  return [generation = std::move(generation), session = std::move(session), item_id = std::move(item_id),
          remote_id = std::move(remote_id)](sql::Connection& conn) -> store::StoreResult<bool> {
    STORE_ASSIGN_OR_RETURN(bool current, sync_session_is_current(conn, generation, session));
    if (!current) return false;
    return media_remote_exists(conn, item_id, remote_id);
  };
}

tl::expected<void, std::string> default_mark(const fs::path& path, bool is_dir, bool exec) {
  if (is_dir || !exec) return {};
  if (::chmod(path.c_str(), 0700) != 0) return tl::unexpected(std::string("could not set the exec bit"));
  return {};
}

tl::expected<std::uint64_t, std::error_code> default_free_space(const fs::path& path) {
  std::error_code ec;
  const auto info = fs::space(path, ec);
  if (ec) return tl::unexpected(ec);
  return static_cast<std::uint64_t>(info.available);
}

bool same_hash(const crypto::Digest& d, const std::vector<std::uint8_t>& hash) {
  return hash.size() == d.size() && std::equal(d.begin(), d.end(), hash.begin());
}

// One GET of the block with the given token; the answer judged as fetch_media_block describes.
using SealedResult = tl::expected<std::string, SyncDownloadError>;

struct BlockAnswer {
  SealedResult result;
  bool unauthorized = false;  // a 401: the caller may renew once
};

Task<BlockAnswer> get_block(EngineRun& run, const std::string& item_id, const std::string& remote_id,
                            const proto::MediaChunk& chunk, const std::string& token) {
  const Instant started = sync::now_instant();
  auto outcome = co_await sync::send_request(run.api, run.api.request(sync::Verb::get, sync::blob_path(chunk.id), token));
  if (outcome && outcome->status() == 200) {
    const std::size_t cap =
        chunk.ct_len >= static_cast<std::uint64_t>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(chunk.ct_len) + 1;
    auto body = co_await sync::read_api_body(*outcome, cap);
    if (!body) co_return BlockAnswer{tl::unexpected(SyncDownloadError(SyncError(std::move(body.error()))))};
    // Longer than the sealed length ("unexpected media block length") or shorter ("truncated
    // media block"): the block does not check out.
    if (!*body || (*body)->size() != chunk.ct_len) co_return BlockAnswer{tl::unexpected(SyncDownloadError(Kind::IntegrityFailed))};
    auto clear = [st = run.store, s = run.session_info, item_id, remote_id] {
      return clear_remote_media_expired(*st, s, item_id, remote_id);
    };
    auto cleared = co_await run.run_blocking(clear);
    if (!cleared) co_return BlockAnswer{tl::unexpected(storage(cleared.error()))};
    co_return BlockAnswer{std::move(**body)};
  }
  if (outcome && outcome->status() == 404) {
    auto body = co_await sync::read_api_body(*outcome, 4096);
    const bool server_said = body && *body && sync::parse_error_body_code(**body).has_value();
    if (!server_said) {
      co_return BlockAnswer{tl::unexpected(
          SyncDownloadError(SyncError(ApiError::network("a block request got a 404 not from the server"))))};
    }
    auto mark = [st = run.store, s = run.session_info, item_id, remote_id] {
      return mark_remote_media_expired(*st, s, item_id, remote_id);
    };
    auto marked = co_await run.run_blocking(mark);
    if (!marked) co_return BlockAnswer{tl::unexpected(storage(marked.error()))};
    co_return BlockAnswer{tl::unexpected(SyncDownloadError(Kind::OriginalUnavailable))};
  }
  auto judged = co_await sync::send_api_request(run.api, started, std::move(outcome));
  ApiError error = judged ? ApiError::network("unexpected answer to a block request") : std::move(judged.error());
  if (error.kind == ApiError::Kind::Api && error.status == 401) {
    co_return BlockAnswer{tl::unexpected(SyncDownloadError(SyncError(std::move(error)))), true};
  }
  if (error.kind == ApiError::Kind::Api && error.code == ApiErrorCode::DevicePaused) {
    co_await run.mark_device_paused(error.started);
  }
  co_return BlockAnswer{tl::unexpected(SyncDownloadError(SyncError(std::move(error))))};
}

Task<SealedResult> fetch_block_inner(std::shared_ptr<EngineRun> run, std::string item_id, std::string remote_id,
                                     proto::MediaChunk chunk, util::CancelToken either) {
  auto token = run->session();
  auto answer = co_await get_block(*run, item_id, remote_id, chunk, token->text);
  if (!answer.unauthorized) co_return std::move(answer.result);
  auto race = co_await select_request_or_stop(either, *run, token);
  if (race.kind == RequestRace::Kind::Stopped) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
  if (race.kind != RequestRace::Kind::Renewed) co_return std::move(answer.result);
  auto again = co_await get_block(*run, item_id, remote_id, chunk, race.token->text);
  co_return std::move(again.result);
}

// fetch_media_block with the sealed bytes as they were read.
Task<SealedResult> fetch_sealed_block(std::shared_ptr<EngineRun> run, std::string item_id, std::string remote_id,
                                      proto::MediaChunk chunk, util::CancelToken cancel) {
  auto current = [st = run->store, session = run->session_info, item_id, remote_id] {
    return remote_media_current(*st, session, item_id, remote_id);
  };
  auto is_current = co_await run->run_blocking(current);
  if (!is_current) co_return tl::unexpected(storage(is_current.error()));
  if (!*is_current) co_return tl::unexpected(SyncDownloadError(Kind::OriginalUnavailable));
  if (!proto::is_valid_id(chunk.id)) co_return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
  // Either the run's stop or the download's own cancellation ends the request where it stands.
  const util::CancelToken either = run->stop.child();
  auto link = cancel.on_cancel([either] { either.cancel(); });
  auto fetched = co_await util::until_cancelled(either, fetch_block_inner(run, item_id, remote_id, chunk, either));
  if (!fetched) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
  co_return std::move(*fetched);
}

// Waits for a joined automatic download's outcome: the outcome itself, or Cancelled once its token
// fired and the job has ended.
Task<DownloadResult> wait_joined(JoinedDownload joined) {
  for (;;) {
    auto got = joined.result.try_take();
    if (got) co_return std::move(*got);
    if (got.error() == util::OneShotError::Closed) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    if (joined.cancel.is_cancelled()) {
      // The job still ends by itself; its result is not this request's.
      for (;;) {
        auto late = joined.result.try_take();
        if (late || late.error() == util::OneShotError::Closed) break;
        co_await util::sleep_for(std::chrono::milliseconds(10));
      }
      co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    }
    co_await util::sleep_for(std::chrono::milliseconds(10));
  }
}

bool cancelled(const EngineRun& run, const util::CancelToken& cancel) {
  return cancel.is_cancelled() || run.stop.is_cancelled();
}

// An image is kept (decoded) more slowly than its blocks arrive: one request at a time, the next
// asked for as each block is handed over, brings every block as soon as the server can and no
// sooner than the decoder needs it (the server shares its bandwidth between requests). A file
// set is kept faster than it arrives and has the full window from the start.
constexpr std::size_t kImageBlocksInFlight = 1;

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
Task<PlainResult> fetch_and_open(std::shared_ptr<EngineRun> run, std::string item_id, std::string remote_id,
                                 proto::MediaChunk chunk, std::uint32_t index, std::shared_ptr<const BlockKey> key,
                                 util::CancelToken cancel, std::shared_ptr<std::atomic<bool>> arrived,
                                 std::shared_ptr<util::Signal> arrivals) {
  auto sealed = co_await fetch_sealed_block(run, std::move(item_id), std::move(remote_id), std::move(chunk),
                                            std::move(cancel));
  arrived->store(true);
  arrivals->notify();
  if (!sealed) co_return tl::unexpected(std::move(sealed.error()));
  auto open = [key, index, bytes = std::move(*sealed)]() -> PlainResult {
    auto plain = crypto::open_media_chunk(key->plan, key->key, key->item_id, key->kind, index,
                                          util::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!plain) return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
    return std::move(*plain);
  };
  co_return co_await run->run_blocking(open);
}

// The blocks of a download, handed over in order: `window` requests are kept on their way, the
// arrival of any block sending the next request at once, whether or not the blocks before it were
// kept (at most twice the window is held). With `first_alone` the first block is asked for alone,
// so that it arrives without sharing the server's bandwidth and a slow keeper (an image's
// decoding) starts early; the window opens fully once it is there. The blocks' ends and arrivals
// are told on `events`, which the keeper's own lanes share (wait_topping_up).
class BlockFetches {
 public:
  BlockFetches(std::shared_ptr<EngineRun> run, std::string item_id, std::string remote_id,
               const crypto::OpenedMedia& opened, const util::CancelToken& cancel, std::shared_ptr<util::Signal> events,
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
    if (!got) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    co_return std::move(*got);
  }

  // Waits for `flight` (a block's, or a keeper's lane told on the same signal), sending the next
  // requests as blocks arrive meanwhile.
  template <class T>
  Task<std::optional<T>> wait_topping_up(util::Flight<T>& flight) {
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
    util::Flight<PlainResult> flight;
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
      ahead_.push_back(Ahead{util::Flight<PlainResult>::start(run_->executor, window_, std::move(fetch), events_), arrived});
      ++started_;
    }
  }

  std::shared_ptr<EngineRun> run_;
  std::string item_id_;
  std::string remote_id_;
  const std::vector<proto::MediaChunk>& chunks_;
  std::shared_ptr<const BlockKey> key_;
  util::CancelToken window_;
  std::shared_ptr<util::Signal> events_;
  std::deque<Ahead> ahead_;

  std::size_t in_flight_;
  std::size_t started_ = 0;
  bool first_in_ = false;
};

// `keep` answers the plaintext bytes it kept, or the failure that ends the download.
using Kept = tl::expected<std::uint64_t, SyncDownloadError>;

// Every block's plaintext in order through `keep(plain, fetches)` (a Task<Kept> answering the
// bytes whose keeping ended meanwhile; it waits through `fetches.wait_topping_up`), publishing the
// progress before each block; the first failure ends it, with the blocks still on their way
// abandoned. `events` is the signal the keeper's lanes are told on.
template <class Keep>
Task<Kept> receive_blocks(std::shared_ptr<EngineRun> run, const std::string& item_id, const std::string& remote_id,
                          const crypto::OpenedMedia& opened, const util::CancelToken& cancel, TransferGuard& guard,
                          std::shared_ptr<util::Signal> events, std::size_t window, bool first_alone, Keep& keep) {
  const std::uint64_t len = opened.manifest.len;
  std::uint64_t kept = 0;
  BlockFetches fetches(run, item_id, remote_id, opened, cancel, std::move(events), window, first_alone);
  std::optional<SyncDownloadError> failed;
  for (std::size_t i = 0; i < opened.manifest.chunks.size(); ++i) {
    guard.progress(kept, len);
    auto next = co_await fetches.next();
    if (!next) {
      failed = std::move(next.error());
      break;
    }
    Kept took = co_await keep(std::move(*next), fetches);
    if (!took) {
      failed = std::move(took.error());
      break;
    }
    kept += *took;
  }
  co_await fetches.abandon();
  if (failed) co_return tl::unexpected(std::move(*failed));
  co_return kept;
}

Task<Kept> kept_on_pool(std::shared_ptr<EngineRun> run, std::function<Kept()> job) {
  co_return co_await run->run_blocking(job);
}

bool same_sha256(util::Sha256& hash, const std::vector<std::uint8_t>& expected) {
  const crypto::Digest got = hash.finish();
  return expected.size() == got.size() && crypto::ct_equal(got, expected);
}

Task<DownloadResult> download_image(std::shared_ptr<EngineRun> run, const std::string& item_id,
                                    const std::string& remote_id, const proto::SyncItem& item,
                                    const crypto::OpenedMedia& opened, const util::CancelToken& cancel,
                                    TransferGuard& guard) {
  const auto& m = opened.manifest;
  const std::uint64_t len = m.len;
  if (len < 1 || len > kMaxDownloadImageBytes || !m.image) co_return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));

  // The file is written and its SHA-256 and pixel digest computed as the blocks arrive.
  auto staging = std::make_shared<std::optional<store::ImageStaging>>();
  auto open_staging = [st = run->store, staging]() -> tl::expected<void, SyncDownloadError> {
    auto made = store::prepare_image_staging(st->data_dir_path());
    if (!made) return tl::unexpected(SyncDownloadError(Kind::StoreFailed));
    staging->emplace(std::move(*made));
    return {};
  };
  auto opened_staging = co_await run->run_blocking(open_staging);
  if (!opened_staging) co_return tl::unexpected(std::move(opened_staging.error()));
  auto discard = [staging] { staging->reset(); };
  auto fail = [&](SyncDownloadError e) -> Task<DownloadResult> {
    co_await run->run_blocking(discard);
    co_return tl::unexpected(std::move(e));
  };

  // Each block is written and hashed on one blocking thread while the pixels are decoded on
  // another; the write of a block waits for the one before it.
  struct Sink {
    std::shared_ptr<std::optional<store::ImageStaging>> staging;
    util::Sha256 hash;
  };
  auto sink = std::make_shared<Sink>(Sink{staging, {}});
  media::PngDigestStream pixels;
  std::uint64_t taken = 0;
  std::optional<util::Flight<Kept>> writing;
  auto written = [&writing]() -> Task<Kept> {
    if (!writing) co_return 0;
    auto got = co_await writing->wait();
    writing.reset();
    if (!got) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    co_return std::move(*got);
  };
  auto keep = [&](SecretBytes plain, BlockFetches&) -> Task<Kept> {
    if (plain.size() > len - taken) co_return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
    taken += plain.size();
    auto bytes = std::make_shared<const SecretBytes>(std::move(plain));
    Kept before = co_await written();
    if (!before) co_return before;
    std::function<Kept()> write = [sink, bytes]() -> Kept {
      sink->hash.update(*bytes);
      if (!(*sink->staging)->write(*bytes)) return tl::unexpected(SyncDownloadError(Kind::StoreFailed));
      return bytes->size();
    };
    writing.emplace(util::Flight<Kept>::start(run->executor, util::CancelToken(), kept_on_pool(run, std::move(write))));
    auto feed = [&pixels, bytes]() -> Kept {
      if (!pixels.feed(*bytes)) return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
      return bytes->size();
    };
    co_return co_await run->run_blocking(feed);
  };
  auto received = co_await receive_blocks(run, item_id, remote_id, opened, cancel, guard, std::make_shared<util::Signal>(),
                                          kImageBlocksInFlight, true, keep);
  Kept last = co_await written();  // nothing may still write when the staging goes
  if (!received) co_return co_await fail(std::move(received.error()));
  if (!last) co_return co_await fail(std::move(last.error()));
  if (*received != len || !same_sha256(sink->hash, m.sha256)) co_return co_await fail(Kind::IntegrityFailed);
  guard.progress(len, len);

  const crypto::ItemKeys& keys = *run->keys;
  auto check = [&pixels, &keys, &item, image = *m.image]() -> std::optional<media::PixelDigest> {
    auto digested = pixels.finish();
    if (!digested || digested->width != image.w || digested->height != image.h) return std::nullopt;
    if (!same_hash(keys.content_hash(proto::ItemKind::Image, digested->digest), item.hash)) return std::nullopt;
    return digested->digest;
  };
  auto digest = co_await run->run_blocking(check);
  if (!digest) co_return co_await fail(Kind::IntegrityFailed);
  if (cancelled(*run, cancel)) co_return co_await fail(Kind::Cancelled);

  auto store_image = [st = run->store, session = run->session_info, staging, &digest, item_id, remote_id] {
    auto available = original_available(generation_of(*st), session, item_id, remote_id);
    store::ImageStaging file = std::move(**staging);
    staging->reset();
    return store::cache_staged_image(*st, item_id, std::move(file), *digest, available);
  };
  auto stored = co_await run->run_blocking(store_image);
  if (!stored) {
    if (stored.error().kind == store::StoreErrorKind::NotFound) {
      co_return tl::unexpected(SyncDownloadError(Kind::OriginalUnavailable));
    }
    co_return tl::unexpected(storage(stored.error()));
  }
  auto tell = [st = run->store] { st->emit_latest_item(); };
  co_await run->run_blocking(tell);
  co_return DownloadResult{};
}

Task<DownloadResult> download_files(std::shared_ptr<EngineRun> run, const std::string& item_id,
                                    const std::string& remote_id, const proto::SyncItem& item,
                                    const crypto::OpenedMedia& opened, const util::CancelToken& cancel,
                                    TransferGuard& guard) {
  const crypto::ItemKeys& keys = *run->keys;
  const auto& m = opened.manifest;
  const auto declared = crypto::payload_matches_hash(opened.preview, item.hash, keys);
  if (!declared || !m.files) co_return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
  for (const auto& e : *m.files) {
    if (!is_safe_received_path(e.path)) co_return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
  }
  const std::uint64_t len = m.len;
  auto staging = std::make_shared<std::optional<store::StagingFile>>();
  auto open_staging = [st = run->store, &m, &run, item_id, staging]() -> tl::expected<void, SyncDownloadError> {
    const fs::path target = st->data_dir_path() / "files" / item_id;
    const auto& free_space = run->config.free_space ? run->config.free_space : store::FreeSpaceQuery(default_free_space);
    auto made = store::prepare_staging_folder(target, *m.files, m.len, st->dir_probe(), free_space);
    if (!made) return tl::unexpected(from_receive(made.error()));
    staging->emplace(std::move(*made));
    return {};
  };
  auto opened_staging = co_await run->run_blocking(open_staging);
  if (!opened_staging) co_return tl::unexpected(std::move(opened_staging.error()));

  // From here every way out but publication removes the staged files on the blocking pool.
  auto discard = [staging] { staging->reset(); };
  auto fail = [&](SyncDownloadError e) -> Task<DownloadResult> {
    co_await run->run_blocking(discard);
    co_return tl::unexpected(std::move(e));
  };

  // The plaintext's SHA-256, held to the manifest's, is then the content digest the file list is
  // checked with. It and the writes go in two lanes on the blocking pool, each block in each lane
  // after the block before it, while the next blocks are fetched and opened.
  struct Sink {
    std::shared_ptr<std::optional<store::StagingFile>> staging;
    util::Sha256 hash;
  };
  auto sink = std::make_shared<Sink>(Sink{staging, {}});
  const auto events = std::make_shared<util::Signal>();
  std::optional<util::Flight<Kept>> hashing;
  std::optional<util::Flight<Kept>> writing;
  // The lane's last block done: the bytes it kept, 0 when none was on its way.
  auto lane_done = [](std::optional<util::Flight<Kept>>& lane, BlockFetches* fetches) -> Task<Kept> {
    if (!lane) co_return 0;
    std::optional<Kept> got;
    if (fetches) {
      got = co_await fetches->wait_topping_up(*lane);
    } else {
      got = co_await lane->wait();
    }
    lane.reset();
    if (!got) co_return tl::unexpected(SyncDownloadError(Kind::Cancelled));
    co_return std::move(*got);
  };
  auto keep = [&](SecretBytes plain, BlockFetches& fetches) -> Task<Kept> {
    Kept hashed = co_await lane_done(hashing, &fetches);
    if (!hashed) co_return hashed;
    Kept wrote = co_await lane_done(writing, &fetches);
    if (!wrote) co_return wrote;
    // Both lanes share the plaintext; it goes (wiped by its allocator) when both are done with it.
    auto bytes = std::make_shared<const SecretBytes>(std::move(plain));
    std::function<Kept()> hash = [sink, bytes]() -> Kept {
      sink->hash.update(*bytes);
      return 0;
    };
    std::function<Kept()> write = [sink, bytes]() -> Kept {
      if (!(*sink->staging)->write(*bytes)) return tl::unexpected(SyncDownloadError(Kind::StoreFailed));
      return bytes->size();
    };
    hashing.emplace(util::Flight<Kept>::start(run->executor, util::CancelToken(), kept_on_pool(run, std::move(hash)), events));
    writing.emplace(util::Flight<Kept>::start(run->executor, util::CancelToken(), kept_on_pool(run, std::move(write)), events));
    co_return std::move(wrote);
  };
  auto received = co_await receive_blocks(run, item_id, remote_id, opened, cancel, guard, events, kBlocksInFlight, false, keep);
  // Nothing may still hash or write when the staging goes.
  Kept hashed = co_await lane_done(hashing, nullptr);
  Kept wrote = co_await lane_done(writing, nullptr);
  if (!received) co_return co_await fail(std::move(received.error()));
  if (!hashed) co_return co_await fail(std::move(hashed.error()));
  if (!wrote) co_return co_await fail(std::move(wrote.error()));
  if (*received + *wrote != len || m.sha256.size() != 32 || !same_sha256(sink->hash, m.sha256)) {
    co_return co_await fail(Kind::IntegrityFailed);
  }
  const auto listed = crypto::hash_file_entries(*m.files, crypto::Bytes(m.sha256));
  if (!listed || *listed != *declared || !same_hash(keys.content_hash(proto::ItemKind::File, *listed), item.hash)) {
    co_return co_await fail(Kind::IntegrityFailed);
  }
  guard.progress(len, len);

  auto publish = [st = run->store, session = run->session_info, &run, item_id, remote_id, cancel, staging]() {
    const auto& mark = run->config.mark_downloaded ? run->config.mark_downloaded : store::MarkDownloaded(default_mark);
    auto available = original_available(generation_of(*st), session, item_id, remote_id);
    store::StagingFile files = std::move(**staging);
    staging->reset();
    return store::publish_received_files(*st, item_id, cancel, run->stop, std::move(files), mark, available);
  };
  auto published = co_await run->run_blocking(publish);
  if (!published) co_return tl::unexpected(from_receive(published.error()));
  co_return DownloadResult{};
}

Task<DownloadResult> download_inner(std::shared_ptr<EngineRun> run, std::string item_id, util::CancelToken cancel,
                                    bool automatic, std::optional<TransferGuard>& guard) {
  if (run->is_paused()) {
    co_return tl::unexpected(SyncDownloadError(SyncError(ApiError::api(403, ApiErrorCode::DevicePaused))));
  }
  auto read = [st = run->store, session = run->session_info, item_id, automatic] {
    return prepare(*st, session, item_id, automatic);
  };
  auto prepared = co_await run->run_blocking(read);
  if (!prepared) co_return tl::unexpected(storage(prepared.error()));
  switch (prepared->state) {
    case Prepared::State::NotCurrent: co_return tl::unexpected(SyncDownloadError(SyncError(SyncError::Kind::NotLoggedIn)));
    case Prepared::State::NoItem:
    case Prepared::State::NoRemote: co_return tl::unexpected(SyncDownloadError(Kind::OriginalUnavailable));
    case Prepared::State::HasBlob: co_return DownloadResult{};
    case Prepared::State::Ready: break;
  }

  if (!automatic) {
    auto met = finish_matching_request(run->auto_downloads, item_id);
    if (auto* e = std::get_if<SyncDownloadError>(&met)) co_return tl::unexpected(std::move(*e));
    if (auto* joined = std::get_if<JoinedDownload>(&met)) co_return co_await wait_joined(std::move(*joined));
  }

  if (!run->begin_download_entry(item_id)) co_return tl::unexpected(SyncDownloadError(Kind::InProgress));
  guard.emplace(run, item_id);

  if (automatic) {
    auto tell = [st = run->store] { st->emit_latest_item(); };
    co_await run->run_blocking(tell);
  } else {
    auto recheck = [st = run->store, item_id]() -> store::StoreResult<bool> {
      auto conn = st->read();
      STORE_ASSIGN_OR_RETURN(auto has, conn->query_row("SELECT blob_path IS NOT NULL FROM items WHERE id = ?1",
                                                       [](const sql::Statement& r) { return r.get_bool(0); }, item_id));
      return has.value_or(false);
    };
    auto has_blob = co_await run->run_blocking(recheck);
    if (!has_blob) co_return tl::unexpected(storage(has_blob.error()));
    if (*has_blob) co_return DownloadResult{};
  }

  auto item = proto::SyncItem::from_json(prepared->wire);
  if (!item) co_return tl::unexpected(storage(store::StoreError::serialization("media sync item")));
  auto opened = crypto::open_media_manifest(*run->keys, *item);
  if (!opened) co_return tl::unexpected(SyncDownloadError(Kind::IntegrityFailed));
  if (item->kind == proto::ItemKind::File) {
    co_return co_await download_files(run, item_id, prepared->remote_id, *item, *opened, cancel, *guard);
  }
  co_return co_await download_image(run, item_id, prepared->remote_id, *item, *opened, cancel, *guard);
}

}  // namespace

bool is_safe_received_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive prefix
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (c == '\0' || c == '\\') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Task<BlockResult> fetch_media_block(std::shared_ptr<EngineRun> run, std::string item_id, std::string remote_id,
                                    proto::MediaChunk chunk, util::CancelToken cancel) {
  auto sealed = co_await fetch_sealed_block(std::move(run), std::move(item_id), std::move(remote_id), std::move(chunk),
                                            std::move(cancel));
  if (!sealed) co_return tl::unexpected(std::move(sealed.error()));
  co_return std::vector<std::uint8_t>(sealed->begin(), sealed->end());
}

Task<DownloadResult> download_remote_media(std::shared_ptr<EngineRun> run, std::string item_id,
                                           util::CancelToken cancel, bool automatic) {
  std::optional<TransferGuard> guard;
  auto result = co_await download_inner(run, item_id, cancel, automatic, guard);
  if (!result && !automatic && guard && result.error().kind != Kind::Cancelled) guard->set_reason(result.error().message());
  guard.reset();
  co_return result;
}

}  // namespace zorvane::cloud
