#include "desktop/quit.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>
#include <utility>

#include "core/util/log.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/seams.hpp"
#include "desktop/state.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::string_view kNoInstaller = "the update installer is not available in this build";

// Holds the paste lock from the main-thread step until the installer step ends, so no paste
// starts while the application installs or shuts down.
class RestartGuard {
 public:
  explicit RestartGuard(std::shared_ptr<std::atomic<bool>> paste_lock) : paste_lock_(std::move(paste_lock)) {}
  RestartGuard(RestartGuard&& other) noexcept : paste_lock_(std::move(other.paste_lock_)) {}
  RestartGuard& operator=(RestartGuard&&) = delete;
  ~RestartGuard() {
    if (paste_lock_) paste_lock_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> paste_lock_;
};

// On the main thread: reads the blockers and changes the paste lock and the closing flags in one
// step, so no paste or panel show can start between the test and the hand-over.
tl::expected<RestartGuard, std::string> prepare_update_restart(const shell::AppHandle& app, RestartMode mode) {
  auto state = app->try_state<AppState>();
  if (!state || state->closing.load()) return tl::unexpected(std::string("app_closing"));
  if (mode == RestartMode::RestartToUpdate) {
    if (!Updater::ready_version(app)) return tl::unexpected(std::string("no_update_ready"));
    if (panel_visible(app)) return tl::unexpected(std::string("panel_visible"));
    if (state->paste_lock()->load()) return tl::unexpected(std::string("paste_in_progress"));
    if (state->capture_jobs_pending()) return tl::unexpected(std::string("capture_queue_busy"));
    // The installer is not part of this build; refusing here leaves the application as it was.
    return tl::unexpected(std::string(kNoInstaller));
  }
  bool expected = false;
  if (!state->paste_lock()->compare_exchange_strong(expected, true)) {
    return tl::unexpected(std::string("paste_in_progress"));
  }
  RestartGuard guard(state->paste_lock());
  state->closing.store(true);
  if (auto sync = app->try_state<SyncRuntime>()) sync->closing.store(true);
  cancel_all_pairings(app);
  return guard;
}

// On a worker: with nothing to install, stops the LAN runtime and the shell's workers, allows the
// exit and ends the application.
tl::expected<void, std::string> start_update_installer(const shell::AppHandle& app, [[maybe_unused]] RestartGuard guard) {
  await_engine_slot(app);
  if (auto peer = app->try_state<PeerRuntime>()) peer->shutdown();
  if (auto state = app->try_state<AppState>()) {
    state->shut_down();
    state->exit_allowed.store(true);
  }
  app->exit(0);
  return {};
}

void report_update_restart_deferred(const shell::AppHandle& app, const std::string& code) {
  if (auto state = app->try_state<AppState>(); state && state->workers_shut_down()) return;
  util::log_info("update restart deferred: " + code);
  if (code != "app_closing" && code != "no_update_ready") show_update_deferred_notification(app, code);
}

void quit_task(const shell::AppHandle& app, RestartMode mode, bool notify) {
  auto r = install_update_and_restart(app, mode);
  if (r) return;
  if (notify) report_update_restart_deferred(app, r.error());
  util::log_info("quit deferred: " + r.error());
}

}  // namespace

tl::expected<void, std::string> install_update_and_restart(const shell::AppHandle& app, RestartMode mode) {
  // A downloaded update is installed only once the media captures already queued are stored.
  if (Updater::ready_version(app)) {
    auto state = app->try_state<AppState>();
    for (int i = 0; i < 60 && state && state->capture_jobs_pending(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  auto prepared = run_on_main_thread_wait(*app, [app, mode] { return prepare_update_restart(app, mode); });
  if (!prepared) return tl::unexpected(prepared.error().message());
  if (!*prepared) return tl::unexpected(prepared->error());
  return start_update_installer(app, std::move(**prepared));
}

void start_quit_task(const shell::AppHandle& app, bool notify) {
  if (auto state = app->try_state<AppState>(); state && state->closing.load()) return;
  const auto mode = notify ? RestartMode::Quit : RestartMode::ExitRequest;
  // A quit task that cannot be started leaves the application running, as a refusal would.
  spawn_or_warn(*app, "zorvane-quit", [app, mode, notify](std::stop_token) { quit_task(app, mode, notify); });
}

}  // namespace zorvane::desktop
