// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "core/cloud/media_upload.hpp"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

namespace zorvane::cloud {

namespace asio = util::asio;
using store::StoreError;
using store::StoreErrorKind;

namespace {

constexpr std::string_view kNoAcknowledgement = "media add has no acknowledgement";
constexpr std::string_view kHeadRefused = "a block HEAD was refused (403)";
constexpr std::string_view kStmtRequeue =
    "UPDATE media_upload SET state = ?2, plan = NULL, blocks_done = 0\n            WHERE op_id = ?1";
constexpr std::string_view kStmtState = "UPDATE media_upload SET state = ?2 WHERE op_id = ?1";
constexpr std::string_view kStmtBlocks = "UPDATE media_upload SET blocks_done = ?2 WHERE op_id = ?1";
constexpr std::string_view kStmtReset = "UPDATE media_upload SET state = ?2, repair = 1, blocks_done = 0 WHERE op_id = ?1";
constexpr std::string_view kStmtPlan =
    "UPDATE media_upload SET plan = ?2, state = 'uploading', failure = NULL,\n"
    "             repair = 0, blocks_done = 0, quota_retry_at = NULL WHERE op_id = ?1";

bool is_refusal_status(std::uint16_t s) {
  return s == 400 || s == 403 || s == 404 || s == 409 || s == 413 || s == 422 || s == 507;
}

MediaUploadError api_failure(ApiError e) {
  MediaUploadError out;
  out.kind = MediaUploadError::Kind::Api;
  out.api = std::move(e);
  return out;
}
MediaUploadError store_failure(StoreError e) {
  MediaUploadError out;
  out.kind = MediaUploadError::Kind::Store;
  out.store = std::move(e);
  return out;
}
MediaUploadError engine_failure(StepOutcome o) {
  MediaUploadError out;
  out.kind = MediaUploadError::Kind::Engine;
  out.outcome = std::move(o);
  return out;
}
MediaUploadError simple_failure(MediaUploadError::Kind kind, std::string text = {}) {
  MediaUploadError out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

std::string rejection_json(const sync::FileSyncRejection& r) {
  auto text = r.serialize();
  return text ? *text : std::string(R"({"reason":"unsupported"})");
}
sync::FileSyncRejection server_rejected() {
  sync::FileSyncRejection r;
  r.reason = sync::FileSyncRejection::ServerRejected{};
  return r;
}

// How a transfer's race ended.
enum class RaceEnd : std::uint8_t { Stopped, Paused, Closed, Flag, Answer };

// Ends when the board's paused flag is set (at once when it already is), or with Closed when the
// watch is closed.
Task<RaceEnd> wait_paused(EngineRun& run) {
  auto& watch = run.board->pause_watch();
  for (;;) {
    auto snap = watch.snapshot();
    if (snap.value.paused) co_return RaceEnd::Paused;
    auto next = co_await util::wait_changed(watch, snap.version);
    if (!next) co_return RaceEnd::Closed;
  }
}

// GET /v0/info, raced against the stop token; records whether the server carries media and fills
// the slot.
Task<StepOutcome> refresh_media_limits(EngineRun& run, MediaLimitsSlot& limits) {
  auto client = run.api;
  auto r = co_await util::until_cancelled(run.stop, sync::fetch_media_server_info(client));
  if (!r) co_return StepOutcome::stop();
  if (!*r) co_return co_await classify_http_failure(run, r->error());
  std::string url = run.session_info.server_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  run.store->set_sync_server_note(run.session_info.account_id, url, r->value().has_value());
  limits.known = true;
  limits.info = std::move(r->value());
  co_return StepOutcome::done();
}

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

  Task<StepOutcome> run();

 private:
  // ---- the queue, on the blocking pool ----
  // Done, Stop (session no longer current) or the store failure's outcome; `value` when Done.
  template <class T>
  struct Q {
    std::optional<StepOutcome> end;
    T value{};
  };
  template <class T, class F>
  Task<Q<T>> queue(F f) {
    QueueContext* ctx = &ctx_;
    auto call = [ctx, f]() { return f(*ctx); };
    auto r = co_await run_->run_blocking(call);
    if (!r) {
      auto outcome = co_await run_->record_failure(std::move(r.error()));
      co_return Q<T>{std::move(outcome), {}};
    }
    if (!*r) co_return Q<T>{StepOutcome::stop(), {}};
    co_return Q<T>{std::nullopt, std::move(**r)};
  }
  Task<StepOutcome> queue_unit(std::function<QueueResult<Unit>(QueueContext&)> f) {
    auto q = co_await queue<Unit>(std::move(f));
    if (q.end) co_return *q.end;
    co_return StepOutcome::done();
  }
  Task<StepOutcome> update_row(std::string_view stmt, const RowValue& value) {
    const MediaUploadJob* job = &job_;
    auto f = [job, stmt, value](QueueContext& c) { return update_upload_row(c, *job, stmt, value); };
    co_return co_await queue_unit(f);
  }
  // `reason` must outlive the wait (a constant or a named local: no temporary inside a co_await).
  Task<StepOutcome> park(std::string_view reason) {
    const MediaUploadJob* job = &job_;
    auto f = [job, reason](QueueContext& c) { return park_upload_for_quota(c, *job, reason, util::now_ms()); };
    co_return co_await queue_unit(f);
  }
  Task<StepOutcome> fail_row() {
    const MediaUploadJob* job = &job_;
    auto f = [job](QueueContext& c) { return fail_media_upload(c, *job); };
    co_return co_await queue_unit(f);
  }
  Task<Q<bool>> item_exists() {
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
  Task<std::variant<bool, StepOutcome>> transfer_allowed() {
    if (job_.is_file_set || !run_->media_flag->get()) co_return true;
    auto store = run_->store;
    auto read = [store] { return store->read_settings(); };
    auto settings = co_await run_->run_blocking(read);
    if (!settings) co_return co_await run_->record_failure(std::move(settings.error()));
    co_return !settings->wifi_only_images;
  }
  // Whether image transfers take part in the restricted-network race.
  Task<bool> flag_races() {
    if (job_.is_file_set) co_return false;
    auto store = run_->store;
    auto read = [store] { return store->read_settings(); };
    auto settings = co_await run_->run_blocking(read);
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
        co_await util::wait_cancelled(run.stop);
        co_return;
      }
      (void)co_await util::wait_changed(*run.media_flag, seen);
    };
    if (run.stop.is_cancelled()) co_return std::pair{RaceEnd::Stopped, std::optional<T>{}};
    auto r = co_await (util::wait_cancelled(run.stop) || wait_paused(run) || flag_changed() || std::move(request));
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
    util::AsyncSemaphore::Permit put;
  };
  // The window of PUTs of one pass: its places are taken in block order (a block that needs none
  // passes its turn on), so the oldest block still to go never waits behind later ones.
  class PutPlaces {
   public:
    explicit PutPlaces(std::size_t window) : places_(window) {}
    // Waits for block i's turn, then for a place; the turn goes on to the next block.
    Task<util::AsyncSemaphore::Permit> take(std::uint32_t i) {
      for (;;) {
        auto snap = turn_.snapshot();
        if (snap.value.next >= i) break;
        (void)co_await util::wait_changed(turn_, snap.version);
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
    util::AsyncSemaphore places_;
    util::Watch<Turn> turn_;
  };
  // Passes block i's turn on when its flight ends, however it ends.
  struct TurnGuard {
    std::shared_ptr<PutPlaces> places;
    std::uint32_t index;
    ~TurnGuard() { places->pass(index); }
  };
  struct PendingBlock {
    std::uint32_t index = 0;
    std::optional<util::Flight<BlockSent>> flight;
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
  static Task<BlockSent> send_block(std::shared_ptr<EngineRun> run, std::shared_ptr<const crypto::OpenedMedia> media,
                                    std::shared_ptr<const std::vector<std::uint8_t>> image, Wiped read,
                                    std::string item_id, crypto::ItemKind kind, std::uint32_t i,
                                    std::shared_ptr<PutPlaces> puts, util::CancelToken flights);
  // What comes before block i's flight: the stop and the item checked, a file set's share read.
  struct Prepared {
    std::optional<BlockEnd> end;  // the pass ends here
    Wiped share{{}};
  };
  Task<Prepared> prepare_block(std::shared_ptr<FileWalk> walk, crypto::MediaPlan plan,
                               std::optional<std::array<std::uint8_t, 32>> content, std::uint32_t i);
  // Writes blocks_done for the leading blocks that are stored, waiting for the oldest PUT while
  // `room` or more are on their way. Each wait is raced like a single transfer.
  Task<std::optional<BlockEnd>> settle(std::deque<PendingBlock>& pending, std::size_t room, bool with_flag);

  // ---- steps ----
  Task<StepOutcome> dispatch();
  Task<StepOutcome> delete_plan_blobs();
  Task<StepOutcome> finish_media_upload();
  Task<StepOutcome> plan_image();
  Task<StepOutcome> plan_file_set();
  Task<StepOutcome> store_plan(std::string text);
  Task<StepOutcome> reset();
  Task<StepOutcome> upload();
  Task<StepOutcome> post();
  Task<StepOutcome> record_upload_failure(MediaUploadError error);
  Task<StepOutcome> drop_and_requeue();
  static Task<std::variant<std::optional<std::uint64_t>, MediaUploadError>> head_block(std::shared_ptr<EngineRun> run,
                                                                                      std::string id);

  std::shared_ptr<EngineRun> run_;
  std::shared_ptr<MediaUploadHooks> hooks_;
  MediaLimitsSlot& limits_;
  MediaUploadJob job_;
  // The bytes of the image file the plan was made from in this pass, while the plan is unchanged.
  std::shared_ptr<const std::vector<std::uint8_t>> planned_image_;
  QueueContext ctx_;
  std::uint64_t flag_seen_;
};

Task<StepOutcome> UploadPass::run() { co_return co_await dispatch(); }

Task<StepOutcome> UploadPass::dispatch() {
  if (stop_if_cancelled(0)) co_return StepOutcome::stop();
  if (job_.state == "cleanup") {
    auto deleted = co_await delete_plan_blobs();
    if (deleted.kind != StepOutcome::Kind::Done) co_return deleted;
    co_return co_await fail_row();
  }
  auto allowed = co_await transfer_allowed();
  if (auto* o = std::get_if<StepOutcome>(&allowed)) co_return *o;
  if (!std::get<bool>(allowed)) co_return StepOutcome::done();
  if (job_.state == "replan") {
    auto deleted = co_await delete_plan_blobs();
    if (deleted.kind != StepOutcome::Kind::Done) co_return deleted;
    const RowValue queued = std::string("queued");
    co_return co_await update_row(kStmtRequeue, queued);
  }
  auto exists = co_await item_exists();
  if (exists.end) co_return *exists.end;
  if (!exists.value) co_return co_await finish_media_upload();
  if (!limits_.known) {
    auto refreshed = co_await refresh_media_limits(*run_, limits_);
    if (refreshed.kind != StepOutcome::Kind::Done) co_return refreshed;
  }
  if (!limits_.info) co_return co_await finish_media_upload();
  if (job_.plan) {
    if (job_.state == "reset") co_return co_await reset();
    if (job_.state == "uploading") co_return co_await upload();
    co_return co_await post();
  }
  if (job_.is_file_set) co_return co_await plan_file_set();
  co_return co_await plan_image();
}

Task<StepOutcome> UploadPass::delete_plan_blobs() {
  if (!job_.plan) co_return StepOutcome::done();
  for (const std::string& id : job_.plan->blob_ids) {
    if (run_->stop.is_cancelled()) co_return StepOutcome::stop();
    if (!proto::is_valid_id(id)) continue;  // never put another id into a request path
    auto token = run_->session();
    auto req = run_->api.request(sync::Verb::delete_, "/v0/blobs/" + id, token->text);
    auto r = co_await util::until_cancelled(run_->stop, sync::send_judged(run_->api, std::move(req)));
    if (!r) co_return StepOutcome::stop();
    if (*r) continue;
    const ApiError& e = r->error();
    if (e.kind == ApiError::Kind::Api) {
      if (e.status == 404 || e.status == 409) continue;
      if (e.code == ApiErrorCode::DevicePaused) co_return co_await classify_http_failure(*run_, e);
      if (e.status == 403 || e.status == 405) continue;
    }
    co_return co_await classify_http_failure(*run_, e);
  }
  co_return StepOutcome::done();
}

Task<StepOutcome> UploadPass::drop_and_requeue() {
  if (stop_if_cancelled(5)) co_return StepOutcome::stop();
  const MediaUploadJob* job = &job_;
  auto f = [job](QueueContext& c) { return drop_upload_requeue_add(c, *job); };
  auto q = co_await queue<bool>(f);
  if (q.end) co_return *q.end;
  auto store = run_->store;
  auto held = [store] { return outbox_has_held_ops(*store); };
  auto any_held = co_await run_->run_blocking(held);
  run_->board->set_cloud_full(any_held && *any_held);
  if (q.value) {
    hooks_->uploads_finished.fetch_add(1);
    util::log_info("sync: media of item " + job_.item_id + " uploaded");
  }
  run_->wake->notify();
  run_->catch_up_wake.notify();
  co_return StepOutcome::done();
}

Task<StepOutcome> UploadPass::finish_media_upload() {
  if (job_.state != "posting") co_return co_await park(kFailureLocal);
  auto deleted = co_await delete_plan_blobs();
  if (deleted.kind != StepOutcome::Kind::Done) co_return deleted;
  // The add may already be on the server: look for it in the history.
  std::uint64_t after = 0;
  std::optional<std::uint64_t> end;
  bool found = false;
  for (;;) {
    auto token = run_->session();
    sync::PullHistory history{true, end};
    auto r = co_await util::until_cancelled(run_->stop, sync::pull_ops(run_->api, token->text, after, std::nullopt, history));
    if (!r) co_return StepOutcome::stop();
    if (!*r) co_return co_await classify_http_failure(*run_, r->error());
    if (std::holds_alternative<sync::CursorExpired>(r->value())) {
      co_return StepOutcome::failed("history read answered cursor_expired");
    }
    const auto& page = std::get<sync::GetOpsResponseWire>(r->value());
    if (!end) end = page.head_seq;
    for (const auto& op : page.ops) {
      if (op.type == proto::OpType::Add && op.op_id == job_.op_id && op.device_id == run_->session_info.device_id &&
          op.item_id == job_.item_id) {
        found = true;
      }
    }
    if (found || !page.has_more) break;
    if (page.ops.empty() || page.ops.back().seq <= after) {
      co_return StepOutcome::failed("media reconciliation did not advance");
    }
    if (page.ops.back().seq >= *end) break;
    after = page.ops.back().seq;
  }
  if (found) co_return co_await drop_and_requeue();
  auto parked = co_await park(kFailureLocal);
  if (parked.kind != StepOutcome::Kind::Done) co_return parked;
  co_return co_await fail_row();
}

Task<StepOutcome> UploadPass::plan_image() {
  auto store = run_->store;
  auto keys = run_->keys;
  const std::string item_id = job_.item_id;
  const std::string device_id = run_->session_info.device_id;
  const PlanLimits limits = plan_limits(limits_.info ? &*limits_.info : nullptr);
  // The image file as planning read it: the upload in this pass sends it without reading it again.
  auto file = std::make_shared<std::vector<std::uint8_t>>();
  auto seal = [store, keys, item_id, device_id, limits, file] {
    return seal_item_media(*store, *keys, item_id, device_id, limits, file.get());
  };
  auto sealed = co_await run_->run_blocking(seal);
  if (!sealed) {
    const StoreError& e = sealed.error();
    if (e.kind == StoreErrorKind::NotFound) co_return co_await park(kFailureLocal);
    if (e.kind == StoreErrorKind::InvalidArgument && e.detail == kInvalidImageText) {
      co_return co_await park(kFailureCannotEncode);
    }
    co_return co_await run_->record_failure(e);
  }
  if (!*sealed) co_return co_await park(kFailureLocal);
  auto text = json::to_json(**sealed);
  if (!text) {
    auto error = StoreError::serialization(text.error().message);
    co_return co_await run_->record_failure(std::move(error));
  }
  job_.plan = std::move(**sealed);
  job_.checks.clear();
  planned_image_ = std::move(file);
  co_return co_await store_plan(std::move(*text));
}

Task<StepOutcome> UploadPass::store_plan(std::string text) {
  const store::sql::Bytes blob(text.begin(), text.end());
  auto stored = co_await update_row(kStmtPlan, blob);
  if (stored.kind != StepOutcome::Kind::Done) co_return stored;
  job_.state = "uploading";
  job_.repair = false;
  if (stop_if_cancelled(1)) co_return StepOutcome::stop();
  co_return co_await upload();
}

Task<StepOutcome> UploadPass::plan_file_set() {
  using Packed = tl::expected<PackedFileSet, sync::FileSyncRejection>;
  auto store = run_->store;
  auto keys = run_->keys;
  const std::string item_id = job_.item_id;
  const std::string device_id = run_->session_info.device_id;
  const PlanLimits limits = plan_limits(limits_.info ? &*limits_.info : nullptr);
  auto pack = [store, keys, item_id, device_id, limits](const store::FileReadWatch& watch) -> store::StoreResult<Packed> {
    STORE_ASSIGN_OR_RETURN(auto item, store->get_item(item_id));
    if (!item) return Packed(tl::unexpected(sync::FileSyncRejection{sync::FileSyncRejection::Missing{}}));
    STORE_ASSIGN_OR_RETURN(auto paths, store->item_files_on_disk(item_id));
    STORE_ASSIGN_OR_RETURN(auto settings, store->read_settings());
    const FileSetItem record{item_id, device_id, item->created_at, item->source_app, item->source_title};
    return build_file_media(record, paths, settings, *keys, limits, watch);
  };
  auto job = co_await run_file_job<store::StoreResult<Packed>>(run_->stop, hooks_->file_job_quiet_limit.load(), pack);
  if (auto* failure = std::get_if<MediaUploadError>(&job)) co_return co_await record_upload_failure(std::move(*failure));
  auto& packed = std::get<0>(job);
  if (!packed) {
    auto failure = store_failure(std::move(packed.error()));
    co_return co_await record_upload_failure(std::move(failure));
  }
  if (run_->stop.is_cancelled()) co_return StepOutcome::stop();
  if (!*packed) {
    MediaUploadError failure;
    failure.kind = MediaUploadError::Kind::FileRejected;
    failure.rejection = std::move(packed->error());
    co_return co_await record_upload_failure(std::move(failure));
  }
  sync::FilePlan plan{std::move((*packed)->wire), std::move((*packed)->checks)};
  auto text = json::to_json(plan);
  if (!text) {
    auto error = StoreError::serialization(text.error().message);
    co_return co_await run_->record_failure(std::move(error));
  }
  job_.plan = std::move(plan.wire);
  job_.checks = std::move(plan.checks);
  co_return co_await store_plan(std::move(*text));
}

Task<StepOutcome> UploadPass::reset() {
  auto deleted = co_await delete_plan_blobs();
  if (deleted.kind != StepOutcome::Kind::Done) co_return deleted;
  const RowValue uploading = std::string("uploading");
  auto set = co_await update_row(kStmtState, uploading);
  if (set.kind != StepOutcome::Kind::Done) co_return set;
  job_.state = "uploading";
  co_return co_await upload();
}

Task<std::variant<std::optional<std::uint64_t>, MediaUploadError>> UploadPass::head_block(
    std::shared_ptr<EngineRun> run_, std::string id) {
  using Out = std::variant<std::optional<std::uint64_t>, MediaUploadError>;
  auto token = run_->session();
  auto r = co_await util::until_cancelled(run_->stop, sync::head_blob(run_->api, token->text, id));
  if (!r) co_return Out{simple_failure(MediaUploadError::Kind::Cancelled)};
  if (*r) co_return Out{**r};
  const ApiError& e = r->error();
  if (e.kind == ApiError::Kind::Api && e.status == 404) co_return Out{std::optional<std::uint64_t>{}};
  if (e.kind == ApiError::Kind::Api && e.status == 403) {
    auto usage = co_await util::until_cancelled(run_->stop, sync::fetch_usage(run_->api, token->text));
    if (!usage) co_return Out{simple_failure(MediaUploadError::Kind::Cancelled)};
    if (!*usage) {
      auto outcome = co_await classify_http_failure(*run_, usage->error());
      co_return Out{engine_failure(std::move(outcome))};
    }
    co_return Out{simple_failure(MediaUploadError::Kind::Text, std::string(kHeadRefused))};
  }
  co_return Out{api_failure(e)};
}

Task<UploadPass::BlockSent> UploadPass::send_block(std::shared_ptr<EngineRun> run,
                                                   std::shared_ptr<const crypto::OpenedMedia> media,
                                                   std::shared_ptr<const std::vector<std::uint8_t>> image, Wiped read,
                                                   std::string item_id, crypto::ItemKind kind, std::uint32_t i,
                                                   std::shared_ptr<PutPlaces> puts, util::CancelToken flights) {
  const TurnGuard turn{puts, i};
  const proto::MediaChunk& chunk = media->manifest.chunks[i];
  auto head = co_await head_block(run, chunk.id);
  if (auto* failure = std::get_if<MediaUploadError>(&head)) co_return BlockSent{false, std::move(*failure), {}};
  const auto stored_len = std::get<std::optional<std::uint64_t>>(head);
  if (stored_len && *stored_len == chunk.ct_len) co_return BlockSent{};
  // Sealing a block takes milliseconds: it runs on the blocking pool, not on an I/O thread. The
  // job owns all it reads: a stop may drop this flight, and its frame, while the job still runs.
  auto plain = std::make_shared<Wiped>(std::move(read));
  auto seal = [media, item_id, kind, i, image, plain]() -> std::optional<std::string> {
    const crypto::MediaPlan& plan = media->plan;
    util::Bytes share(plain->bytes);
    if (image) {
      const std::uint64_t offset = std::min<std::uint64_t>(std::uint64_t{i} * plan.chunk_size, plan.len);
      share = util::Bytes(image->data() + offset, plan.chunk_real_len(i));
    }
    auto sealed = crypto::seal_media_chunk(plan, media->media_key, item_id, kind, i, share);
    if (!sealed) return std::nullopt;
    const auto bytes = sealed->bytes();
    return std::string(bytes.begin(), bytes.end());
  };
  auto body = co_await run->run_blocking(seal);
  { Wiped gone(std::move(plain->bytes)); }  // the plaintext goes before the PUT
  if (!body) co_return BlockSent{false, store_failure(invalid_image_error()), {}};
  util::AsyncSemaphore::Permit on_the_wire = co_await puts->take(i);
  // The place may have been let go by the block whose result ended the pass: that end cancelled
  // the flights before the place came free, so this block stays off the wire.
  if (flights.is_cancelled()) co_return BlockSent{false, simple_failure(MediaUploadError::Kind::Cancelled), {}};
  auto token = run->session();
  auto put = co_await sync::put_blob(run->api, token->text, chunk.id, std::move(*body));
  if (!put) co_return BlockSent{false, api_failure(std::move(put.error())), {}};
  co_return BlockSent{true, std::nullopt, std::move(on_the_wire)};
}

Task<UploadPass::Prepared> UploadPass::prepare_block(std::shared_ptr<FileWalk> walk, crypto::MediaPlan plan,
                                                    std::optional<std::array<std::uint8_t, 32>> content,
                                                    std::uint32_t i) {
  Prepared out;
  if (run_->stop.is_cancelled()) {
    out.end = BlockEnd::fail(simple_failure(MediaUploadError::Kind::Cancelled));
    co_return out;
  }
  auto exists = co_await item_exists();
  if (exists.end) {
    out.end = BlockEnd::end(*exists.end);
    co_return out;
  }
  if (!exists.value) {
    out.end = BlockEnd::gone();
    co_return out;
  }
  if (!walk) co_return out;
  // Every chunk is read, stored on the server or not: the walk checks the set as it goes.
  const std::uint64_t len = plan.chunk_real_len(i);
  const std::array<std::uint8_t, 32> check = job_.checks[i];
  const auto last = i + 1 == plan.chunks ? content : std::nullopt;
  using Chunk = tl::expected<std::vector<std::uint8_t>, sync::FileSyncRejection>;
  auto read = [walk, len, check, last](const store::FileReadWatch& watch) {
    return walk->read_chunk(len, check, last, watch);
  };
  auto job = co_await run_file_job<Chunk>(run_->stop, hooks_->file_job_quiet_limit.load(), read);
  if (auto* failure = std::get_if<MediaUploadError>(&job)) {
    out.end = BlockEnd::fail(std::move(*failure));
    co_return out;
  }
  auto& got = std::get<0>(job);
  if (!got) {
    MediaUploadError failure;
    failure.kind = MediaUploadError::Kind::FileRejected;
    failure.rejection = std::move(got.error());
    out.end = BlockEnd::fail(std::move(failure));
    co_return out;
  }
  out.share.bytes = std::move(*got);
  co_return out;
}

Task<std::optional<UploadPass::BlockEnd>> UploadPass::settle(std::deque<PendingBlock>& pending, std::size_t room,
                                                             bool with_flag) {
  for (;;) {
    if (pending.empty()) co_return std::nullopt;
    PendingBlock& front = pending.front();
    if (front.flight) {
      const std::size_t flying = static_cast<std::size_t>(
          std::count_if(pending.begin(), pending.end(), [](const PendingBlock& p) { return p.flight.has_value(); }));
      if (!front.flight->ended() && flying < room) co_return std::nullopt;
      auto [end, answer] = co_await race(front.flight->wait(), with_flag);
      switch (end) {
        case RaceEnd::Stopped: co_return BlockEnd::fail(simple_failure(MediaUploadError::Kind::Cancelled));
        case RaceEnd::Closed: co_return BlockEnd::end(StepOutcome::stop());
        case RaceEnd::Paused:
        case RaceEnd::Flag: co_return BlockEnd::end(StepOutcome::done());
        case RaceEnd::Answer: break;
      }
      front.flight.reset();
      if (!*answer) co_return BlockEnd::fail(simple_failure(MediaUploadError::Kind::Cancelled));
      BlockSent& sent = **answer;
      if (sent.failure) co_return BlockEnd::fail(std::move(*sent.failure));
      if (sent.sent) {
        hooks_->blocks_sent.fetch_add(1);
        if (stop_if_cancelled(2)) co_return BlockEnd::end(StepOutcome::stop());
      }
    }
    const RowValue done_blocks = std::int64_t{front.index} + 1;
    pending.pop_front();
    auto progress = co_await update_row(kStmtBlocks, done_blocks);
    if (progress.kind != StepOutcome::Kind::Done) co_return BlockEnd::end(progress);
  }
}

Task<StepOutcome> UploadPass::upload() {
  auto opened = crypto::open_media_manifest(*run_->keys, *job_.plan);
  if (!opened || opened->manifest.chunks.size() != opened->plan.chunks ||
      opened->manifest.key.bytes.size() != 32) {
    {
      auto failure = store_failure(invalid_image_error());
      co_return co_await record_upload_failure(std::move(failure));
    }
  }
  const auto media = std::make_shared<const crypto::OpenedMedia>(std::move(*opened));
  const crypto::MediaPlan plan = media->plan;
  const crypto::ItemKind kind = job_.is_file_set ? crypto::ItemKind::File : crypto::ItemKind::Image;
  auto store = run_->store;
  const std::string item_id = job_.item_id;

  // An image is read whole; a file set one chunk at a time by a walk kept across the chunks.
  std::shared_ptr<const std::vector<std::uint8_t>> image;
  std::shared_ptr<FileWalk> walk;
  if (job_.is_file_set) {
    if (!media->manifest.files || job_.checks.size() != plan.chunks || media->manifest.sha256.size() != 32) {
      auto failure = store_failure(invalid_image_error());
      co_return co_await record_upload_failure(std::move(failure));
    }
    auto list = [store, item_id] { return store->item_files_on_disk(item_id); };
    auto paths = co_await run_->run_blocking(list);
    if (!paths) {
      auto failure = store_failure(std::move(paths.error()));
      co_return co_await record_upload_failure(std::move(failure));
    }
    walk = std::make_shared<FileWalk>(std::move(*paths), *media->manifest.files);
  } else if (planned_image_) {
    image = std::move(planned_image_);  // planned from these very bytes a moment ago
  } else {
    auto read = [store, item_id] { return store->read_item_blob(item_id); };
    auto file = co_await run_->run_blocking(read);
    if (!file) {
      auto failure = store_failure(std::move(file.error()));
      co_return co_await record_upload_failure(std::move(failure));
    }
    const auto sha = *file ? util::sha256({util::Bytes(**file)}) : util::Digest{};
    if (!*file || (*file)->size() != plan.len ||
        !std::equal(sha.begin(), sha.end(), media->manifest.sha256.begin(), media->manifest.sha256.end())) {
      auto failure = store_failure(invalid_image_error());
      co_return co_await record_upload_failure(std::move(failure));
    }
    image = std::make_shared<const std::vector<std::uint8_t>>(std::move(**file));
  }
  std::optional<std::array<std::uint8_t, 32>> content;
  if (job_.is_file_set) {
    std::array<std::uint8_t, 32> whole{};
    std::copy(media->manifest.sha256.begin(), media->manifest.sha256.end(), whole.begin());
    content = whole;
  }
  const bool with_flag = co_await flag_races();

  // Blocks go out several at a time: while `window` PUTs are on their way, as many blocks behind
  // them are read, checked by HEAD and sealed, ready to go the moment a PUT ends. blocks_done
  // follows the leading blocks known to be stored, in order.
  std::deque<PendingBlock> pending;
  const std::size_t window = std::max<std::size_t>(1, hooks_->blocks_in_flight.load());
  const auto puts = std::make_shared<PutPlaces>(window);
  const util::CancelToken flights = run_->stop.child();
  std::optional<BlockEnd> ended;
  // Block i's checks and its read run while the blocks before it are settled.
  std::optional<Prepared> next;
  if (plan.chunks > 0) next.emplace(co_await prepare_block(walk, plan, content, 0));
  for (std::uint32_t i = 0; i < plan.chunks && !ended; ++i) {
    Prepared ready = std::move(*next);
    next.reset();
    if (ready.end) {
      ended = std::move(ready.end);
      break;
    }
    Wiped share{std::move(ready.share.bytes)};
    auto allowed = co_await transfer_allowed();
    if (auto* o = std::get_if<StepOutcome>(&allowed)) {
      ended = BlockEnd::end(*o);
      break;
    }
    if (!std::get<bool>(allowed)) {
      ended = BlockEnd::end(StepOutcome::done());
      break;
    }
    // A stop or pause that came meanwhile ends the pass before another block starts.
    if (run_->stop.is_cancelled()) {
      ended = BlockEnd::fail(simple_failure(MediaUploadError::Kind::Cancelled));
      break;
    }
    if (run_->is_paused()) {
      ended = BlockEnd::end(StepOutcome::done());
      break;
    }
    auto flight = send_block(run_, media, image, std::move(share), job_.item_id, kind, i, puts, flights);
    PendingBlock block{i, util::Flight<BlockSent>::start(run_->executor, flights, std::move(flight))};
    pending.push_back(std::move(block));
    // Settle what has come back, waiting for the oldest block only when the PUTs and the blocks
    // made ready behind them fill both windows; meanwhile the next block is checked and read.
    if (i + 1 < plan.chunks) {
      using namespace asio::experimental::awaitable_operators;
      auto [settled, read] = co_await (settle(pending, 2 * window, with_flag) && prepare_block(walk, plan, content, i + 1));
      ended = std::move(settled);
      next.emplace(std::move(read));
    } else {
      ended = co_await settle(pending, 2 * window, with_flag);
    }
  }
  while (!ended && !pending.empty()) ended = co_await settle(pending, 1, with_flag);
  // Whatever is still on its way is dropped where it stands; the pass ends once it is gone.
  flights.cancel();
  for (auto& p : pending) {
    if (p.flight) (void)co_await p.flight->wait();
  }
  pending.clear();
  if (ended) {
    if (ended->outcome) co_return *ended->outcome;
    if (ended->failure) co_return co_await record_upload_failure(std::move(*ended->failure));
    co_return co_await park(kFailureLocal);
  }

  if (stop_if_cancelled(3)) co_return StepOutcome::stop();
  auto op = build_wire_item(job_, run_->session_info.device_id);
  if (!op) co_return co_await run_->record_failure(std::move(op.error()));
  auto body = store::write_op_wire(*op);
  if (!body) {
    auto error = StoreError::serialization(body.error());
    co_return co_await run_->record_failure(std::move(error));
  }
  const MediaUploadJob* job = &job_;
  auto enqueue = [job, text = std::move(*body)](QueueContext& c) {
    return enqueue_media_add(c, *job, text, util::now_ms());
  };
  auto queued = co_await queue<bool>(enqueue);
  if (queued.end) co_return *queued.end;
  if (!queued.value) co_return co_await park(kFailureLocal);
  job_.state = "ready";
  if (stop_if_cancelled(4)) co_return StepOutcome::stop();
  co_return co_await post();
}

Task<StepOutcome> UploadPass::post() {
  auto allowed = co_await transfer_allowed();
  if (auto* o = std::get_if<StepOutcome>(&allowed)) co_return *o;
  if (!std::get<bool>(allowed)) co_return StepOutcome::done();
  const MediaUploadJob* job = &job_;
  auto mark = [job](QueueContext& c) { return mark_upload_posting(c, *job); };
  auto moved = co_await queue<bool>(mark);
  if (moved.end) co_return *moved.end;
  if (!moved.value) co_return co_await finish_media_upload();
  job_.state = "posting";
  auto op = build_wire_item(job_, run_->session_info.device_id);
  if (!op) co_return co_await run_->record_failure(std::move(op.error()));
  auto gate = co_await transfer_allowed();
  if (auto* o = std::get_if<StepOutcome>(&gate)) co_return *o;
  if (!std::get<bool>(gate)) co_return StepOutcome::done();
  const bool with_flag = co_await flag_races();
  auto token = run_->session();
  std::vector<store::OpWire> ops{std::move(*op)};
  auto push = sync::push_ops(run_->api, token->text, std::move(ops));
  auto [end, answer] = co_await race(std::move(push), with_flag);
  switch (end) {
    case RaceEnd::Stopped: {
      auto failure = simple_failure(MediaUploadError::Kind::Cancelled);
      co_return co_await record_upload_failure(std::move(failure));
    }
    case RaceEnd::Closed: co_return StepOutcome::stop();
    case RaceEnd::Paused:
    case RaceEnd::Flag: co_return StepOutcome::done();
    case RaceEnd::Answer: break;
  }
  if (*answer) {
    const auto& results = (*answer)->results;
    const bool acknowledged =
        std::any_of(results.begin(), results.end(), [&](const sync::OpResult& r) { return r.op_id == job_.op_id; });
    if (!acknowledged) co_return StepOutcome::failed(std::string(kNoAcknowledgement));
    co_return co_await drop_and_requeue();
  }
  const ApiError& e = answer->error();
  if (e.kind == ApiError::Kind::Api && e.code == ApiErrorCode::BlobMissing && !job_.repair) {
    auto exists = co_await item_exists();
    if (exists.end) co_return *exists.end;
    if (exists.value) {
      const RowValue reset_state = std::string("reset");
      auto set = co_await update_row(kStmtReset, reset_state);
      if (set.kind != StepOutcome::Kind::Done) co_return set;
      util::log_warn("sync: the server lost a block of item " + job_.item_id + "; uploading it again");
      if (stop_if_cancelled(6)) co_return StepOutcome::stop();
      co_return StepOutcome::done();
    }
  }
  MediaUploadError failure = api_failure(e);
  if (auto reason = media_failure_reason(failure); reason && *reason != kFailureQuota) {
    hooks_->uploads_failed.fetch_add(1);
  }
  co_return co_await record_upload_failure(std::move(failure));
}

Task<StepOutcome> UploadPass::record_upload_failure(MediaUploadError error) {
  using K = MediaUploadError::Kind;
  if (error.kind == K::Api && error.api->kind == ApiError::Kind::Api &&
      error.api->code == ApiErrorCode::CloudSpaceFull) {
    run_->board->set_cloud_full(true);
  }
  switch (error.kind) {
    case K::NoFileReader: {
      const MediaUploadJob* job = &job_;
      const auto delay = run_->config.backoff_base;
      auto f = [job, delay](QueueContext& c) { return set_upload_retry_at(c, *job, delay); };
      co_return co_await queue_unit(f);
    }
    case K::FileRejected: {
      const bool changing = std::holds_alternative<sync::FileSyncRejection::Changing>(error.rejection->reason);
      if (changing && job_.changes < 2) {
        const MediaUploadJob* job = &job_;
        auto f = [job](QueueContext& c) {
          return update_upload_row(c, *job, "UPDATE media_upload SET state = ?2, changes = changes + 1 WHERE op_id = ?1",
                                   std::string("replan"));
        };
        co_return co_await queue_unit(f);
      }
      const std::string reason = rejection_json(*error.rejection);
      co_return co_await park(reason);
    }
    case K::Api: {
      const ApiError& e = *error.api;
      if (e.kind != ApiError::Kind::Api) co_return co_await classify_http_failure(*run_, e);
      if (e.status == 413 && job_.is_file_set) {
        std::uint64_t observed = 0;
        if (job_.plan) {
          if (auto opened = crypto::open_media_manifest(*run_->keys, *job_.plan)) observed = opened->manifest.len;
        }
        sync::FileSyncRejection r;
        r.reason = sync::FileSyncRejection::TooLarge{observed, std::nullopt};
        const std::string reason = rejection_json(r);
        co_return co_await park(reason);
      }
      if (e.code == ApiErrorCode::QuotaExceeded || e.code == ApiErrorCode::CloudSpaceFull) {
        co_return co_await park(kFailureQuota);
      }
      if (e.code == ApiErrorCode::DevicePaused) co_return co_await classify_http_failure(*run_, e);
      if (is_refusal_status(e.status)) {
        const std::string reason = job_.is_file_set ? rejection_json(server_rejected()) : std::string(kFailureServerRefused);
        co_return co_await park(reason);
      }
      co_return co_await classify_http_failure(*run_, e);
    }
    case K::Store: {
      const StoreError& e = *error.store;
      if (e.kind == StoreErrorKind::NotFound || e.kind == StoreErrorKind::InvalidArgument) {
        const std::string reason =
            job_.is_file_set ? rejection_json(server_rejected()) : std::string(kFailureOriginalMissing);
        co_return co_await park(reason);
      }
      co_return co_await run_->record_failure(e);
    }
    case K::Engine: co_return *error.outcome;
    case K::Cancelled: co_return StepOutcome::stop();
    case K::FileJobFailed: {
      if (error.text.empty()) error.text = "file job failed";
      co_return StepOutcome::failed(error.text);
    }
    case K::Text: co_return StepOutcome::failed(error.text);
  }
  co_return StepOutcome::failed(error.text);
}

// ---- the loop ----

using Pick = store::StoreResult<MediaPick>;

}  // namespace

std::optional<std::string_view> media_failure_reason(const MediaUploadError& error) {
  if (error.kind == MediaUploadError::Kind::Store && error.store &&
      (error.store->kind == StoreErrorKind::NotFound || error.store->kind == StoreErrorKind::InvalidArgument)) {
    return kFailureOriginalMissing;
  }
  if (error.kind == MediaUploadError::Kind::Api && error.api && error.api->kind == ApiError::Kind::Api) {
    const ApiError& e = *error.api;
    if (e.code == ApiErrorCode::QuotaExceeded || e.code == ApiErrorCode::CloudSpaceFull) return kFailureQuota;
    if (e.code == ApiErrorCode::DevicePaused) return std::nullopt;
    if (is_refusal_status(e.status)) return kFailureServerRefused;
  }
  return std::nullopt;
}

Task<StepOutcome> upload_item_media(std::shared_ptr<EngineRun> run, std::shared_ptr<MediaUploadHooks> hooks,
                                    MediaLimitsSlot& limits, MediaUploadJob job) {
  UploadPass pass(std::move(run), std::move(hooks), limits, std::move(job));
  co_return co_await pass.run();
}

Task<void> media_upload_loop(std::shared_ptr<EngineRun> run, std::shared_ptr<MediaUploadHooks> hooks) {
  if (!hooks) hooks = std::make_shared<MediaUploadHooks>();
  MediaLimitsSlot limits;
  std::uint32_t attempt = 0;
  auto& flag = *run->media_flag;
  for (;;) {
    if (!co_await wait_wake_or_stop(*run)) co_return;
    const bool restricted = flag.get();
    auto store = run->store;
    const CloudSession session = run->session_info;
    auto pick = [store, session, restricted] { return next_media_retry_blocking(*store, session, restricted); };
    Pick picked = co_await run->run_blocking(pick);

    StepOutcome outcome;
    if (!picked) {
      outcome = co_await run->record_failure(std::move(picked.error()));
    } else if (auto* job = std::get_if<MediaUploadJob>(&*picked)) {
      const bool file_set = job->is_file_set;
      MediaUploadJob held = *job;
      outcome = co_await upload_item_media(run, hooks, limits, std::move(*job));
      hooks->passes_ended.fetch_add(1);
      const bool failed = outcome.kind == StepOutcome::Kind::Offline || outcome.kind == StepOutcome::Kind::Failed ||
                          outcome.kind == StepOutcome::Kind::LocalFailed;
      if (file_set && failed) {
        // A failed file set waits in its row at least a minute, so other rows run meanwhile.
        const Duration delay = std::max<Duration>(outcome.delay.value_or(Duration::zero()), run->config.backoff_cap);
        QueueContext ctx{*store, session};
        auto later = [&ctx, &held, delay] { return set_upload_retry_at(ctx, held, delay); };
        auto set = co_await run->run_blocking(later);
        if (!set) {
          outcome = co_await run->record_failure(std::move(set.error()));
        } else if (!*set) {
          outcome = StepOutcome::stop();
        } else {
          run->board->apply_outcome(outcome);
          outcome = StepOutcome::done();
        }
      }
    } else {
      const MediaIdle idle = std::get<MediaIdle>(*picked);
      if (!limits.known && idle.files_synced) outcome = co_await refresh_media_limits(*run, limits);
      if (outcome.kind == StepOutcome::Kind::Done) {
        Duration wait = run->config.idle_interval;
        if (idle.retry_at) {
          const std::int64_t left = std::max<std::int64_t>(*idle.retry_at - util::now_ms(), 1);
          wait = std::min<Duration>(std::chrono::milliseconds(left), run->config.idle_interval);
        }
        attempt = 0;
        if (co_await select_stop_wake_timer(run->stop, *run->media_wake, wait) == WakeRace::Stop) co_return;
        continue;
      }
    }

    switch (outcome.kind) {
      case StepOutcome::Kind::Done: attempt = 0; continue;
      case StepOutcome::Kind::Stop: co_return;
      case StepOutcome::Kind::Paused: continue;
      default: break;
    }
    run->board->apply_outcome(outcome);
    const Duration delay = failure_wait(run->config, outcome, attempt);
    if (attempt < UINT32_MAX) ++attempt;
    const auto seen = flag.snapshot().version;
    if (co_await select_stop_wake_timer(run->stop, flag, seen, delay) == WakeRace::Stop) co_return;
  }
}

RunTask media_upload_task(std::shared_ptr<MediaUploadHooks> hooks) {
  return [hooks](std::shared_ptr<EngineRun> run) -> Task<void> {
    return media_upload_loop(std::move(run), hooks ? hooks : std::make_shared<MediaUploadHooks>());
  };
}

}  // namespace zorvane::cloud
