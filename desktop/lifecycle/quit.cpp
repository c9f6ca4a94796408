#include "desktop/lifecycle/quit.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/expected_macros.hpp"
#include "core/update/install.hpp"
#include "core/update/install_record.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "desktop/common/env.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/common/credentials.hpp"
#include "desktop/common/locale.hpp"
#include "desktop/lan/lan_sync.hpp"
#include "desktop/lifecycle/app_parts.hpp"
#include "desktop/panel/panel_seams.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/state/pending_delete.hpp"
#include "desktop/state/state.hpp"
#include "desktop/tray/tray.hpp"
#include "desktop/update/updater.hpp"

namespace zorvane::desktop {
namespace {

constexpr auto kCaptureWait = std::chrono::seconds(3);
constexpr auto kCaptureStep = std::chrono::milliseconds(50);
constexpr auto kReleaseWait = std::chrono::seconds(5);
// How long a quit waits for an engine start or stop under way (which may be waiting on the keyring
// or the network) before it goes on without it.
constexpr auto kEngineSlotWait = std::chrono::milliseconds(1000);

// The quit path's waits on cloud and LAN sync: the pairing runs end, and an engine start or stop
// under way gets its bounded time. The sync runtime keeps following the core's pairing notices
// until the application certainly ends (its exit hook): an install that fails leaves it running.
void cancel_all_pairings(const AppParts& parts) {
  if (auto sync = parts.sync.get()) desktop::cancel_all_pairings(*sync);
  if (auto peer = parts.peer.get(); peer && peer->lan) peer->lan->cancel_all_pairings();
}
void run_sync_exit_hook(const AppParts& parts) {
  if (auto sync = parts.sync.get()) sync_exit_hook(*sync);
}
void await_engine_slot(const AppParts& parts) {
  auto sync = parts.sync.get();
  if (sync && !wait_for_engine_slot(*sync, kEngineSlotWait)) {
    base::log_warn("sync: an engine start or stop was still running at quit; quitting without it");
  }
}

// Handed from the main-thread step to the installer step: the paste lock, taken (released when
// the guard goes, so no paste starts while the application installs or shuts down), and the
// update to install, if any.
class RestartGuard {
 public:
  RestartGuard(std::shared_ptr<std::atomic<bool>> paste_lock, std::optional<ReadyUpdate> update)
      : paste_lock_(std::move(paste_lock)), update_(std::move(update)) {}
  RestartGuard(RestartGuard&& other) noexcept
      : paste_lock_(std::move(other.paste_lock_)), update_(std::move(other.update_)) {}
  RestartGuard& operator=(RestartGuard&&) = delete;
  ~RestartGuard() {
    if (paste_lock_) paste_lock_->store(false);
  }
  [[nodiscard]] std::optional<ReadyUpdate>& update() noexcept { return update_; }

