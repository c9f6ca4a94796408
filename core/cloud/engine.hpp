#pragma once
// The cloud sync engine: the long-lived SyncEngine with its slot for the current run, the per-run
// EngineRun shared by the run's seven tasks, start and stop, the waits every task uses, and the
// failure policy that turns a failed request or store step into a StepOutcome.
//
// A run's tasks, in spawn order: the main loop (outbox push), media upload, automatic download,
// catch-up, the live stream, the session keeper and the blocking watch. The main loop and the
// stream are this file's; the others are given to the engine in EngineTaskSet, so that the desktop
// wires in catch-up and the session keeper (and tests their own fakes). A task that is not given
// waits for the run's stop token.
//
// Cancellation flows downward: the host's sync-session token is the parent of every run's stop
// token. Each task ends by itself when it sees its stop token; a stale run (its stop token fired
// but still in the slot) is aborted by the next start.
//
// Threads: each task runs on a strand of the engine's executor; store and credential-store work
// goes to the blocking pool through run_blocking, never on an I/O thread. Callers of the waits and
// of start/stop from outside a task use a strand (or a one-thread executor) too: a race's losing
// branch is cancelled from the thread of the winner.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/cloud/apply.hpp"
#include "core/cloud/outbox_jobs.hpp"
#include "core/cloud/session.hpp"
#include "core/cloud/status.hpp"
#include "core/store/store.hpp"
#include "core/sync/api_client.hpp"
#include "core/sync/api_error.hpp"
#include "core/sync/server_records.hpp"
#include "core/sync/stream.hpp"
#include "core/sync/sync_error.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "base/signal.hpp"
#include "crypto/keys.hpp"
#include "platform/credential_store.hpp"

namespace zorvane::cloud {

using base::Task;

// ---- credential entries --------------------------------------------------------------------------

[[nodiscard]] std::string keychain_dk_entry(std::string_view account_id);                 // "{id}/dk"
[[nodiscard]] std::string keychain_token_entry(std::string_view account_id);              // "{id}/token"
[[nodiscard]] std::string keychain_device_credential_entry(std::string_view account_id);  // "{id}/device-credential"

// ---- the session token ---------------------------------------------------------------------------

// One bearer token. Readers keep a shared reference and use it without a lock; a renewal installs
// a new record, so "was it renewed" is a comparison of records, not of texts. The text is wiped
// over its whole capacity when the record goes.
struct SessionToken {
  explicit SessionToken(std::string t) : text(std::move(t)) {}
  SessionToken(const SessionToken&) = delete;
  SessionToken& operator=(const SessionToken&) = delete;
  ~SessionToken();
  std::string text;
};

// ---- the host: the parts of the Core the engine needs ----------------------------------------------

struct SessionSnapshot {
  std::shared_ptr<const store::ResetGeneration> generation;
  base::CancelToken sync_session;  // the current sync-session token (a clone)
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // The current reset generation and sync-session token, read together.
  [[nodiscard]] virtual SessionSnapshot session_snapshot() = 0;
  // Replaces the listener that account code calls with the instant of a request the server
  // refused because this device is paused; the previous one is dropped.
  virtual void set_device_paused_listener(std::function<void(Instant)> listener) = 0;
};

// A host over the store's own reset generation and a sync-session token of its own; for tests,
// and for whoever has no Core state of its own yet. Thread-safe.
class BasicEngineHost : public EngineHost {
 public:
  explicit BasicEngineHost(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  [[nodiscard]] SessionSnapshot session_snapshot() override;
  void set_device_paused_listener(std::function<void(Instant)> listener) override;
  // Cancels the current sync-session token and installs a fresh one (a sign-out's reset).
  void reset_sync_session();
  // Calls the installed listener, if any.
  void report_device_paused(Instant at);

 private:
  std::shared_ptr<store::Store> store_;
  base::Mutex mu_;
  base::CancelToken token_ GUARDED_BY(mu_);
  base::Mutex listener_mu_;
  std::function<void(Instant)> listener_ GUARDED_BY(listener_mu_);
};

// ---- the run -------------------------------------------------------------------------------------

class EngineRun;
class SyncEngine;

// A media item's download as the registry answers for it: the progress of the one running, or
// else the failure text of the last one that failed.
struct DownloadProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
using DownloadEntry = std::variant<DownloadProgress, std::string>;

// A result that may instead say that a blocking job of it never ran: the run-time is shutting down
// (base::BlockingError::Cancelled). Every step that waits on the blocking pool hands that on
// unchanged, up to where its task was spawned (or its caller outside the engine).
template <class T>
using OrCancelled = tl::expected<T, base::BlockingError>;
// How a run's task ended: by itself, or cancelled so.
using TaskEnd = OrCancelled<void>;

class EngineRun : public std::enable_shared_from_this<EngineRun> {
 public:
  struct Parts;  // what start_engine_task puts in (engine.cpp)
  explicit EngineRun(Parts parts);
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
  ~EngineRun();

