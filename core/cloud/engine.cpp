// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).

#include "base/expected_macros.hpp"
#include "core/cloud/engine.hpp"
#include "core/cloud/media_upload.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/cloud/auto_download.hpp"
#include "core/store/cloud/cloud_jobs.hpp"
#include "core/store/sync_state.hpp"
#include "core/sync/endpoints.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/utf8.hpp"
#include "proto/secret.hpp"

namespace zorvane::cloud {

namespace asio = base::asio;

namespace {

// Shown by both ways a run ends for want of a device credential: renew_token and the 401 branch of
// classify_http_failure.
constexpr std::string_view kCredentialMissing = "the device credential is missing; pair this device again";
constexpr std::string_view kTokenRenewing = "session token expired; renewing";

// The handle of one spawned task: cancelled when the task has ended, however it ended.
struct TaskHandle {
  base::CancelToken finished;
};

// A task that ended Cancelled (a blocking job of it never ran: the run-time is shutting down) ends
// quietly, once its run is stopped or aborted: until then it counts as running.
Task<void> guarded_task(base::CancelToken stop, base::CancelToken abort, Task<TaskEnd> task) {
  using namespace asio::experimental::awaitable_operators;
  // An empty `ended` means that abort fired first and the task was dropped where it stood. A value
  // holding an error means that the task itself ended Cancelled; only then does the frame stay, so
  // that `finished` does not fire while the run still looks alive.
  auto ended = co_await base::until_cancelled(abort, std::move(task));
  if (ended && !*ended) (void)co_await (base::wait_cancelled(std::move(stop)) || base::wait_cancelled(std::move(abort)));
}

// Each task runs on a strand of its own (base::spawn makes it): the races inside a task (a || b) resume their branches
// on the task's executor, and cancelling the losing branch must not overlap its running on
// another thread of the pool.
TaskHandle spawn_task(const asio::any_io_executor& ex, const base::CancelToken& stop, const base::CancelToken& abort,
                      Task<TaskEnd> task, std::string_view name) {
  // The completion handler gets a copy of `finished` that shares its state with the returned
  // handle. It fires last, after any logging, and on the exception path too; without that,
  // await_tasks would wait forever for a task that threw. An exception is only logged: it neither
  // stops the run nor ends the other tasks.
  TaskHandle h;
  base::spawn(ex, guarded_task(stop, abort, std::move(task)),
              [finished = h.finished, name = std::string(name)](std::exception_ptr e) {
                if (e) {
                  try {
                    std::rethrow_exception(e);
                  } catch (const std::exception& ex) {
                    base::log_error("sync: " + name + " task ended: " + ex.what());
                  } catch (...) {
                    base::log_error("sync: " + name + " task ended by an unknown error");
                  }
                }
                finished.cancel();
              });
  return h;
}

Task<void> await_tasks(const std::vector<TaskHandle>& tasks) {
  // Waiting one after the other costs no more than the slowest task, since a handle that has
  // already fired does not hold the loop up.
  for (const auto& h : tasks) co_await base::wait_cancelled(h.finished);
}

Task<void> no_watch_task(std::shared_ptr<EngineRun> run, base::CancelToken) { co_await base::wait_cancelled(run->stop); }

Task<TaskEnd> default_stream_task(std::shared_ptr<EngineRun> run) {
  std::shared_ptr<sync::StreamConnector> connector = sync::ws_connector();
  co_return co_await engine_stream_task(std::move(run), std::move(connector));
}

// The result is an ordinary string that does not wipe itself, unlike SecretBytes. It is meant to
// be handed straight on to a SessionToken.
std::string text_of(const SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

SessionToken::~SessionToken() { wipe_bytes(text.data(), text.capacity()); }

// ---- BasicEngineHost ----

SessionSnapshot BasicEngineHost::session_snapshot() {
  // The store is asked before mu_ is taken, so the lock covers nothing but the copy of the token.
  auto generation = store_->reset_generation();
  base::MutexLock lock(mu_);
  return SessionSnapshot{std::move(generation), token_};
}

void BasicEngineHost::set_device_paused_listener(std::function<void(Instant)> listener) {
  // Declared before the lock, so it is destroyed after the lock is released: whatever the old
  // listener captured is then torn down outside listener_mu_.
  std::function<void(Instant)> old;
  base::MutexLock lock(listener_mu_);
  old = std::exchange(listener_, std::move(listener));
}

void BasicEngineHost::reset_sync_session() {
  base::CancelToken old;
  {
    // Only the swap is done under the lock. The old token is cancelled after it, so code that the
    // cancellation wakes can call session_snapshot at once, and it gets the fresh token.
    base::MutexLock lock(mu_);
    old = std::exchange(token_, base::CancelToken());
  }
  old.cancel();
}

void BasicEngineHost::report_device_paused(Instant at) {
  // The listener runs with the lock held, so once set_device_paused_listener has returned, the
  // previous listener is no longer running and is not called again. A listener should therefore be
  // short; the engine's only spawns a coroutine.
  base::MutexLock lock(listener_mu_);
  if (listener_) listener_(at);
}

// ---- EngineRun ----

struct EngineRun::Parts {
  // start_engine_task fills this struct by position, so a field added or moved here has to be
  // added or moved in its initialiser list as well.
  SyncConfig config;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<platform::CredentialStore> keychain;
  std::shared_ptr<SyncStatusBoard> board;
  std::shared_ptr<SyncCounters> counters;
  sync::ApiClient api;
  CloudSession session_info;
  std::shared_ptr<const crypto::ItemKeys> keys;
  base::CancelToken stop;
  asio::any_io_executor executor;
  // Must not be null: the EngineRun constructor dereferences it to bind its `blocking` reference.
  base::BlockingPool* blocking;
  std::shared_ptr<base::Watch<bool>> media_flag;
  bool has_device_credential;
  std::uint64_t board_epoch;
  std::string token;
};

EngineRun::EngineRun(Parts p)
    : config(p.config),
      store(p.store),
      keychain(p.keychain),
      board(p.board),
      counters(p.counters),
      api(p.api),
      session_info(p.session_info),
      keys(p.keys),
      stop(p.stop),
      executor(p.executor),
      blocking(*p.blocking),
      wake(p.store->sync_signal()),
      media_wake(p.store->media_signal()),
      renewal(p.executor),
      catch_up_wake(p.executor),
      media_flag(p.media_flag),
      has_device_credential(p.has_device_credential),
      board_epoch(p.board_epoch),
      token_(std::make_shared<const SessionToken>(std::move(p.token))) {
  // Moving a short string copies its characters and may leave them in the source's inline buffer,
  // so the moved-from parameter is overwritten over its capacity.
  wipe_bytes(p.token.data(), p.token.capacity());
}

EngineRun::~EngineRun() = default;

std::shared_ptr<const SessionToken> EngineRun::session() const {
  base::MutexLock lock(token_mu_);
  return token_;
}

void EngineRun::set_session(std::string token) {
  // The record is built before the lock is taken, and `old` is declared ahead of the lock so that
  // it is released after it. The previous text is wiped when its last holder lets go, which may be
  // a request still using it. A new record counts as a renewal even if its text is the same.
  auto fresh = std::make_shared<const SessionToken>(std::move(token));
  wipe_bytes(token.data(), token.capacity());
  std::shared_ptr<const SessionToken> old;
  base::MutexLock lock(token_mu_);
  old = std::exchange(token_, std::move(fresh));
}

bool EngineRun::renew_token() {
  if (has_device_credential) {
    // True says only that the keeper has been notified. Whether a new token arrives shows in
    // session(), which select_request_or_stop polls.
    renewal.notify();
    return true;
  }
  fail_and_stop(std::string(kCredentialMissing));
  return false;
}

void EngineRun::stop_offline() {
  // The epoch ties the change to this run, so a board that a later start has reset is left alone.
  // The board is set before the token fires, so that code woken by the stop finds it already
  // offline.
  board->set_offline_for(board_epoch);
  stop.cancel();
}

void EngineRun::fail_and_stop(std::string text) {
  board->set_error(std::move(text));
  stop.cancel();
}

// A blocking job that stores the paused flag, only while the run's session is still current;
// answers whether it wrote.
static auto paused_flag_job(std::shared_ptr<store::Store> st, CloudSession info, bool paused) {
  // The closure owns its store reference and its copy of the session, so while it waits in the
  // pool it depends on nothing in the run's frame.
  return [st = std::move(st), info = std::move(info), paused]() -> store::StoreResult<bool> {
    return store::set_sync_paused_in_session(*st, info, paused);
  };
}

Task<OrCancelled<void>> EngineRun::mark_device_paused(Instant reported_at) {
  // Held across the store write as well, so that a pause and a resume report cannot interleave and
  // leave the stored flag and the board disagreeing.
  auto guard = co_await pause_lock_.lock();
  if (!board->pause_flags().paused) {
    // A refusal can arrive after the device was resumed. Example: the request is sent at second
    // 10, the flag is cleared at 12 and the refusal is handled at 13; 10 is before 12, so the
    // report is dropped. When the board is already paused, the instant is not compared.
    const auto changed = board->pause_changed_at();
    if (changed && reported_at < *changed) co_return OrCancelled<void>();
  }
  auto write_paused = paused_flag_job(store, session_info, true);
  ZV_CO_ASSIGN_OR_RETURN(auto written, co_await run_blocking(write_paused));
  // `written` is empty only on a store error. The board is paused in any case, also when the job
  // answered false because the session was no longer current: the server's refusal counts more
  // than the local copy of it.
  if (!written) counters->add(SyncCounters::Failures);
  board->set_paused();
  co_return OrCancelled<void>();
}

Task<OrCancelled<store::StoreResult<void>>> EngineRun::resume_if_unpaused(Instant reported_at) {
  auto guard = co_await pause_lock_.lock();
  // Checked under the lock, so a pause report being applied at the same time is either fully
  // visible here or has not begun.
  if (!board->pause_flags().paused) co_return store::StoreResult<void>();
  const auto changed = board->pause_changed_at();
  if (changed && reported_at < *changed) co_return store::StoreResult<void>();
  auto write_unpaused = paused_flag_job(store, session_info, false);
  ZV_CO_ASSIGN_OR_RETURN(auto ran, co_await run_blocking(write_unpaused));
  // Unlike in mark_device_paused, a store error is returned to the caller and the board stays
  // paused. The store goes first, so the board does not show a resume that was not stored.
  if (!ran) co_return store::StoreResult<void>(tl::unexpected(std::move(ran.error())));
  const bool written = *ran;
  if (!written) co_return store::StoreResult<void>();
  // The board is given the instant once more and answers whether it really cleared the flag, which
  // may have changed during the write. Only then are the main loop and the media upload loop woken
  // to take up waiting work.
  if (board->clear_paused_reported_at(reported_at)) {
    wake->notify();
    media_wake->notify();
  }
  co_return store::StoreResult<void>();
}

Task<OrCancelled<std::optional<std::uint64_t>>> EngineRun::stored_last_seq() {
  auto read_row = [st = store] { return st->get_sync_state(); };
  ZV_CO_ASSIGN_OR_RETURN(auto row, co_await run_blocking(read_row));
  if (!row || !*row) co_return std::optional<std::uint64_t>();
  // A negative stored number counts as 0, since the cast alone would turn -1 into the largest
  // unsigned value. So -1 gives 0 and 7 gives 7.
  co_return static_cast<std::uint64_t>((*row)->last_seq < 0 ? 0 : (*row)->last_seq);
}

Task<OrCancelled<StepOutcome>> EngineRun::record_failure(store::StoreError error) {
  auto read_row = [st = store] { return st->get_sync_state(); };
  ZV_CO_ASSIGN_OR_RETURN(auto row, co_await run_blocking(read_row));
  // The row is read again because its absence, not the error itself, tells that the session is
  // gone. A second read that fails is handled like a missing row: the run stops.
  if (row && *row) co_return StepOutcome::local_failed(error.message());
  board->set_offline_for(board_epoch);
  stop.cancel();
  co_return StepOutcome::stop();
}

std::optional<DownloadEntry> EngineRun::download_entry(const std::string& item_id) const {
  base::MutexLock lock(downloads_mu_);
  if (auto running = running_downloads_.find(item_id); running != running_downloads_.end()) return running->second;
  if (auto failed = download_failures_.find(item_id); failed != download_failures_.end()) return failed->second;
  return std::nullopt;
}

bool EngineRun::begin_download_entry(const std::string& item_id) {
  base::MutexLock lock(downloads_mu_);
  // try_emplace leaves an existing entry untouched, so a second starter gets false and the
  // progress of the first is kept. An older failure text stays in its own table, hidden by the
  // running entry.
  return running_downloads_.try_emplace(item_id).second;
}

void EngineRun::set_download_progress(const std::string& item_id, DownloadProgress progress) {
  base::MutexLock lock(downloads_mu_);
  // Call this only between begin_download_entry and end_download_entry. A later report would put
  // the item back among the running downloads, and the next begin_download_entry would answer
  // false.
  running_downloads_.insert_or_assign(item_id, progress);
}

void EngineRun::end_download_entry(const std::string& item_id, std::optional<std::string> failure) {
  base::MutexLock lock(downloads_mu_);
  running_downloads_.erase(item_id);
  if (failure) download_failures_.insert_or_assign(item_id, std::move(*failure));
}

void EngineRun::record_download_failure(const std::string& item_id, std::string failure) {
  base::MutexLock lock(downloads_mu_);
  download_failures_.insert_or_assign(item_id, std::move(failure));
}

// ---- failure policy ----

Task<OrCancelled<StepOutcome>> classify_http_failure(EngineRun& run, const ApiError& error) {
  // The run's client ends a request at the run's stop while nothing of it was sent: no failure.
  if (error.kind == ApiError::Kind::Network && run.stop.is_cancelled()) co_return StepOutcome::stop();
  run.counters->add(SyncCounters::Failures);
  switch (error.kind) {
    case ApiError::Kind::Network:
      co_return StepOutcome::offline(error.message());
    case ApiError::Kind::Malformed:
      co_return StepOutcome::failed(error.message());
    case ApiError::Kind::Api:
      break;
  }
  // The status is looked at before the code, so a 401 is treated as a session problem whatever
  // code it carries. With a credential the step is retried after 500 ms, which gives the keeper
  // time to install a new token.
  if (error.status == 401) {
    if (run.has_device_credential) {
      run.renewal.notify();
      co_return StepOutcome::offline(std::string(kTokenRenewing), std::chrono::milliseconds(500));
    }
    run.board->set_error(std::string(kCredentialMissing));
    run.stop.cancel();
    co_return StepOutcome::stop();
  }
  if (error.code == ApiErrorCode::DevicePaused) {
    // The instant passed is when the request started, not when its answer came; mark_device_paused
    // needs it to recognise a report overtaken by a resume.
    ZV_CO_TRY(co_await run.mark_device_paused(error.started));
    co_return StepOutcome::paused(run.config.idle_interval);
  }
  // This sets the flag and then falls through: the outcome is still Failed, with the server's
  // delay if it gave one.
  if (error.code == ApiErrorCode::CloudSpaceFull) run.board->set_cloud_full(true);
  std::string text = "server answered " + std::to_string(error.status) + " (" +
                     std::string(api_error_code_name(error.code)) + ")";
  // Left empty when the server named no delay, so the choice is the caller's. The limit is
  // compared in unsigned seconds before the signed cast, so neither the cast nor the conversion to
  // Duration can overflow: 30 becomes 30 s, and the largest 64-bit value becomes Duration::max().
  std::optional<Duration> delay;
  if (error.retry_after) {
    // Seconds beyond what a duration holds wait as long as a duration can.
    constexpr auto kMaxSeconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
    delay = *error.retry_after >= kMaxSeconds ? Duration::max()
                                              : Duration(std::chrono::seconds(static_cast<std::int64_t>(*error.retry_after)));
  }
  co_return StepOutcome::failed(std::move(text), delay);
}

// ---- waits ----

Task<bool> wait_wake_or_stop(EngineRun& run) {
  if (run.stop.is_cancelled()) co_return false;
  auto& watch = run.board->pause_watch();
  // The value and its version come from one snapshot, and the wait below is for a version past
  // that one, so a resume that falls between the two is not missed.
  auto snap = watch.snapshot();
  if (!snap.value.paused) co_return true;
  // The coroutine reads its captures through this closure, so the closure must stay a named local:
  // a temporary would be gone before the first resumption.
  auto unpaused = [&watch, snap]() -> Task<bool> {
    auto seen = snap.version;
    for (;;) {
      auto next = co_await base::wait_changed(watch, seen);
      if (!next) co_return false;
      if (!next->value.paused) co_return true;
      // A change that leaves the device paused, such as one of the cloud-full flag, only moves the
      // version on, and the wait starts again.
      seen = next->version;
    }
  };
  auto r = co_await base::until_cancelled(run.stop, unpaused());
  co_return r.value_or(false);
}

Task<bool> sleep_or_stop(EngineRun& run, Duration d) {
  // Checked first, so that a zero or very short sleep after the stop still answers false and a
  // caller's loop ends.
  if (run.stop.is_cancelled()) co_return false;
  co_return co_await base::until_cancelled(run.stop, base::sleep_for(d));
}

Task<RequestRace> select_request_or_stop(base::CancelToken caller_stop, EngineRun& run,
                                         std::shared_ptr<const SessionToken> used) {
  if (caller_stop.is_cancelled()) co_return RequestRace{RequestRace::Kind::Stopped, nullptr};
  auto renewed = [&run, used]() -> Task<RequestRace> {
    // Without a device credential the run has just been stopped, and the answer is the default,
    // NotRenewed.
    if (!run.renew_token()) co_return RequestRace{};
    // Long enough for one request to run to its time-out, and a second more: with a time-out of 30
    // s the wait ends after 31 s.
    const auto deadline = std::chrono::steady_clock::now() + run.config.request_timeout + std::chrono::seconds(1);
    for (;;) {
      // The token is compared before the stop and the deadline are checked, so a renewal that
      // arrives at the last moment still counts, and one made by another task beforehand returns
      // without a sleep. The comparison is of pointers; holding `used` keeps its address from
      // being reused for a new record.
      auto current = run.session();
      if (current != used) co_return RequestRace{RequestRace::Kind::Renewed, std::move(current)};
      if (run.stop.is_cancelled() || std::chrono::steady_clock::now() >= deadline) co_return RequestRace{};
      if (!co_await base::until_cancelled(run.stop, base::sleep_for(std::chrono::milliseconds(20)))) {
        co_return RequestRace{};
      }
    }
  };
  // Two tokens are in play: the caller's gives Stopped, while the run's own, checked inside the
  // loop, gives NotRenewed.
  auto r = co_await base::until_cancelled(caller_stop, renewed());
  if (!r) co_return RequestRace{RequestRace::Kind::Stopped, nullptr};
  co_return std::move(*r);
}

Task<WakeRace> select_stop_wake_timer(base::CancelToken stop, base::AsyncNotify& wake, Duration timer) {
  using namespace asio::experimental::awaitable_operators;
  // An already fired stop is answered before the race begins, so it cannot lose to a wake-up or a
  // zero timer that is ready as well.
  if (stop.is_cancelled()) co_return WakeRace::Stop;
  auto r = co_await (base::wait_cancelled(stop) || wake.wait() || base::sleep_for(timer));
  // The index follows the order of the operands above: 0 is stop, 1 the wake-up, 2 the timer.
  // Reordering them means changing this mapping.
  if (r.index() == 0) co_return WakeRace::Stop;
  co_return r.index() == 1 ? WakeRace::Wake : WakeRace::Timer;
}

Task<WakeRace> select_stop_wake_timer(base::CancelToken stop, base::Signal& wake, Duration timer) {
  using namespace asio::experimental::awaitable_operators;
  // The same race and the same index order over a store signal; EngineRun's `wake` and
  // `media_wake` are of this kind.
  if (stop.is_cancelled()) co_return WakeRace::Stop;
  auto r = co_await (base::wait_cancelled(stop) || base::wait_signal(wake) || base::sleep_for(timer));
  if (r.index() == 0) co_return WakeRace::Stop;
  co_return r.index() == 1 ? WakeRace::Wake : WakeRace::Timer;
}

// ---- task set ----

Task<void> wait_for_stop_task(std::shared_ptr<EngineRun> run) { co_await base::wait_cancelled(run->stop); }

EngineTaskSet default_engine_tasks() {
  EngineTaskSet t;
  t.main_loop = engine_main_loop;
  // This one is a factory that is called here for its task body; the other defaults are the task
  // functions themselves.
  t.media_upload = media_upload_task();
  t.auto_download = auto_download_task;
  t.catch_up = wait_for_stop_task;
  t.stream = default_stream_task;
  // This default does not listen to EngineRun::renewal, so unless something else calls
  // set_session, a wait in select_request_or_stop runs to its deadline and gives NotRenewed.
  t.session_keeper = wait_for_stop_task;
  t.blocking_watch = no_watch_task;
  return t;
}

// ---- the engine ----

struct SyncEngine::Running {
  std::vector<TaskHandle> tasks;  // spawn order
  // The same token as run->stop. Once it has fired with the run still in the slot, the run is
  // stale.
  base::CancelToken stop;
  base::CancelToken abort;  // aborts the tasks where they stand (a stale run)
  std::shared_ptr<EngineRun> run;
};

SyncEngine::SyncEngine(EngineDeps deps) : deps_(std::move(deps)) {
  // The host and the task hooks are the only dependencies with a fallback; the caller must supply
  // the store, the credential store, the executor and the blocking pool.
  if (!deps_.host) deps_.host = std::make_shared<BasicEngineHost>(deps_.store);
  const EngineTaskSet defaults = default_engine_tasks();
  auto fill = [](auto& hook, const auto& fallback) {
    if (!hook) hook = fallback;
  };
  fill(deps_.tasks.main_loop, defaults.main_loop);
  fill(deps_.tasks.media_upload, defaults.media_upload);
  fill(deps_.tasks.auto_download, defaults.auto_download);
  fill(deps_.tasks.catch_up, defaults.catch_up);
  fill(deps_.tasks.stream, defaults.stream);
  fill(deps_.tasks.session_keeper, defaults.session_keeper);
  fill(deps_.tasks.blocking_watch, defaults.blocking_watch);
}

SyncEngine::~SyncEngine() {
  // Tasks still running hold their run, never the engine; make them end.
  if (slot_) slot_->stop.cancel();
}

std::shared_ptr<SyncEngine> SyncEngine::create(EngineDeps deps) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership matters
  // because the coroutines below keep the engine alive through their own reference while
  // suspended.
  return std::shared_ptr<SyncEngine>(new SyncEngine(std::move(deps)));
}

Task<OrCancelled<tl::expected<void, SyncError>>> start_engine_task(std::shared_ptr<SyncEngine> engine) {
  auto slot_guard = co_await engine->slot_mutex_.lock();
  if (engine->slot_) {
    // A second start waits for the lock, finds the live run here and reports success without
    // starting anything.
    if (!engine->slot_->stop.is_cancelled()) co_return tl::expected<void, SyncError>();
    // A stale run: abort its tasks and wait for all of them before anything else.
    auto stale = std::move(engine->slot_);
    stale->abort.cancel();
    co_await await_tasks(stale->tasks);
  }
  auto& deps = engine->deps_;
  base::BlockingPool& pool = *deps.blocking;

  // Taken before any read, because the run's stop token will be a child of this one. A
  // reset_sync_session during the start then cancels the token this run hangs from, instead of
  // leaving the run attached to the fresh one.
  auto snapshot = deps.host->session_snapshot();
  if (snapshot.sync_session.is_cancelled()) co_return tl::unexpected(SyncError(SyncError::Kind::NotLoggedIn));

  auto read_row = [st = deps.store] { return st->get_sync_state(); };
  ZV_CO_ASSIGN_OR_RETURN(auto row_ran, co_await pool.run(read_row));
  // Two layers are unwrapped one after the other: the line above hands on Cancelled when the job
  // never ran, and this one turns a store error into a SyncError.
  ZV_CO_ASSIGN_OR_RETURN(auto row_read, std::move(row_ran), SyncError::from_store_error(error));
  if (!row_read || !row_read->enabled) co_return tl::unexpected(SyncError(SyncError::Kind::NotLoggedIn));
  const store::SyncState row = std::move(*row_read);

  // The secrets: both entries read in one job; the buffers wipe themselves when dropped.
  struct Secrets {
    tl::expected<std::optional<SecretBytes>, platform::CredentialError> dk;
    tl::expected<std::optional<SecretBytes>, platform::CredentialError> token;
  };
  auto read_secrets = [kc = deps.keychain, account = row.account_id] {
    auto dk = kc->read(keychain_dk_entry(account));
    auto token = kc->read(keychain_token_entry(account));
    return Secrets{std::move(dk), std::move(token)};
  };
  ZV_CO_ASSIGN_OR_RETURN(auto secrets, co_await pool.run(read_secrets));
  // Each read has three results: an error, an absent entry or the bytes. The data key is checked
  // first, so when both entries are absent the answer names the data key.
  if (!secrets.dk) co_return tl::unexpected(SyncError::secret_store(secrets.dk.error().message()));
  if (!*secrets.dk) co_return tl::unexpected(SyncError::missing_secret("data key"));
  if (!secrets.token) co_return tl::unexpected(SyncError::secret_store(secrets.token.error().message()));
  if (!*secrets.token) co_return tl::unexpected(SyncError::missing_secret("session token"));
  const SecretBytes& dk_bytes = **secrets.dk;
  // The fixed-size span below requires exactly 32 bytes; with 31 or 33 it would be undefined
  // behaviour.
  if (dk_bytes.size() != 32) {
    co_return tl::unexpected(SyncError::secret_store("stored data key has the wrong length"));
  }
  const SecretBytes& token_bytes = **secrets.token;
  if (!base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(token_bytes.data()), token_bytes.size()))) {
    co_return tl::unexpected(SyncError::secret_store("stored token is not UTF-8"));
  }
  const crypto::DataKey data_key(std::span<const std::uint8_t, 32>(dk_bytes.data(), 32));
  auto keys = std::make_shared<const crypto::ItemKeys>(crypto::derive_item_keys(data_key));

