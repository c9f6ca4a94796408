#include "desktop/cloud/sync_runtime.hpp"

#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/account/flows/pairing.hpp"
#include "core/cloud/catch_up.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/keeper.hpp"
#include "core/store/cloud/synced_items.hpp"
#include "core/store/sync_state.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/cloud/account_pairing.hpp"
#include "desktop/common/file_write.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "desktop/bridge/events.hpp"

namespace zorvane::desktop {
namespace {

ipc::CommandError account_read(std::string message) {
  return ipc::CommandError::direct("account_read", std::move(message));
}

bool is_revoked(const cloud::SyncStatus& s) { return s.kind == cloud::SyncStatus::Kind::Revoked; }

// Runs `f` on the runtime's blocking pool (inline without a runtime: tests).
template <class F>
base::Task<std::invoke_result_t<F&>> off_thread(SyncRuntime& rt, F f) {
  using R = std::invoke_result_t<F&>;
  if (!rt.runtime) co_return f();
  auto r = co_await rt.runtime->blocking().run(std::move(f));
  if (!r) {
    if constexpr (std::is_constructible_v<R, tl::unexpected<ipc::CommandError>>) {
      co_return R(tl::unexpected(account_read(std::string(base::blocking_error_message(r.error())))));
    } else {
      co_return R{};
    }
  }
  co_return std::move(*r);
}

// Runs `f(runtime)` on the runtime's blocking pool as weakly_held does.
template <class F>
auto off_thread_weakly(SyncRuntime& rt, std::weak_ptr<SyncRuntime> weak, F f)
    -> base::Task<std::invoke_result_t<F&, SyncRuntime&>> {
  // Named: GCC 12 can destroy a closure made inside a co_await expression twice.
  auto job = weakly_held(std::move(weak), std::move(f));
  co_return co_await off_thread(rt, std::move(job));
}

}  // namespace

SyncRuntime::~SyncRuntime() {
  if (!runtime) return;
  if (runtime->owns_this_thread()) {
    // Only a runtime shared some other way than new_sync_runtime ends here: it cannot join its
    // own threads, so they are let go.
    base::end_on_own_thread(std::move(runtime));
    return;
  }
  // The threads first: nothing of the runtime's still runs while its members go. The run-time itself
  // goes last, after the engine and the Core that hold its executors.
  runtime->shutdown();
}

std::shared_ptr<SyncRuntime> new_sync_runtime() {
  return base::share_runtime_owner(std::make_unique<SyncRuntime>(),
                                   [](SyncRuntime& rt) { return rt.runtime.get(); });
}

void SyncRuntime::set_auto_download_chosen() {
  if (data_dir.empty() || !auto_download) return;
  auto_download->set_chosen();
}

base::Task<tl::expected<base::AsyncMutex::Guard, ipc::CommandError>> refuse_if_closing(SyncRuntime& rt) {
  using Result = tl::expected<base::AsyncMutex::Guard, ipc::CommandError>;
  const auto refused = ipc::CommandError::direct("app_closing", std::string(ipc::kClosingOrRestarting));
  if (rt.closing.load()) co_return Result(tl::unexpect, refused);
  auto guard = co_await rt.engine_slot.lock();
  if (rt.closing.load()) co_return Result(tl::unexpect, refused);
  co_return Result(std::move(guard));
}

tl::expected<std::optional<store::SyncState>, ipc::CommandError> read_account_state(SyncRuntime& rt) {
  ZV_ASSIGN_OR_RETURN(auto state, rt.core->get_sync_state(), account_read(error.message()));
  return state;
}

tl::expected<AccountFacts, ipc::CommandError> read_account_info(SyncRuntime& rt) {
  AccountFacts facts;
  auto state = read_account_state(rt);
  if (!state) return tl::unexpected(std::move(state.error()));
  facts.state = std::move(*state);
  auto revoked = store::last_session_info(*rt.core);
  if (!revoked) return tl::unexpected(account_read(revoked.error().message()));
  facts.revoked = std::move(*revoked);
  if (!facts.state && !facts.revoked) {
    // A sign-in may have landed between the two reads.
    ZV_ASSIGN_OR_RETURN(auto again, read_account_state(rt));
    facts.state = std::move(again);
  }
  return facts;
}

void remember_server_url(SyncRuntime& rt, std::string_view url) {
  std::string text(base::trim_white_space(url));
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (auto r = replace_file(rt.data_dir / "last-server-url", text); !r) {
    base::log_warn("sync: could not remember server url: " + r.error());
  }
}

void restore_data_key_logged(SyncRuntime& runtime) {
  if (!runtime.account) return;
  auto restored = cloud::restore_data_key(*runtime.core, runtime.account->keychain());
  if (restored) {
    if (*restored) base::log_info("sync: data key restored from keychain");
    return;
  }
  base::log_warn("sync: could not restore data key: " + restored.error().message());
  if (restored.error().kind == AccountError::Kind::SecretStore) set_keychain_issue(runtime, restored.error().message());
}

void set_keychain_issue(SyncRuntime& rt, std::optional<std::string> issue) {
  base::MutexLock lock(rt.keychain_mutex);
  rt.keychain_issue = std::move(issue);
}

base::Task<cloud::OrCancelled<tl::expected<void, SyncError>>> engine_start_logged(SyncRuntime& rt,
                                                                                  std::string device_id) {
  ZV_CO_ASSIGN_OR_RETURN(auto started, co_await cloud::start_engine_task(rt.engine));
  {
    base::MutexLock lock(rt.start_mutex);
    rt.engine_start_record = SyncRuntime::StartRecord{device_id, !started.has_value()};
  }
  if (started) {
    set_keychain_issue(rt, std::nullopt);
    rt.keyring_warned.store(false);
    base::log_info("sync: engine started");
  } else if (started.error().kind == SyncError::Kind::NotLoggedIn) {
    // Nobody is signed in: nothing to say.
  } else if (started.error().kind == SyncError::Kind::SecretStore) {
    // A keyring that could not answer (locked, gone, too slow) shows as the keychain issue; the
    // engine stays stopped (nothing is signed out) until a later start finds the keyring.
    set_keychain_issue(rt, started.error().message());
    if (!rt.keyring_warned.exchange(true)) base::log_warn("sync: engine did not start: " + started.error().message());
  } else if (started.error().kind == SyncError::Kind::MissingSecret) {
    set_keychain_issue(rt, started.error().message());
    base::log_warn("sync: engine did not start");
  } else {
    base::log_warn("sync: engine did not start");
  }
  co_return started;
}

base::Task<cloud::OrCancelled<tl::expected<void, SyncError>>> restart_engine(SyncRuntime& rt,
                                                                              std::string server_url,
                                                                              std::string device_id) {
  remember_server_url(rt, server_url);
  set_keychain_issue(rt, std::nullopt);
  co_await cloud::stop_engine(rt.engine);
  co_return co_await engine_start_logged(rt, std::move(device_id));
}

base::Task<void> wake_engine(SyncRuntime& rt) {
  if (!rt.engine) co_return;
  auto run = co_await cloud::try_running_engine(*rt.engine);
  if (!run) co_return;
  // The main loop and the store's change watchers, then the automatic downloads.
  rt.core->announce_sync_requested();
  (*run)->auto_downloads.wake->notify();
}

tl::expected<SyncStatusDto, ipc::CommandError> compute_sync_status(SyncRuntime& rt, const AccountFacts& facts) {
  SyncStatusDto out;
  // 1.
  std::uint64_t pending = 0;
  if (facts.state) {
    ZV_ASSIGN_OR_RETURN(auto counted, rt.core->sync_status_counts(), account_read(error.message()));
    pending = counted;
  }
  // 2-4.
  const cloud::SyncStatus engine = rt.engine ? rt.engine->status() : cloud::SyncStatus{};
  bool start_failed = false;
  bool start_applies = false;
  {
    base::MutexLock lock(rt.start_mutex);
    if (facts.state && rt.engine_start_record && rt.engine_start_record->device_id == facts.state->device_id) {
      start_applies = true;
      start_failed = rt.engine_start_record->failed;
    }
  }
  cloud::SyncStatus effective = engine;
  if (facts.revoked) {
    effective = cloud::SyncStatus{cloud::SyncStatus::Kind::Revoked, {}};
  } else if (is_revoked(engine) && (!start_applies || start_failed)) {
    effective = cloud::SyncStatus{};
  }
  // 5.
  std::optional<std::string> keychain;
  {
    base::MutexLock lock(rt.keychain_mutex);
    keychain = rt.keychain_issue;
  }
  // 6.
  if (!facts.state && !is_revoked(effective)) return out;
  // 7.
  out.state = std::string(effective.word());
  if (effective.kind == cloud::SyncStatus::Kind::Error) out.message = effective.text;
  if (is_revoked(effective)) {
    // The state says it; a revoked device has no setup issue of its own to show.
  } else if (keychain) {
    // 8.
    out.issue = "keychain";
    out.message = *keychain;
  } else if (start_failed) {
    out.state = "error";
    out.issue = "engine_start";
    out.message.reset();
  } else if (effective.kind == cloud::SyncStatus::Kind::Error) {
    if (auto p = store::sync_problem_json(store::classify_sync_error(effective.text))) out.problem = std::string(*p);
  }
  // 9.
  if (facts.state && rt.engine) {
    const auto flags = rt.engine->pause_flags();
    out.paused = flags.paused;
    out.cloud_full = flags.cloud_full;
    const auto stats = rt.engine->stats();
    const std::uint64_t total =
        stats[0] > std::numeric_limits<std::uint64_t>::max() - stats[2] ? std::numeric_limits<std::uint64_t>::max()
                                                                        : stats[0] + stats[2];
    base::MutexLock lock(rt.transfer_mutex);
    auto& memory = rt.transfer_memory;
    if (out.state == "idle") {
      if (total != memory.last_total) {
        memory.last_delta = total > memory.last_total ? total - memory.last_total : 0;
        memory.last_total = total;
      }
      out.last_sync_transferred = memory.last_delta;
    } else {
      memory.last_delta = 0;
    }
  }
  // 10.
  out.pending_ops = pending;
  return out;
}

tl::expected<SyncStatusDto, ipc::CommandError> sync_status_snapshot(SyncRuntime& rt) {
  ZV_ASSIGN_OR_RETURN(auto facts, read_account_info(rt));
  return compute_sync_status(rt, facts);
}

void emit_sync_status(shell::App& app, const tl::expected<SyncStatusDto, ipc::CommandError>& status) {
  SyncStatusDto payload;
  if (status) {
    payload = *status;
  } else {
    base::log_warn("sync: could not read account state");
    payload.state = "error";
    payload.issue = "account_read";
  }
  (void)ipc::emit_event(app, "sync_status", payload);
}

namespace {

// The retries of a launch that found the keyring unavailable. Between tries it holds the runtime
// and the application only weakly, and each try takes the engine slot like a command, so a command
// that started the engine (or signed out) meanwhile ends the retries.
base::Task<void> retry_start_while_keyring_unavailable(std::weak_ptr<SyncRuntime> weak_rt,
                                                       std::weak_ptr<shell::App> weak_app) {
  std::chrono::milliseconds every{};
  if (auto rt = weak_rt.lock()) every = rt->keyring_retry; else co_return;
  for (;;) {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
    wait.expires_after(every);
    auto [ec] = co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    auto rt = weak_rt.lock();
    if (!rt || rt->closing.load()) co_return;
    auto slot = co_await refuse_if_closing(*rt);
    if (!slot) co_return;
    {
      base::MutexLock lock(rt->start_mutex);
      if (rt->engine_start_record && !rt->engine_start_record->failed) co_return;
    }
    auto read = [](SyncRuntime& held) { return read_account_info(held); };
    auto facts = co_await off_thread_weakly(*rt, weak_rt, read);
    if (!facts || !facts->state || !facts->state->enabled || facts->revoked) co_return;
    auto start = co_await engine_start_logged(*rt, facts->state->device_id);
    if (!start) co_return;  // the run-time is shutting down
    const auto& started = *start;
    slot->reset();
    if (!started && started.error().kind == SyncError::Kind::SecretStore) continue;
    auto snapshot = [](SyncRuntime& held) { return sync_status_snapshot(held); };
    auto status = co_await off_thread_weakly(*rt, weak_rt, snapshot);
    if (auto app = weak_app.lock()) emit_sync_status(*app, status);
    co_return;
  }
}

}  // namespace

base::Task<void> start_sync_at_launch_task(std::weak_ptr<SyncRuntime> weak_rt, shell::AppHandle app) {
  // The data key comes from the keyring here, on the blocking pool: start-up (watcher, hotkey,
  // tray, panel) never waits for the keyring, and the engine starts once the keyring has answered.
  // The task holds the runtime only weakly while the keyring answers, and its jobs only weakly,
  // so that neither keeps it past its owner's end.
  // It is a named local: GCC 12 can destroy a closure made inside a co_await expression twice,
  // which here released the runtime's control block while it was still held.
  auto restore = [weak_rt] {
    if (auto held = weak_rt.lock()) restore_data_key_logged(*held);
    return true;
  };
  if (auto rt = weak_rt.lock(); rt && !rt->closing.load()) (void)co_await off_thread(*rt, restore);
  bool keyring_unavailable = false;
  auto rt = weak_rt.lock();
  if (!rt) co_return;
  auto slot = co_await refuse_if_closing(*rt);
  if (slot) {
    auto read = [](SyncRuntime& held) { return read_account_info(held); };
    auto facts = co_await off_thread_weakly(*rt, weak_rt, read);
    if (!facts) {
      slot->reset();
      emit_sync_status(*app, tl::unexpected(std::move(facts.error())));
      co_return;
    }
    if (facts->state && facts->state->enabled && !facts->revoked) {
      auto start = co_await engine_start_logged(*rt, facts->state->device_id);
      if (!start) co_return;  // the run-time is shutting down
      const auto& started = *start;
      keyring_unavailable = !started && started.error().kind == SyncError::Kind::SecretStore;
    }
    slot->reset();
  }
  auto snapshot = [](SyncRuntime& held) { return sync_status_snapshot(held); };
  auto status = co_await off_thread_weakly(*rt, weak_rt, snapshot);
  emit_sync_status(*app, status);
  if (keyring_unavailable && !rt->closing.load()) {
    base::spawn(co_await boost::asio::this_coro::executor,
                retry_start_while_keyring_unavailable(weak_rt, app), boost::asio::detached);
  }
}

base::Task<void> forward_engine_status_task(std::weak_ptr<SyncRuntime> weak_rt, std::weak_ptr<shell::App> weak_app) {
  using namespace base::asio::experimental::awaitable_operators;
  std::shared_ptr<cloud::SyncEngine> engine;
  if (auto rt = weak_rt.lock()) engine = rt->engine;
  if (!engine) co_return;
  auto& status_watch = engine->status_watch();
  auto& pause_watch = engine->pause_watch();
  for (;;) {
    const std::uint64_t status_seen = status_watch.snapshot().version;
    const std::uint64_t pause_seen = pause_watch.snapshot().version;
    {
      auto rt = weak_rt.lock();
      if (!rt) co_return;
      if (is_revoked(engine->status())) {
        auto slot = co_await rt->engine_slot.lock();
        if (is_revoked(engine->status())) co_await cloud::stop_engine(engine);
      }
      auto snapshot = [](SyncRuntime& held) { return sync_status_snapshot(held); };
      auto status = co_await off_thread_weakly(*rt, weak_rt, snapshot);
      if (auto app = weak_app.lock()) emit_sync_status(*app, status);
    }
    auto status_changed = [&status_watch, status_seen]() -> base::Task<bool> {
      co_return (co_await base::wait_changed(status_watch, status_seen)).has_value();
    };
    auto pause_changed = [&pause_watch, pause_seen]() -> base::Task<bool> {
      co_return (co_await base::wait_changed(pause_watch, pause_seen)).has_value();
    };
    auto changed = co_await (status_changed() || pause_changed());
    const bool open = changed.index() == 0 ? std::get<0>(changed) : std::get<1>(changed);
    if (!open) co_return;
  }
}

base::Task<void> forward_pairing_events_task(std::weak_ptr<shell::App> weak_app, std::weak_ptr<SyncRuntime> weak_rt,
                                             std::shared_ptr<PairingNotices> notices) {
  for (;;) {
    auto id = co_await notices->recv();
    if (!id) co_return;
    auto rt = weak_rt.lock();
    if (!rt) co_return;
    // The run's status step first (it may restart the engine and send `sync_status`), then the
    // event the pages follow.
    if (!co_await settle_pairing_notice(rt, weak_app.lock(), *id)) co_return;  // the run-time is shutting down
    if (auto app = weak_app.lock()) (void)ipc::emit_event(*app, "pairing_changed", PairingChangedPayload{*id});
  }
}

base::Task<void> stop_engine_when_closed(std::weak_ptr<SyncRuntime> weak_rt, std::weak_ptr<shell::App> weak_app,
                                         base::CancelToken closed) {
  std::weak_ptr<cloud::SyncEngine> weak_engine;
  if (auto rt = weak_rt.lock()) weak_engine = rt->engine;
  co_await base::wait_cancelled(closed);
  auto engine = weak_engine.lock();
  if (!engine) co_return;
  // The exit has waited for the engine slot already; the engine's own slot orders this stop.
  co_await cloud::stop_engine(engine);
  engine.reset();
  auto rt = weak_rt.lock();
  if (!rt) co_return;
  auto snapshot = [](SyncRuntime& held) { return sync_status_snapshot(held); };
  auto status = co_await off_thread_weakly(*rt, weak_rt, snapshot);
  if (auto app = weak_app.lock()) emit_sync_status(*app, status);
}

void cancel_all_pairings(SyncRuntime& rt) {
  std::vector<std::string> open;
  {
    base::MutexLock lock(rt.pairing_mutex);
    ++rt.pairing_attempt;
    open.assign(rt.open_pairings.begin(), rt.open_pairings.end());
  }
  // The ids stay: settling drops them once the core reports the runs ended.
  if (!rt.pairings) return;
  for (const auto& id : open) (void)rt.pairings->cancel(id);
}

void sync_exit_hook(SyncRuntime& rt) {
  rt.closing.store(true);
  cancel_all_pairings(rt);
  // A run whose start was still under way when the ids were copied ends here too.
  if (rt.pairings) {
    for (const auto& run : rt.pairings->table().live_runs()) run->fail_and_notify(account::AccountPairingFailure::Cancelled);
  }
  std::optional<cloud::Core::ListenerId> subscription;
  {
    base::MutexLock lock(rt.subscription_mutex);
    subscription = std::exchange(rt.core_subscription, std::nullopt);
  }
  if (subscription && rt.account) rt.account->remove_listener(*subscription);
}

bool wait_for_engine_slot(SyncRuntime& rt, std::chrono::milliseconds limit) {
  if (!rt.runtime) return true;
  // The task may outlive this wait: its frame holds what it sets, and the run-time it runs on ends
  // before `rt` does.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto wait = [](SyncRuntime& runtime, std::shared_ptr<std::promise<void>> set) -> base::Task<void> {
    auto slot = co_await runtime.engine_slot.lock();
    slot.reset();
    set->set_value();
  };
  base::spawn(rt.runtime->executor(), wait(rt, done), boost::asio::detached);
  return finished.wait_for(limit) == std::future_status::ready;
}

