/*
 * Keeps the session token of an engine run usable and settles what the board shows once the
 * session ends. The keeper sleeps until another task signals a renewal, drops signals that come
 * too soon or too often, asks for a new token, then either installs it and wakes the other tasks
 * or stops the run. The two tasks meet only in the run: its stop token wakes both, and its board
 * carries their notices. When the stop comes from a reset of the account session, the watch reads
 * the database to tell a revoked device from a plain sign-out.
 */
#include "core/cloud/keeper.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/expected_macros.hpp"
#include "core/cloud/resets.hpp"
#include "core/cloud/token.hpp"
#include "core/store/cloud/cloud_jobs.hpp"
#include "core/store/sync_state.hpp"
#include "base/log.hpp"

namespace zorvane::cloud {
namespace {

using Kind = SessionTokenOutcome::Kind;

}  // namespace

Duration renewal_wait(const SyncConfig& config, const AccountError& error, std::uint32_t attempt) {
  if (error.kind == AccountError::Kind::RateLimited && error.retry_after) {
    const auto cap_s = std::chrono::duration_cast<std::chrono::seconds>(config.backoff_cap).count();
    // The raw count is clamped before it becomes a duration, since a huge one would not fit the
    // signed count of seconds and could win the minimum as a negative wait. With a cap of 60 s, a
    // retry time of 300 gives 60 s and one of 5 gives 5 s.
    const auto s = std::min<std::uint64_t>(*error.retry_after, static_cast<std::uint64_t>(cap_s));
    return std::min<Duration>(std::chrono::seconds(s), config.backoff_cap);
  }
  return backoff_delay(config, attempt);
}

namespace {

// True when the renewal signal came first, false when the run stopped.
Task<bool> renewal_or_stop(EngineRun& run) {
  using namespace base::asio::experimental::awaitable_operators;
  // The first wait to finish cancels the other, and the index follows the operand order: 0 for the
  // stop, 1 for the renewal signal. Swapping the operands would invert the result.
  auto r = co_await (base::wait_cancelled(run.stop) || run.renewal.wait());
  co_return r.index() == 1;
}

// After the server answered 401 to the renewal: the removal sign-out. The reset it runs fires the
// run's stop token; the blocking watch then shows the removal.
Task<void> sign_out_removed(Core& core, EngineRun& run) {
  auto removal = co_await sign_out_removed_device(core, run.session_info);
  if (removal.notice) end_pairing_sessions(core, *removal.notice);
  switch (removal.result) {
    case RemovalSignOut::Result::Warning:  // signed out, with credentials left in the keyring
    case RemovalSignOut::Result::Failed: {
      std::string text = "could not sign out the removed device: " + removal.error.message();
      // After a sign-out with leftovers the board shows the removal over this error: the log keeps it.
      base::log_warn("sync: " + text);
      run.fail_and_stop(std::move(text));
      break;
    }
    case RemovalSignOut::Result::NothingToDo:
      run.stop_offline();
      break;
    case RemovalSignOut::Result::SignedOut:
      break;
  }
}

}  // namespace

bool revoked_for_account(store::Store& store, const std::string& account_id) {
  return store::device_revoked_for_account(store, account_id);
}

Task<TaskEnd> session_keeper_task(std::shared_ptr<Core> core, std::shared_ptr<EngineRun> run) {
  if (!run->has_device_credential) co_return TaskEnd();
  // Holds the times of successful renewals, oldest first; failed ones are not entered and only
  // raise `attempt`.
  std::deque<Instant> renewals;
  std::uint32_t attempt = 0;
  for (;;) {
    if (!co_await renewal_or_stop(*run)) co_return TaskEnd();
    const Instant now = std::chrono::steady_clock::now();
    // Several tasks can be refused over the same old token, so signals close behind a renewal are
    // dropped. With a quiet time of 2 s and a renewal at 10 s, a signal at 11 s is ignored and one
    // at 12 s goes on.
    if (!renewals.empty() && now - renewals.back() < run->config.renewal_quiet_time) continue;
    while (!renewals.empty() && now - renewals.front() >= run->config.renewal_window) renewals.pop_front();
    if (renewals.size() >= kRenewalsPerWindow) {
      run->board->set_notice("session tokens keep being refused; retrying later");
      if (!co_await sleep_or_stop(*run, run->config.backoff_cap)) co_return TaskEnd();
      renewals.clear();
      continue;
    }

    const auto used = run->session();
    // Named, not a temporary inside the co_await: GCC 12 relocates such temporaries bytewise.
    std::string stale = used ? used->text : std::string();
    auto answer = co_await fresh_session_token(*core, run->api, run->session_info, std::move(stale));
    if (!answer) {
      // A renewal the run's stop ended before it sent anything: the run is over, nothing to tell.
      if (run->stop.is_cancelled()) co_return TaskEnd();
      // Computed before `attempt` grows, so the first failure waits for attempt 0. The counter
      // stops at its maximum, because wrapping to 0 would restart the back-off at its shortest
      // wait.
      const Duration wait = renewal_wait(run->config, answer.error(), attempt);
      run->board->set_notice(answer.error().message());
      if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
      if (!co_await sleep_or_stop(*run, wait)) co_return TaskEnd();
      continue;
    }
    switch (answer->kind) {
      case Kind::Fresh:
        attempt = 0;
        // The token must be in place before the wakes below, or a woken task could send the old
        // one and be refused again.
        run->set_session(std::move(answer->token));
        renewals.push_back(std::chrono::steady_clock::now());
        run->catch_up_wake.notify();
        run->wake->notify();
        run->media_wake->notify();
        break;
      case Kind::CredentialMissing:
        run->fail_and_stop("the device credential is missing; pair this device again");
        co_return TaskEnd();
      case Kind::DeviceRemoved:
        base::log_warn("sync: the server answered 401 to the token renewal: this device was removed; signing out");
        co_await sign_out_removed(*core, *run);
        co_return TaskEnd();
      case Kind::Refused:
        run->fail_and_stop("the server refused this account (403)");
        co_return TaskEnd();
      case Kind::Paused:
        // A pause keeps the run alive: after the idle interval the keeper listens for the next
        // signal, with `attempt` and the renewal times unchanged.
        ZV_CO_TRY(co_await run->mark_device_paused(answer->paused_at));
        if (!co_await sleep_or_stop(*run, run->config.idle_interval)) co_return TaskEnd();
        break;
      case Kind::SessionChanged:
        run->stop_offline();
        co_return TaskEnd();
    }
  }
}

Task<void> engine_blocking_watch_task(std::shared_ptr<EngineRun> run, base::CancelToken sync_session) {
  co_await base::wait_cancelled(run->stop);
  // A run that stopped for another reason, such as a refused account, keeps the error already on
  // its board.
  if (!sync_session.is_cancelled()) co_return;
  auto store = run->store;
  auto check = [store, account = run->session_info.account_id]() { return revoked_for_account(*store, account); };
  auto revoked = co_await run->blocking.run(check);
  if (!revoked) {
    base::log_error("sync: " + std::string(base::blocking_error_message(revoked.error())));
    co_return;
  }
  if (*revoked) {
    run->board->set_revoked();
  } else {
    run->board->set_offline_for(run->board_epoch);
  }
}

void install_session_tasks(EngineTaskSet& tasks, std::shared_ptr<Core> core) {
  // The lambda is no coroutine itself: it hands its own copy of `core` to the task, whose frame
  // then owns a reference that does not depend on this lambda staying alive.
  tasks.session_keeper = [core](std::shared_ptr<EngineRun> run) { return session_keeper_task(core, std::move(run)); };
  tasks.blocking_watch = &engine_blocking_watch_task;
}

}  // namespace zorvane::cloud
