// One pass of the media upload loop over one row (media_upload.cpp runs the loop). Its steps
// (media_upload_steps.cpp), each block's check, sealing, PUT and progress
// (media_upload_blocks.cpp), the window they go out in (media_upload_send.cpp) and its post of
// the item (media_upload_post.cpp) are units of their own: as one they took two gigabytes and
// minutes to compile. Only those units include this.
#pragma once

#include "core/cloud/media_upload.hpp"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/cloud/file_pack.hpp"
#include "core/cloud/media_plan.hpp"
#include "core/cloud/media_upload_file_jobs.hpp"
#include "core/cloud/media_upload_queue.hpp"
#include "core/cloud/outbox_jobs.hpp"
#include "core/sync/endpoints.hpp"
#include "base/flight.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/signal.hpp"
#include "base/thread.hpp"
#include "base/watch.hpp"
#include "crypto/media.hpp"
#include "proto/ids.hpp"

namespace zorvane::cloud::media_upload_pass {

namespace asio = base::asio;
using store::StoreError;
using store::StoreErrorKind;

inline constexpr std::string_view kNoAcknowledgement = "media add has no acknowledgement";
inline constexpr std::string_view kHeadRefused = "a block HEAD was refused (403)";
inline constexpr auto kStmtRequeue = store::UploadRowChange::Requeue;
inline constexpr auto kStmtState = store::UploadRowChange::State;
inline constexpr auto kStmtBlocks = store::UploadRowChange::Blocks;
inline constexpr auto kStmtReset = store::UploadRowChange::Reset;
inline constexpr auto kStmtPlan = store::UploadRowChange::Plan;

inline bool is_refusal_status(std::uint16_t s) {
  return s == 400 || s == 403 || s == 404 || s == 409 || s == 413 || s == 422 || s == 507;
}

inline MediaUploadError api_failure(ApiError e) {
  MediaUploadError out;
  out.kind = MediaUploadError::Kind::Api;
  out.api = std::move(e);
  return out;
}
inline MediaUploadError store_failure(StoreError e) {
  MediaUploadError out;
  out.kind = MediaUploadError::Kind::Store;
  out.store = std::move(e);
  return out;
}
inline MediaUploadError engine_failure(StepOutcome o) {
  MediaUploadError out;
  out.kind = MediaUploadError::Kind::Engine;
  out.outcome = std::move(o);
  return out;
}
inline MediaUploadError simple_failure(MediaUploadError::Kind kind, std::string text = {}) {
  MediaUploadError out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

inline std::string rejection_json(const sync::FileSyncRejection& r) {
  auto text = r.serialize();
  return text ? *text : std::string(R"({"reason":"unsupported"})");
}
inline sync::FileSyncRejection server_rejected() {
  sync::FileSyncRejection r;
  r.reason = sync::FileSyncRejection::ServerRejected{};
  return r;
}

// How a transfer's race ended.
enum class RaceEnd : std::uint8_t { Stopped, Paused, Closed, Flag, Answer };

// Ends when the board's paused flag is set (at once when it already is), or with Closed when the
// watch is closed.
Task<RaceEnd> wait_paused(EngineRun& run);

// GET /v0/info, raced against the stop token; records whether the server carries media and fills
// the slot.
Task<OrCancelled<StepOutcome>> refresh_media_limits(EngineRun& run, MediaLimitsSlot& limits);

// One pass over one row; lives for the pass.
class UploadPass {
 public:
  UploadPass(std::shared_ptr<EngineRun> run, std::shared_ptr<MediaUploadHooks> hooks, MediaLimitsSlot& limits,
             MediaUploadJob job)
      : run_(std::move(run)),
        hooks_(std::move(hooks)),
        limits_(limits),
        job_(std::move(job)),
        ctx_{*run_->store, run_->session_info},
        flag_seen_(run_->media_flag->snapshot().version) {}

  Task<OrCancelled<StepOutcome>> run();

 private:
  // ---- the queue, on the blocking pool ----
  // Done, Stop (session no longer current) or the store failure's outcome; `value` when Done.
  template <class T>
  struct Q {
    std::optional<StepOutcome> end;
    T value{};
  };
  template <class T, class F>
  Task<OrCancelled<Q<T>>> queue(F f) {
    QueueContext* ctx = &ctx_;
    auto call = [ctx, f]() { return f(*ctx); };
    ZV_CO_ASSIGN_OR_RETURN(auto r, co_await run_->run_blocking(call));
    if (!r) {
      ZV_CO_ASSIGN_OR_RETURN(auto outcome, co_await run_->record_failure(std::move(r.error())));
      co_return Q<T>{std::move(outcome), {}};
    }
    if (!*r) co_return Q<T>{StepOutcome::stop(), {}};
    co_return Q<T>{std::nullopt, std::move(**r)};
  }
  Task<OrCancelled<StepOutcome>> queue_unit(std::function<QueueResult<Unit>(QueueContext&)> f) {
    ZV_CO_ASSIGN_OR_RETURN(auto q, co_await queue<Unit>(std::move(f)));
    if (q.end) co_return *q.end;
    co_return StepOutcome::done();
  }
  Task<OrCancelled<StepOutcome>> update_row(store::UploadRowChange stmt, const RowValue& value) {
    const MediaUploadJob* job = &job_;
    auto f = [job, stmt, value](QueueContext& c) { return update_upload_row(c, *job, stmt, value); };
    co_return co_await queue_unit(f);
  }
  // `reason` must outlive the wait (a constant or a named local: no temporary inside a co_await).
  Task<OrCancelled<StepOutcome>> park(std::string_view reason) {
    const MediaUploadJob* job = &job_;
    auto f = [job, reason](QueueContext& c) { return park_upload_for_quota(c, *job, reason, base::now_ms()); };
    co_return co_await queue_unit(f);
  }
  Task<OrCancelled<StepOutcome>> fail_row() {
    const MediaUploadJob* job = &job_;
    auto f = [job](QueueContext& c) { return fail_media_upload(c, *job); };
    co_return co_await queue_unit(f);
  }
  Task<OrCancelled<Q<bool>>> item_exists() {
    const MediaUploadJob* job = &job_;
    auto f = [job](QueueContext& c) { return media_item_exists(c, *job); };
    co_return co_await queue<bool>(f);
  }

  // ---- checkpoints, gate ----
  bool stop_if_cancelled(std::int64_t checkpoint) {
    std::int64_t expected = checkpoint;
    if (hooks_->stop_point.compare_exchange_strong(expected, -1)) run_->stop_offline();
    return run_->stop.is_cancelled();
  }
  // Whether a transfer may run now; an outcome when the settings could not be read.
  using Allowed = std::variant<bool, StepOutcome>;
  Task<OrCancelled<Allowed>> transfer_allowed() {
    if (job_.is_file_set || !run_->media_flag->get()) co_return Allowed(true);
    auto store = run_->store;
    auto read = [store] { return store->read_settings(); };
    ZV_CO_ASSIGN_OR_RETURN(auto settings, co_await run_->run_blocking(read));
    if (!settings) {
      ZV_CO_ASSIGN_OR_RETURN(auto outcome, co_await run_->record_failure(std::move(settings.error())));
      co_return Allowed(std::move(outcome));
    }
    co_return Allowed(!settings->wifi_only_images);
  }
  // Whether image transfers take part in the restricted-network race.
  Task<OrCancelled<bool>> flag_races() {
    if (job_.is_file_set) co_return false;
    auto store = run_->store;
    auto read = [store] { return store->read_settings(); };
    ZV_CO_ASSIGN_OR_RETURN(auto settings, co_await run_->run_blocking(read));
    co_return settings && settings->wifi_only_images;
  }

  // Races a transfer against the stop token, the pause flag and (images while wifiOnlyImages is
  // on) the restricted-network flag; the stop wins whenever it has fired.
  template <class T>
  Task<std::pair<RaceEnd, std::optional<T>>> race(Task<T> request, bool with_flag) {
    using namespace asio::experimental::awaitable_operators;
    EngineRun& run = *run_;
    const std::uint64_t seen = flag_seen_;
    auto flag_changed = [&run, seen, with_flag]() -> Task<void> {
      if (!with_flag) {
        co_await base::wait_cancelled(run.stop);
        co_return;
      }
      (void)co_await base::wait_changed(*run.media_flag, seen);
    };
    if (run.stop.is_cancelled()) co_return std::pair{RaceEnd::Stopped, std::optional<T>{}};
    auto r = co_await (base::wait_cancelled(run.stop) || wait_paused(run) || flag_changed() || std::move(request));
    if (run.stop.is_cancelled()) co_return std::pair{RaceEnd::Stopped, std::optional<T>{}};
    switch (r.index()) {
      case 0: co_return std::pair{RaceEnd::Stopped, std::optional<T>{}};
      case 1: co_return std::pair{std::get<1>(r), std::optional<T>{}};
      case 2: co_return std::pair{with_flag ? RaceEnd::Flag : RaceEnd::Stopped, std::optional<T>{}};
      default: break;
    }
    if (run.is_paused()) co_return std::pair{RaceEnd::Paused, std::optional<T>{}};
    co_return std::pair{RaceEnd::Answer, std::optional<T>{std::move(std::get<3>(r))}};
  }

  // ---- the window of blocks ----
  // A block's plaintext share read from the files, overwritten with zeros when it goes.
  struct Wiped {
    std::vector<std::uint8_t> bytes;
    Wiped(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
    Wiped(Wiped&& o) noexcept : bytes(std::move(o.bytes)) {}
    Wiped& operator=(Wiped&&) = delete;
    ~Wiped() {
      if (bytes.capacity() > 0) ::explicit_bzero(bytes.data(), bytes.capacity());
    }
  };
  // What one block's flight came to: already stored (HEAD), sent, or the failure to record.
  // A block that went out keeps its place among the PUTs until the pass has taken its result, so
  // that no more than the window's count of blocks are sent and not yet counted.
  struct BlockSent {
    bool sent = false;
    std::optional<MediaUploadError> failure;
    base::AsyncSemaphore::Permit put;
  };
  // The window of PUTs of one pass: its places are taken in block order (a block that needs none
  // passes its turn on), so the oldest block still to go never waits behind later ones.
  class PutPlaces {
   public:
    explicit PutPlaces(std::size_t window) : places_(window) {}
    // Waits for block i's turn, then for a place; the turn goes on to the next block.
    Task<base::AsyncSemaphore::Permit> take(std::uint32_t i) {
      for (;;) {
        auto snap = turn_.snapshot();
        if (snap.value.next >= i) break;
        (void)co_await base::wait_changed(turn_, snap.version);
      }
      auto place = co_await places_.acquire();
      pass(i);
      co_return place;
    }
    // Block i is done with its turn (it took its place, or needs none).
    void pass(std::uint32_t i) {
      turn_.update([i](Turn& t) {
        if (i < t.next) return;  // passed already
        t.passed.insert(i);
        while (!t.passed.empty() && *t.passed.begin() == t.next) {
          t.passed.erase(t.passed.begin());
          ++t.next;
        }
      });
    }

   private:
    struct Turn {
      std::uint32_t next = 0;
      std::set<std::uint32_t> passed;  // blocks after `next` that are done with their turn
    };
    base::AsyncSemaphore places_;
    base::Watch<Turn> turn_;
  };
  // Passes block i's turn on when its flight ends, however it ends.
  struct TurnGuard {
    std::shared_ptr<PutPlaces> places;
    std::uint32_t index;
    ~TurnGuard() { places->pass(index); }
  };
  struct PendingBlock {
    std::uint32_t index = 0;
    std::optional<base::Flight<OrCancelled<BlockSent>>> flight;
  };
  // How the block loop ended before every block was stored.
  struct BlockEnd {
    std::optional<StepOutcome> outcome;       // the pass ends with it
    std::optional<MediaUploadError> failure;  // recorded on the row
    static BlockEnd end(StepOutcome o) { return BlockEnd{std::move(o), std::nullopt}; }
    static BlockEnd fail(MediaUploadError e) { return BlockEnd{std::nullopt, std::move(e)}; }
    static BlockEnd gone() { return BlockEnd{}; }  // the item vanished: parked "local"
  };
  // One block's HEAD, then (when it is not stored with its full length) its sealing and PUT.
  // Owns what it uses: it runs beside the pass and may outlive a wait for it.
  // It waits for one of `puts` (the window of PUTs) only once its block is sealed, so the blocks
  // behind the ones on the wire are checked and sealed meanwhile. A place that comes free only
  // after `flights` was cancelled (the stop or pause that ended the pass) sends nothing.
  static Task<OrCancelled<BlockSent>> send_block(std::shared_ptr<EngineRun> run, std::shared_ptr<const crypto::OpenedMedia> media,
                                    std::shared_ptr<const std::vector<std::uint8_t>> image, Wiped read,
                                    std::string item_id, crypto::ItemKind kind, std::uint32_t i,
                                    std::shared_ptr<PutPlaces> puts, base::CancelToken flights);
  // What comes before block i's flight: the stop and the item checked, a file set's share read.
  struct Prepared {
    std::optional<BlockEnd> end;  // the pass ends here
    Wiped share{{}};
  };
  Task<OrCancelled<Prepared>> prepare_block(std::shared_ptr<FileWalk> walk, crypto::MediaPlan plan,
                               std::optional<std::array<std::uint8_t, 32>> content, std::uint32_t i);
  // Writes blocks_done for the leading blocks that are stored, waiting for the oldest PUT while
  // `room` or more are on their way. Each wait is raced like a single transfer.
  Task<OrCancelled<std::optional<BlockEnd>>> settle(std::deque<PendingBlock>& pending, std::size_t room, bool with_flag);

  // ---- the upload step's parts (media_upload_send.cpp) ----
  // What the blocks are cut from: the opened manifest, and the image's bytes or the walk kept
  // across a file set's chunks.
  struct UploadSource {
    std::optional<StepOutcome> end;  // the pass ends here
    std::shared_ptr<const crypto::OpenedMedia> media;
    std::shared_ptr<const std::vector<std::uint8_t>> image;
    std::shared_ptr<FileWalk> walk;
    std::optional<std::array<std::uint8_t, 32>> content;  // a file set's whole digest
  };
  // The block loop's state: the blocks on their way and how the loop ended.
  struct BlockWindow {
    std::deque<PendingBlock> pending;
    std::size_t window = 1;
    std::shared_ptr<PutPlaces> puts;
    base::CancelToken flights;
    std::optional<BlockEnd> ended;
    // Set when a blocking job of the loop never ran: the pass ends Cancelled, its flights dropped.
    std::optional<base::BlockingError> cancelled;
  };
  Task<OrCancelled<UploadSource>> open_source();
  Task<OrCancelled<std::optional<StepOutcome>>> open_file_walk(UploadSource& source);
  Task<OrCancelled<std::optional<StepOutcome>>> read_image(UploadSource& source);
  Task<OrCancelled<std::optional<StepOutcome>>> end_failed(MediaUploadError error);
  Task<OrCancelled<void>> send_blocks(const UploadSource& source, bool with_flag, BlockWindow& w);
  Task<OrCancelled<std::optional<BlockEnd>>> block_may_start();
  Task<void> settle_window(const UploadSource& source, bool with_flag, std::uint32_t i, BlockWindow& w,
                           std::optional<Prepared>& next);
  Task<void> drain_blocks(bool with_flag, BlockWindow& w);
  Task<OrCancelled<StepOutcome>> queue_and_post();

  // Where the file jobs of this item hand the I/O errors they meet: the log, since the refusal
  // stored on the row says only "unsupported".
  [[nodiscard]] std::function<void(const std::error_code&)> file_error_sink() const;

  // ---- steps ----
  Task<OrCancelled<StepOutcome>> dispatch();
  Task<OrCancelled<StepOutcome>> delete_plan_blobs();
  Task<OrCancelled<StepOutcome>> finish_media_upload();
  Task<OrCancelled<StepOutcome>> plan_image();
  Task<OrCancelled<StepOutcome>> plan_file_set();
  Task<OrCancelled<StepOutcome>> store_plan(std::string text);
  Task<OrCancelled<StepOutcome>> reset();
  Task<OrCancelled<StepOutcome>> upload();
  Task<OrCancelled<StepOutcome>> post();
  Task<OrCancelled<StepOutcome>> record_upload_failure(MediaUploadError error);
  Task<OrCancelled<StepOutcome>> drop_and_requeue();
  static Task<OrCancelled<std::variant<std::optional<std::uint64_t>, MediaUploadError>>> head_block(
      std::shared_ptr<EngineRun> run, std::string id);

  std::shared_ptr<EngineRun> run_;
  std::shared_ptr<MediaUploadHooks> hooks_;
  MediaLimitsSlot& limits_;
  MediaUploadJob job_;
  // The bytes of the image file the plan was made from in this pass, while the plan is unchanged.
  std::shared_ptr<const std::vector<std::uint8_t>> planned_image_;
  QueueContext ctx_;
  std::uint64_t flag_seen_;
};

}  // namespace zorvane::cloud::media_upload_pass