  // Capturing data_key by reference holds because this frame, which owns it, stays suspended until
  // the pool has answered. The generation comes from the snapshot, not from a new read, so the key
  // is installed for the session this start began with.
  auto install = [st = deps.store, &data_key, account = row.account_id, generation = snapshot.generation] {
    return st->install_hash_key(data_key.span(), account, generation);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto installed, co_await pool.run(install));
  if (!installed) co_return tl::unexpected(SyncError::from_store_error(installed.error()));

  // Only the presence of the credential is kept. Its absence is no error at the start; it decides
  // later whether a 401 asks for a renewal or ends the run.
  auto read_credential = [kc = deps.keychain, account = row.account_id]() -> tl::expected<bool, std::string> {
    ZV_ASSIGN_OR_RETURN(auto cred, kc->read(keychain_device_credential_entry(account)), std::move(error.text));
    return cred.has_value();
  };
  ZV_CO_ASSIGN_OR_RETURN(auto credential_ran, co_await pool.run(read_credential));
  ZV_CO_ASSIGN_OR_RETURN(auto credential, std::move(credential_ran), SyncError::secret_store(error));

  std::optional<base::Fingerprint> pin;
  if (row.host_fingerprint) pin = *row.host_fingerprint;
  ZV_CO_ASSIGN_OR_RETURN(auto client, sync::ApiClient::create(row.server_url, pin, deps.config.request_timeout),
      SyncError(std::move(error)));

