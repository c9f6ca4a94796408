/*
 * Builds the application state around a store and a running pending-delete timer, and takes it
 * down in a fixed order. The capture workers arrive later through setters, each slot under its own
 * mutex. Shut-down sets closing, ends the listeners, media worker and pending deletes once, and
 * stops the clipboard watcher last. Listeners and workers are moved out under their lock and ended
 * after it is released.
 */
#include "base/expected_macros.hpp"
#include "base/mutex.hpp"
#include "desktop/state/state.hpp"
#include "desktop/common/locale.hpp"

#include <utility>

namespace zorvane::desktop {

tl::expected<std::shared_ptr<AppState>, std::string> AppState::create(std::shared_ptr<store::Store> core,
                                                                      DeleteAction delete_action,
                                                                      std::shared_ptr<shell::WaitClock> clock,
                                                                      AppServices services) {
  // Comes first so that no AppState exists without pending_deletes_, which the destructor's
  // shut-down dereferences.
  ZV_ASSIGN_OR_RETURN(auto deletes, spawn_pending_deletes_timer(std::move(delete_action), std::move(clock)));
  std::shared_ptr<AppState> state(new AppState());
  state->core_ = std::move(core);
  state->pending_deletes_ = std::move(deletes);
  state->services_ = std::move(services);
  const store::Settings defaults;
  PauseState& pause = *state->pause_state_;
  base::MutexLock g(pause.mutex);
  pause.collapse_on_blur = defaults.collapse_on_blur;
  pause.paused = defaults.paused;
  return state;
}

AppState::~AppState() { shut_down(); }

void AppState::set_clipboard_watcher(platform::ClipboardWatcher watcher) {
  base::MutexLock g(watcher_mutex_);
  watcher_.emplace(std::move(watcher));
}

void AppState::set_media_capture_worker(MediaCaptureWorker worker) {
  base::MutexLock g(media_mutex_);
  media_worker_.emplace(std::move(worker));
}

bool AppState::capture_jobs_pending() const {
  base::MutexLock g(media_mutex_);
  return media_worker_ && media_worker_->counters->pending_jobs.load() != 0;
}

bool app_is_english(const AppState* state) {
  if (auto env = state ? state->environment() : nullptr) return ui_locale_is_english(*env);
  return ui_locale_is_english();
}

void AppState::push_store_listener(store::ListenerId id) {
  base::MutexLock g(listeners_mutex_);
  store_listener_ids_.push_back(id);
}

void AppState::sync_clipboard_watcher() {
  base::MutexLock g(watcher_mutex_);
  // Flushing under the lock keeps shut_down from taking the watcher away meanwhile.
  if (watcher_) watcher_->flush();
}

void AppState::shut_down() {
  closing.store(true);
  shut_down_workers();
  std::optional<platform::ClipboardWatcher> watcher;
  {
    base::MutexLock g(watcher_mutex_);
    watcher.swap(watcher_);
  }
  if (watcher) watcher->stop();
}

void AppState::shut_down_workers() {
  // A concurrent caller blocks here until the first run ends, and nothing run inside may call this
  // method again, or it would deadlock.
  std::call_once(shut_down_once_, [this] {
    std::vector<store::ListenerId> ids;
    {
      base::MutexLock g(listeners_mutex_);
      ids.swap(store_listener_ids_);
    }
    for (auto id : ids) core_->remove_listener(id);

    std::optional<MediaCaptureWorker> worker;
    {
      base::MutexLock g(media_mutex_);
      if (media_worker_) {
        worker.emplace(std::move(*media_worker_));
        media_worker_.reset();
      }
    }
    if (worker) shutdown_media_capture_worker(*worker);

    pending_deletes_->close();
    // Stored last, so workers_shut_down() is true only after every step above has finished.
    workers_down_.store(true);
  });
}

}  // namespace zorvane::desktop
