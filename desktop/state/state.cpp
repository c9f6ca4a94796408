#include "base/expected_macros.hpp"
#include "base/mutex.hpp"
#include "desktop/state/state.hpp"
#include "desktop/common/locale.hpp"

#include <utility>

namespace zorvane::desktop {

tl::expected<std::shared_ptr<AppState>, std::string> AppState::create(std::shared_ptr<store::Store> core,
                                                                      std::string hotkey_spec,
                                                                      DeleteAction delete_action,
                                                                      std::shared_ptr<shell::WaitClock> clock,
                                                                      AppServices services) {
  ZV_ASSIGN_OR_RETURN(auto deletes, spawn_pending_deletes_timer(std::move(delete_action), std::move(clock)));
  std::shared_ptr<AppState> state(new AppState());
  state->core_ = std::move(core);
  state->pending_deletes_ = std::move(deletes);
  state->services_ = std::move(services);
  state->set_registered_spec(std::move(hotkey_spec));  // uncontended: not shared yet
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

bool AppState::summon_hotkey_registered() const {
  base::MutexLock g(summon_mutex_);
  return summon_hotkey_.has_value();
}

void AppState::set_registered_spec(std::string spec) {
  base::MutexLock g(spec_mutex_);
  registered_spec_ = std::move(spec);
}

std::optional<std::string> AppState::onboarding_phase() const {
  base::MutexLock g(onboarding_mutex_);
  return onboarding_phase_;
}

bool AppState::set_onboarding_phase(std::optional<std::string> phase) {
  base::MutexLock g(onboarding_mutex_);
  if (onboarding_phase_ == phase) return false;
  onboarding_phase_ = std::move(phase);
  return true;
}

std::optional<SettingsPageRequest> AppState::pending_settings_page() const {
  base::MutexLock g(settings_page_mutex_);
  return settings_page_;
}

SettingsPageRequest AppState::request_settings_page(std::string page) {
  base::MutexLock g(settings_page_mutex_);
  settings_page_ = SettingsPageRequest{++settings_page_seq_, std::move(page)};
  return *settings_page_;
}

void AppState::ack_settings_page(std::uint64_t seq) {
  base::MutexLock g(settings_page_mutex_);
  if (settings_page_ && settings_page_->seq == seq) settings_page_.reset();
}

std::string AppState::registered_spec() const {
  base::MutexLock g(spec_mutex_);
  return registered_spec_;
}

std::optional<std::string> AppState::hotkey_error() const {
  base::MutexLock g(hotkey_error_mutex_);
  return hotkey_error_;
}

void AppState::set_hotkey_error(std::optional<std::string> error) {
  base::MutexLock g(hotkey_error_mutex_);
  hotkey_error_ = std::move(error);
}

void AppState::push_store_listener(store::ListenerId id) {
  base::MutexLock g(listeners_mutex_);
  store_listener_ids_.push_back(id);
}

void AppState::sync_clipboard_watcher() {
  base::MutexLock g(watcher_mutex_);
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
    workers_down_.store(true);
  });
}

}  // namespace zorvane::desktop