  // Firing this child ends the run alone, while firing the parent ends it together with the
  // session.
  const base::CancelToken stop = snapshot.sync_session.child();

  EngineRun::Parts parts{
      deps.config,
      deps.store,
      deps.keychain,
      engine->board_,
      engine->counters_,
      // Its requests end at the run's stop until they have sent a byte (sync::ApiClient::stopped_by).
      client.stopped_by(stop),
      CloudSession{snapshot.generation, row.account_id, row.device_id, row.server_url, row.host_fingerprint},
      keys,
      stop,
      deps.executor,
      deps.blocking,
      engine->media_flag_,
      credential,
      0,
      text_of(token_bytes),
  };
  // This replaces the 0 given above and comes after the last of the key, token and client checks,
  // so a start that fails one of them leaves the board as it was.
  parts.board_epoch = engine->board_->reset();
  auto run = std::make_shared<EngineRun>(std::move(parts));

  // The host keeps the listener after the run has ended. A strong reference would keep the run
  // alive with its token and keys; with a weak one, a late report finds nothing and is ignored.
  std::weak_ptr<EngineRun> weak = run;
  deps.host->set_device_paused_listener([weak](Instant at) {
    auto r = weak.lock();
    if (!r) return;
    // A report whose store write never ran (the run-time is shutting down) is dropped.
    auto report = [](std::shared_ptr<EngineRun> run, Instant at) -> Task<void> {
      (void)co_await run->mark_device_paused(at);
    };
    // The lambda captures nothing and takes the run and the instant as parameters, so the
    // coroutine frame owns both after the lambda is gone. This coroutine is not among the tasks
    // that stop_engine waits for.
    base::spawn(r->executor, report(r, at), asio::detached);
  });