 private:
  std::shared_ptr<std::atomic<bool>> paste_lock_;
  std::optional<ReadyUpdate> update_;
};

// The blockers in the order they are reported.
std::optional<std::string> first_blocker(const AppParts& parts, const AppState& state) {
  // A panel not made yet is not shown.
  if (auto panel = parts.panel.get(); panel && panel_visible(*panel)) return "panel_visible";
  if (state.paste_lock()->load()) return "paste_in_progress";
  if (state.capture_jobs_pending()) return "capture_queue_busy";
  return std::nullopt;
}

// On the main thread, under the updater's mutex: the blockers are read and the paste lock, the
// closing flags and the updater's generation are changed in one step, so no paste, panel show or
// check can start between the test and the hand-over.
tl::expected<RestartGuard, std::string> prepare_steps(const AppParts& parts, RestartMode mode, AppState& state,
                                                      Updater::Locked* locked) {
  if (state.closing.load()) return tl::unexpected(std::string("app_closing"));
  const auto blocker = first_blocker(parts, state);
  // The held update is taken out here and given back unless this restart installs it.
  std::optional<ReadyUpdate> held = locked ? locked->take_ready() : std::nullopt;
  auto give_back = [&] {
    if (held && locked) locked->hold(std::move(*held));
    held.reset();
  };
  if (mode == RestartMode::RestartToUpdate) {
    if (!held) return tl::unexpected(std::string("no_update_ready"));
    if (blocker) {
      give_back();
      return tl::unexpected(*blocker);
    }
  }
  bool expected = false;
  if (!state.paste_lock()->compare_exchange_strong(expected, true)) {
    give_back();
    return tl::unexpected(std::string("paste_in_progress"));
  }
  RestartGuard guard(state.paste_lock(), std::nullopt);
  if (mode != RestartMode::ExitRequest && !blocker) {
    // Only an update that is still newer, and not a pre-release on "stable", is installed.
    if (held && !locked->installable(*held)) held.reset();
  } else {
    give_back();  // a quit with a blocker, or an exit request, leaves the update held
  }
  if (mode == RestartMode::RestartToUpdate && !held) return tl::unexpected(std::string("no_update_ready"));
  state.closing.store(true);
  if (auto sync = parts.sync.get()) sync->closing.store(true);
  cancel_all_pairings(parts);
  if (locked) locked->bump_generation();
  guard.update() = std::move(held);
  return guard;
}

tl::expected<RestartGuard, std::string> prepare_update_restart(const AppParts& parts, RestartMode mode) {
  auto state = parts.state.get();
  if (!state) return tl::unexpected(std::string("app_closing"));
  if (auto updater = parts.updater.get()) {
    auto locked = updater->lock();
    return prepare_steps(parts, mode, *state, &locked);
  }
  return prepare_steps(parts, mode, *state, nullptr);
}

// Where this copy was installed: the install record's folder (PREFIX/current) and program name.
tl::expected<update::InstallRecord, std::string> install_target() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  auto file = update::install_record_path(config ? std::optional<std::string>(config) : std::nullopt,
                                          home ? std::optional<std::string>(home) : std::nullopt);
  if (!file) return tl::unexpected(std::string("no install record: HOME is not set"));
  ZV_ASSIGN_OR_RETURN(auto record, update::read_install_record(*file));
  if (!record) return tl::unexpected("no install record at " + file->string());
  return *record;
}

// Verifies the package again, unpacks it beside the running version, shuts the application's
// work down and hands the single-instance name over, then points PREFIX/current at the new
// version. A failure before the hook leaves the application as it was; after it the shut-down
// has completed.
tl::expected<void, update::CheckFailure> install_update(const shell::AppHandle& app, const AppParts& parts,
                                                        const ReadyUpdate& ready) {
  auto updater = parts.updater.get();
  if (!updater) return tl::unexpected(update::CheckFailure{"the updater is not running"});
  ZV_TRY(updater->verify_again(ready));
  ZV_ASSIGN_OR_RETURN(auto target, install_target(), update::CheckFailure{error});
  const auto prefix = target.install_location.parent_path();
  auto unpacked = update::unpack_release(ready.release, ready.bytes, prefix, target.main_binary_name);
  if (!unpacked) return tl::unexpected(update::CheckFailure{unpacked.error()});
  before_installer_exit(app, parts);
  ZV_TRY(update::swap_current(prefix, ready.release.version_text), update::CheckFailure{error});
  if (ready.relaunch) {
    std::vector<std::string> args;
    if (!app->args().empty()) args.assign(app->args().begin() + 1, app->args().end());
    // The new version starts as the user's program, not with what this one set for its web engine.
    auto env = environment_for_programs();
    auto launched = update::launch_detached(target.install_location / target.main_binary_name, args, env.data());
    if (!launched) return tl::unexpected(update::CheckFailure{launched.error()});
  }
  return {};
}

// On a worker: installs the held update, if any, then ends the application (restarting it into
// the new version for a restart to update).
tl::expected<void, std::string> start_update_installer(const shell::AppHandle& app, const AppParts& parts,
                                                       RestartGuard guard, RestartMode mode) {
  // Without an update to install the application ends whatever happens next: the keyring is let go
  // before anything waits (an engine start may be waiting on it).
  if (!guard.update()) abandon_keyring_calls(parts);
  await_engine_slot(parts);
  auto state = parts.state.get();
  if (auto& update = guard.update()) {
    update->relaunch = mode == RestartMode::RestartToUpdate;
    if (state && state->pending_deletes()) state->pending_deletes()->commit_all();
    auto installed = install_update(app, parts, *update);
    if (!installed) {
      const auto& failure = installed.error();
      base::log_error("could not install update: " + failure.text);
      if (!state || !state->workers_shut_down()) {
        if (auto updater = parts.updater.get()) updater->lock().install_failed(failure.text, failure.signature);
        if (auto sync = parts.sync.get()) sync->closing.store(false);
        if (state) state->closing.store(false);
        post_tray_menu_refresh(app, parts.tray.get());
        return tl::unexpected(failure.text);  // the guard releases the paste lock
      }
      const bool english = app_is_english(state.get());
      show_notification(app, english ? "Could not start the update installer. " + failure.text
                                      : "无法启动更新安装程序。" + failure.text);
      state->exit_allowed.store(true);
      app->exit(1);
      return tl::unexpected(failure.text);
    }
  }
  if (auto peer = parts.peer.get()) peer->shutdown();
  run_sync_exit_hook(parts);
  if (state) {
    state->shut_down();
    state->exit_allowed.store(true);
  }
  // A restart was started by the install itself, from the new version's folder.
  app->exit(0);
  return {};
}

void report_update_restart_deferred(const shell::AppHandle& app, const AppParts& parts, const std::string& code) {
  auto state = parts.state.get();
  if (state && state->workers_shut_down()) return;
  base::log_info("update restart deferred: " + code);
  if (code != "app_closing" && code != "no_update_ready") show_update_deferred_notification(app, state.get(), code);
}

void quit_task(const shell::AppHandle& app, const AppParts& parts, RestartMode mode, bool notify) {
  auto r = install_update_and_restart(app, parts, mode);
  if (r) return;
  if (notify) report_update_restart_deferred(app, parts, r.error());
  base::log_info("quit deferred: " + r.error());
}

}  // namespace