void attach_sync_services(SyncRuntime& rt, std::shared_ptr<store::Store> store,
                          std::shared_ptr<platform::CredentialStore> keychain, const std::filesystem::path& data_dir,
                          std::shared_ptr<AutoDownloadMarker> marker) {
  rt.core = store;
  rt.data_dir = data_dir;
  rt.auto_download = std::move(marker);
  rt.runtime = std::make_shared<base::Runtime>(2, 4);
  rt.account = std::make_shared<cloud::Core>(store, keychain, std::chrono::seconds(30), &rt.runtime->blocking());
  cloud::EngineDeps deps;
  deps.store = store;
  deps.keychain = keychain;
  deps.host = std::make_shared<cloud::CoreEngineHost>(rt.account);
  // One strand for every task of a run: the branches of a task's waits and its client's timers
  // then never complete on two threads at once.
  deps.executor = boost::asio::make_strand(rt.runtime->executor());
  deps.blocking = &rt.runtime->blocking();
  deps.tasks.catch_up = cloud::catch_up_task;
  cloud::install_session_tasks(deps.tasks, rt.account);
  rt.engine = cloud::SyncEngine::create(std::move(deps));
  rt.pairings = std::make_shared<account::AccountPairings>(*rt.account, account::AccountContext{});
}

std::shared_ptr<SyncRuntime> make_sync_runtime(std::shared_ptr<store::Store> store,
                                               std::shared_ptr<platform::CredentialStore> keychain,
                                               const std::filesystem::path& data_dir,
                                               std::shared_ptr<AutoDownloadMarker> marker) {
  auto rt = new_sync_runtime();
  attach_sync_services(*rt, std::move(store), std::move(keychain), data_dir, std::move(marker));
  return rt;
}

}  // namespace zorvane::desktop