  auto read_paused = [st = deps.store]() -> store::StoreResult<bool> {
    return store::read_sync_paused(*st);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto paused, co_await pool.run(read_paused));
  if (!paused) {
    // No run will carry the reset board: show it offline rather than syncing.
    engine->board_->set_offline_for(run->board_epoch);
    co_return tl::unexpected(SyncError::from_store_error(paused.error()));
  }
  // Set before any task is spawned, so that the first wait_wake_or_stop of a device paused earlier
  // already holds.
  if (*paused) engine->board_->set_paused();

  auto running = std::make_unique<SyncEngine::Running>();
  running->stop = stop;
  running->run = run;
  const auto& ex = deps.executor;
  const auto& tasks = deps.tasks;
  // Each body receives its own reference to the run. The slot lock is still held, so nobody can
  // see the run while only some of its tasks exist.
  running->tasks.push_back(spawn_task(ex, running->stop, running->abort, tasks.main_loop(run), "main loop"));
  running->tasks.push_back(spawn_task(ex, running->stop, running->abort, tasks.media_upload(run), "media upload"));
  running->tasks.push_back(spawn_task(ex, running->stop, running->abort, tasks.auto_download(run), "auto download"));
  running->tasks.push_back(spawn_task(ex, running->stop, running->abort, tasks.catch_up(run), "catch-up"));
  // The stream reads and writes its connection from two coroutines: its strand serves both.
  running->tasks.push_back(spawn_task(ex, running->stop, running->abort, tasks.stream(run), "stream"));
  running->tasks.push_back(spawn_task(ex, running->stop, running->abort, tasks.session_keeper(run), "session keeper"));
  // The watch gets the session token as well as the run, so it can tell the end of the session
  // from a stop of this run alone.
  running->tasks.push_back(
      spawn_task(ex, running->stop, running->abort, tasks.blocking_watch(run, snapshot.sync_session), "blocking watch"));
  engine->slot_ = std::move(running);
  co_return tl::expected<void, SyncError>();
}