  // ---- set once at the start, then only read ----
  const SyncConfig config;
  const std::shared_ptr<store::Store> store;
  const std::shared_ptr<platform::CredentialStore> keychain;
  const std::shared_ptr<SyncStatusBoard> board;
  const std::shared_ptr<SyncCounters> counters;
  // Stopped by `stop` (sync::ApiClient::stopped_by): a request that has sent nothing ends at it.
  const sync::ApiClient api;
  // account_id, device_id, server_url, reset generation, pinned fingerprint.
  const CloudSession session_info;
  const std::shared_ptr<const crypto::ItemKeys> keys;
  // The run's stop token, a child of the host's sync-session token. Firing it ends every task.
  const base::CancelToken stop;
  const base::asio::any_io_executor executor;
  base::BlockingPool& blocking;
  // The store's wake signal: local changes raise it; it wakes the main loop.
  const std::shared_ptr<base::Signal> wake;
  // The store's media wake-up (the media upload loop waits on it).
  const std::shared_ptr<base::Signal> media_wake;
  // Wakes the session keeper to renew the token at once (one kept permit).
  base::AsyncNotify renewal;
  // Wakes catch-up: the stream connected, or announced a sequence number above the stored one.
  base::AsyncNotify catch_up_wake;
  // The engine's boolean channel, for the media upload loop.
  const std::shared_ptr<base::Watch<bool>> media_flag;
  // The credential store held a device credential when the run started.
  const bool has_device_credential;
  // The board epoch of this run (SyncStatusBoard::reset at its start).
  const std::uint64_t board_epoch;

  // ---- the session token ----
  [[nodiscard]] std::shared_ptr<const SessionToken> session() const;
  void set_session(std::string token);
  // With a device credential: asks the keeper for a renewal, true. Without one: the error
  // "the device credential is missing; pair this device again", the run stops, false.
  bool renew_token();

  // ---- ending the run ----
  void stop_offline();                  // board offline, stop fired
  void fail_and_stop(std::string text);  // board error, stop fired

  // ---- pause reports (serialised by the pause lock) ----
  // The server paused this device; `reported_at` is when the refused request was sent. Applied
  // unless the board's paused flag changed after that instant. Store failures are counted.
  // Cancelled (the board untouched) when the store's write never ran.
  Task<OrCancelled<void>> mark_device_paused(Instant reported_at);
  // A report that the device is not paused, sent at `reported_at`.
  Task<OrCancelled<store::StoreResult<void>>> resume_if_unpaused(Instant reported_at);
  [[nodiscard]] bool is_paused() const { return board->pause_flags().paused; }

  // ---- store look-ups and failures ----
  // The stored last_seq; none when the row is missing or cannot be read.
  Task<OrCancelled<std::optional<std::uint64_t>>> stored_last_seq();
  // LocalFailed with the error's text while the sync_state row exists; otherwise the board goes
  // offline, the run stops and the outcome is Stop.
  Task<OrCancelled<StepOutcome>> record_failure(store::StoreError error);

