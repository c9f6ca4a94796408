#pragma once
// The two tasks of an engine run that look after its account session: the session keeper renews
// the token when another task asks (after a 401), installs it for the whole run and acts on what
// the renewal learns; the blocking watch shows, once the run ended because the account session
// was reset, whether this device was revoked.

#include <memory>
#include <string>

#include "core/sync/account_error.hpp"
#include "core/cloud/core.hpp"
#include "core/cloud/engine.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"

namespace zorvane::cloud {

// Renewals within the configured window (SyncConfig) that pause renewing for the back-off cap.
inline constexpr std::size_t kRenewalsPerWindow = 3;

// The engine's view of the Core: its reset generation and sync session token, and its
// paused-device listener.
class CoreEngineHost final : public EngineHost {
 public:
  explicit CoreEngineHost(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  [[nodiscard]] SessionSnapshot session_snapshot() override {
    auto s = core_->session_snapshot();
    return SessionSnapshot{std::move(s.generation), std::move(s.sync_session_token)};
  }
  void set_device_paused_listener(std::function<void(Instant)> listener) override {
    core_->set_device_paused_listener(std::move(listener));
  }

 private:
  std::shared_ptr<Core> core_;
};

// The wait after a failed renewal: the rate limit's retry time when the error gives one (at most
// the back-off cap), else the back-off for `attempt`.
[[nodiscard]] Duration renewal_wait(const SyncConfig& config, const AccountError& error, std::uint32_t attempt);

// Ends at once when the run has no device credential.
Task<TaskEnd> session_keeper_task(std::shared_ptr<Core> core, std::shared_ptr<EngineRun> run);

// Waits for the run's end; when the sync session token fired too, the board shows revoked when
// the sync_state row is gone and "device_revoked" names the run's account, else offline.
Task<void> engine_blocking_watch_task(std::shared_ptr<EngineRun> run, base::CancelToken sync_session);

// The two as the engine's task set takes them.
void install_session_tasks(EngineTaskSet& tasks, std::shared_ptr<Core> core);

// On a read connection: no sync_state row and "device_revoked" holds exactly `account_id`; false
// otherwise, also when a read fails.
[[nodiscard]] bool revoked_for_account(store::Store& store, const std::string& account_id);

}  // namespace zorvane::cloud