Task<void> stop_engine(std::shared_ptr<SyncEngine> engine) {
  std::unique_ptr<SyncEngine::Running> running;
  {
    auto slot_guard = co_await engine->slot_mutex_.lock();
    // The lock covers only the emptying of the slot, not the wait below, so a new start may
    // proceed while these tasks are still ending.
    running = std::move(engine->slot_);
  }
  if (!running) co_return;
  // Only stop is fired, not abort: the tasks finish in their own way, and this function waits as
  // long as the slowest of them.
  running->stop.cancel();
  co_await await_tasks(running->tasks);
  // Only this run's board state goes offline: a start that overlapped this stop owns the board now.
  if (engine->board_->status().kind != SyncStatus::Kind::Revoked) {
    engine->board_->set_offline_for(running->run->board_epoch);
  }
}

Task<tl::expected<std::shared_ptr<EngineRun>, SyncError>> running_engine(std::shared_ptr<SyncEngine> engine) {
  // Waits for a start in progress, which holds this lock to its end. The returned reference keeps
  // the run in memory, not running: its stop token may fire at any time afterwards.
  auto slot_guard = co_await engine->slot_mutex_.lock();
  if (!engine->slot_ || engine->slot_->stop.is_cancelled()) {
    co_return tl::unexpected(SyncError(SyncError::Kind::NotLoggedIn));
  }
  co_return engine->slot_->run;
}