  // The outbox jobs' view of this run.
  [[nodiscard]] OutboxContext outbox_context() const { return OutboxContext{*store, *keys, session_info}; }

  // ---- the download registry ----
  // Two tables under one mutex: the running downloads with their progress, and the last failure
  // text of each item. A running download answers before a failure the item still has.
  [[nodiscard]] std::optional<DownloadEntry> download_entry(const std::string& item_id) const;
  // Starts the item's running entry at 0 of 0 unless a download of it is running (false then).
  [[nodiscard]] bool begin_download_entry(const std::string& item_id);
  void set_download_progress(const std::string& item_id, DownloadProgress progress);
  // The item's download ended: it leaves the running table and, with a failure text, that text
  // becomes the item's last failure, in one step, so that no reader sees the item neither running
  // nor failed. Without a text the last failure stays as it was.
  void end_download_entry(const std::string& item_id, std::optional<std::string> failure);
  // Adds or replaces the item's last failure text; a running download of it is left alone.
  void record_download_failure(const std::string& item_id, std::string failure);
  // The automatic downloads: catch-up fills the queue, the download task and user requests share it.
  AutoDownloadQueue auto_downloads;

  // Runs `f` on the blocking pool and returns its result, or Cancelled when the pool is shutting
  // down. Name the closure in a local before awaiting this.
  template <class F>
  auto run_blocking(F f) -> Task<OrCancelled<std::invoke_result_t<F&>>> {
    co_return co_await blocking.run(std::move(f));
  }

 private:
  mutable base::Mutex token_mu_;
  std::shared_ptr<const SessionToken> token_ GUARDED_BY(token_mu_);
  base::AsyncMutex pause_lock_;
  mutable base::Mutex downloads_mu_;
  std::map<std::string, DownloadProgress> running_downloads_ GUARDED_BY(downloads_mu_);
  std::map<std::string, std::string> download_failures_ GUARDED_BY(downloads_mu_);
};

// The failure policy for a failed server request (one failure counted per call, but for Stop):
// - no HTTP answer once the run's stop has fired (its client ends a request that has sent nothing
//   at the stop): Stop, as a stopped run; nothing counted, nothing shown;
// - no HTTP answer: Offline with the error's text;
// - 401 with a device credential: renewal asked, Offline "session token expired; renewing", 0.5 s;
// - 401 without one: the board's error, the run stops, Stop;
// - code DevicePaused: the pause report, Paused with the idle interval;
// - any other answer: Failed "server answered {status} ({code name})" with its Retry-After
//   (CloudSpaceFull first turns the board's cloud-full flag on);
// - any other error: Failed with its text.
Task<OrCancelled<StepOutcome>> classify_http_failure(EngineRun& run, const ApiError& error);

// ---- the waits -----------------------------------------------------------------------------------

// True at once while the published paused flag is clear (cloud-full never holds it); otherwise
// waits for it to clear. False when the run stops first.
Task<bool> wait_wake_or_stop(EngineRun& run);
// True when `d` passed; false when the run's stop token fired first.
Task<bool> sleep_or_stop(EngineRun& run, Duration d);

// After a 401: asks for a renewal and waits (checking every 20 ms, for at most the request time-out
// plus 1 s) until the run's token record is no longer `used`.
struct RequestRace {
  enum class Kind : std::uint8_t { Stopped, Renewed, NotRenewed };
  Kind kind = Kind::NotRenewed;
  std::shared_ptr<const SessionToken> token;  // Renewed only
};
Task<RequestRace> select_request_or_stop(base::CancelToken caller_stop, EngineRun& run,
                                         std::shared_ptr<const SessionToken> used);

// Which of stop, wake-up and timer came first.
enum class WakeRace : std::uint8_t { Stop, Wake, Timer };
Task<WakeRace> select_stop_wake_timer(base::CancelToken stop, base::AsyncNotify& wake, Duration timer);
Task<WakeRace> select_stop_wake_timer(base::CancelToken stop, base::Signal& wake, Duration timer);
// The channel form: Wake when the watch moved past `seen` (or was closed).
template <class T>
Task<WakeRace> select_stop_wake_timer(base::CancelToken stop, base::Watch<T>& watch, std::uint64_t seen,
                                      Duration timer);

// ---- the task set --------------------------------------------------------------------------------

// A task's body: a callable giving Task<TaskEnd>, or Task<void> for a body that never waits on the
// blocking pool (a test's fake, a wait for the stop token).
template <class... Args>
class TaskBody {
 public:
  TaskBody() = default;
  template <class F>
    requires std::same_as<std::invoke_result_t<F&, Args...>, Task<TaskEnd>>
  TaskBody(F f) : f_(std::move(f)) {}  // NOLINT: implicit on purpose, as std::function's
  template <class F>
    requires std::same_as<std::invoke_result_t<F&, Args...>, Task<void>>
  TaskBody(F f)  // NOLINT: implicit on purpose
      : f_([f = std::move(f)](Args... args) { return ran_to_end(f(std::move(args)...)); }) {}