void abandon_keyring_calls(const AppParts& parts) {
  if (auto keyring = parts.keyring.get(); keyring && keyring->store) keyring->store->shut_down();
}

void before_installer_exit(const shell::AppHandle& app, const AppParts& parts) {
  // From here on the application ends (or the process does, below).
  abandon_keyring_calls(parts);
  if (auto peer = parts.peer.get()) peer->shutdown();
  run_sync_exit_hook(parts);
  if (auto state = parts.state.get()) state->shut_down();
  // The main thread gives the single-instance name up, so the new version can take it at once.
  struct Reply {
    base::Mutex mutex;
    std::condition_variable cv;
    std::optional<tl::expected<void, std::string>> result GUARDED_BY(mutex);
  };
  auto reply = std::make_shared<Reply>();
  auto posted = app->run_on_main_thread([app, reply] {
    auto r = app->release_single_instance();
    base::MutexLock g(reply->mutex);
    reply->result = std::move(r);
    reply->cv.notify_all();
  });
  bool answered = false;
  if (posted) {
    base::MutexLock lock(reply->mutex);
    answered = reply->cv.wait_for(lock, kReleaseWait, [&]() REQUIRES(reply->mutex) { return reply->result.has_value(); });
    if (answered && !*reply->result) base::log_warn("could not release the session bus name: " + reply->result->error());
  }
  if (!answered) {
    // Ending here keeps a second instance from starting beside this one.
    base::log_error("update cancelled: could not release the Windows single-instance lock");
    std::_Exit(1);
  }
}

tl::expected<void, std::string> install_update_and_restart(const shell::AppHandle& app, const AppParts& parts,
                                                           RestartMode mode) {
  // A held update is installed only once the media captures already queued are stored, or 3 s.
  const auto update_held = [&parts] {
    auto updater = parts.updater.get();
    return updater && updater->ready_version();
  };
  if (mode != RestartMode::ExitRequest && update_held()) {
    if (auto state = parts.state.get()) {
      const auto deadline = std::chrono::steady_clock::now() + kCaptureWait;
      while (state->capture_jobs_pending()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kCaptureStep, deadline - now));
      }
    }
  }
  // The wait returns only once the step has run or been dropped, so it may see `parts` by reference.
  ZV_ASSIGN_OR_RETURN(auto prepared,
      run_on_main_thread_wait(*app, [&parts, mode] { return prepare_update_restart(parts, mode); }), error.message());
  if (!prepared) return tl::unexpected(prepared.error());
  return start_update_installer(app, parts, std::move(*prepared), mode);
}

void restart_to_update_from_tray(const shell::AppHandle& app, std::shared_ptr<const AppParts> parts) {
  spawn_or_warn(*app, "zorvane-restart", [app, parts = std::move(parts)](std::stop_token) {
    if (auto r = install_update_and_restart(app, *parts, RestartMode::RestartToUpdate); !r) {
      report_update_restart_deferred(app, *parts, r.error());
    }
  });
}

void start_quit_task(const shell::AppHandle& app, std::shared_ptr<const AppParts> parts, bool notify) {
  if (auto state = parts->state.get(); state && state->closing.load()) return;
  const auto mode = notify ? RestartMode::Quit : RestartMode::ExitRequest;
  // A quit task that cannot be started leaves the application running, as a refusal would.
  spawn_or_warn(*app, "zorvane-quit", [app, parts = std::move(parts), mode, notify](std::stop_token) {
    quit_task(app, *parts, mode, notify);
  });
}

}  // namespace zorvane::desktop