Task<std::optional<std::shared_ptr<EngineRun>>> try_running_engine(SyncEngine& engine) {
  // An empty answer covers three cases that the caller cannot tell apart: the slot is busy, empty
  // or stale. The engine is taken by plain reference, so the caller must keep it alive until this
  // task has ended.
  auto slot_guard = engine.slot_mutex_.try_lock();
  if (!slot_guard || !engine.slot_ || engine.slot_->stop.is_cancelled()) co_return std::nullopt;
  co_return engine.slot_->run;
}

Task<OrCancelled<tl::expected<sync::AccountUsageResponse, SyncError>>> engine_usage(std::shared_ptr<SyncEngine> engine) {
  using Usage = tl::expected<sync::AccountUsageResponse, SyncError>;
  auto live = co_await running_engine(engine);
  if (!live) co_return Usage(tl::unexpected(std::move(live.error())));
  auto run = std::move(*live);
  // The local reference keeps the token's text valid through the request, even if a renewal
  // replaces the record meanwhile.
  auto token = run->session();
  auto usage = co_await sync::fetch_usage(run->api, token->text);
  if (!usage) {
    // The pause is reported first, and the caller still gets the server's error below.
    if (usage.error().kind == ApiError::Kind::Api && usage.error().code == ApiErrorCode::DevicePaused) {
      ZV_CO_TRY(co_await run->mark_device_paused(usage.error().started));
    }
    co_return Usage(tl::unexpected(SyncError(std::move(usage.error()))));
  }
  co_return Usage(std::move(*usage));
}

}  // namespace zorvane::cloud