  explicit operator bool() const noexcept { return static_cast<bool>(f_); }
  Task<TaskEnd> operator()(Args... args) const { return f_(std::move(args)...); }

 private:
  // The body's task is made before this frame, which owns it: nothing here refers to the callable.
  static Task<TaskEnd> ran_to_end(Task<void> body) {
    co_await std::move(body);
    co_return TaskEnd();
  }
  std::function<Task<TaskEnd>(Args...)> f_;
};

using RunTask = TaskBody<std::shared_ptr<EngineRun>>;
// The blocking watch also gets the host's sync-session token as it was at the start.
using WatchTask = TaskBody<std::shared_ptr<EngineRun>, base::CancelToken>;

struct EngineTaskSet {
  RunTask main_loop;      // engine_main_loop
  RunTask media_upload;   // media_upload_loop (media_upload.hpp)
  RunTask auto_download;  // auto_download_task
  RunTask catch_up;       // waits for stop until the desktop gives catch_up_task
  RunTask stream;         // ws_session over ws_connector()
  RunTask session_keeper; // waits for stop until the desktop gives session_keeper_task
  WatchTask blocking_watch;
};
// The set above with its defaults.
[[nodiscard]] EngineTaskSet default_engine_tasks();
// A task body that only waits for the run's stop token.
Task<void> wait_for_stop_task(std::shared_ptr<EngineRun> run);

// The main loop: pushes the outbox in batches, backs off after failures, waits idle otherwise.
Task<TaskEnd> engine_main_loop(std::shared_ptr<EngineRun> run);
// The live stream task over a given connector (the default task uses ws_connector()).
Task<TaskEnd> engine_stream_task(std::shared_ptr<EngineRun> run, std::shared_ptr<sync::StreamConnector> connector);
// What ws_session uses of a run.
[[nodiscard]] std::unique_ptr<sync::StreamServices> engine_stream_services(std::shared_ptr<EngineRun> run);

// ---- the engine ----------------------------------------------------------------------------------

struct EngineDeps {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<platform::CredentialStore> keychain;
  std::shared_ptr<EngineHost> host;  // BasicEngineHost over the store when empty
  base::asio::any_io_executor executor;
  base::BlockingPool* blocking = nullptr;
  SyncConfig config;
  EngineTaskSet tasks = default_engine_tasks();
};

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
 public:
  [[nodiscard]] static std::shared_ptr<SyncEngine> create(EngineDeps deps);
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;
  ~SyncEngine();

  [[nodiscard]] SyncStatus status() const { return board_->status(); }
  [[nodiscard]] PauseFlags pause_flags() const { return board_->pause_flags(); }
  // The published channels; a receiver takes the current version as seen.
  [[nodiscard]] base::Watch<SyncStatus>& status_watch() { return board_->status_watch(); }
  [[nodiscard]] base::Watch<PauseFlags>& pause_watch() { return board_->pause_watch(); }
  [[nodiscard]] std::array<std::uint64_t, 8> stats() const { return counters_->snapshot(); }

  [[nodiscard]] const std::shared_ptr<SyncStatusBoard>& board() const { return board_; }
  [[nodiscard]] const std::shared_ptr<SyncCounters>& counters() const { return counters_; }
  [[nodiscard]] const std::shared_ptr<store::Store>& store() const { return deps_.store; }
  [[nodiscard]] const std::shared_ptr<EngineHost>& host() const { return deps_.host; }
  [[nodiscard]] const base::asio::any_io_executor& executor() const { return deps_.executor; }
  [[nodiscard]] base::BlockingPool& blocking() const { return *deps_.blocking; }
  [[nodiscard]] const SyncConfig& config() const { return deps_.config; }

 private:
  struct Running;
  explicit SyncEngine(EngineDeps deps);
  friend Task<OrCancelled<tl::expected<void, SyncError>>> start_engine_task(std::shared_ptr<SyncEngine> engine);
  friend Task<void> stop_engine(std::shared_ptr<SyncEngine> engine);
  friend Task<tl::expected<std::shared_ptr<EngineRun>, SyncError>> running_engine(std::shared_ptr<SyncEngine> engine);
  friend Task<std::optional<std::shared_ptr<EngineRun>>> try_running_engine(SyncEngine& engine);

  EngineDeps deps_;
  std::shared_ptr<SyncStatusBoard> board_ = std::make_shared<SyncStatusBoard>();
  std::shared_ptr<SyncCounters> counters_ = std::make_shared<SyncCounters>();
  std::shared_ptr<base::Watch<bool>> media_flag_ = std::make_shared<base::Watch<bool>>(false);
  base::AsyncMutex slot_mutex_;
  std::unique_ptr<Running> slot_;  // guarded by slot_mutex_
};

// Starts a run unless a live one exists (errors in the order of the start's checks); Cancelled,
// with nothing started, when one of its blocking reads never ran. Held across the whole start: the
// engine slot.
Task<OrCancelled<tl::expected<void, SyncError>>> start_engine_task(std::shared_ptr<SyncEngine> engine);
// Ends the current run, if any, and returns when its seven tasks have ended. Never fails.
Task<void> stop_engine(std::shared_ptr<SyncEngine> engine);
// The live run; NotLoggedIn when the slot is empty or stale.
Task<tl::expected<std::shared_ptr<EngineRun>, SyncError>> running_engine(std::shared_ptr<SyncEngine> engine);
// The live run when the slot can be taken without waiting.
Task<std::optional<std::shared_ptr<EngineRun>>> try_running_engine(SyncEngine& engine);
// GET /v0/usage through the live run (no renewal on a 401; a paused answer is reported, Cancelled
// when its report never reached the store).
Task<OrCancelled<tl::expected<sync::AccountUsageResponse, SyncError>>> engine_usage(std::shared_ptr<SyncEngine> engine);

// ---- template definitions ------------------------------------------------------------------------

template <class T>
Task<WakeRace> select_stop_wake_timer(base::CancelToken stop, base::Watch<T>& watch, std::uint64_t seen,
                                      Duration timer) {
  using namespace base::asio::experimental::awaitable_operators;
  auto changed = [&watch, seen]() -> Task<void> { (void)co_await base::wait_changed(watch, seen); };
  auto r = co_await (base::wait_cancelled(stop) || changed() || base::sleep_for(timer));
  if (r.index() == 0) co_return WakeRace::Stop;
  co_return r.index() == 1 ? WakeRace::Wake : WakeRace::Timer;
}

}  // namespace zorvane::cloud
