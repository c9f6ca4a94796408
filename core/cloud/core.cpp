#include "core/cloud/core.hpp"

namespace zorvane::cloud {

Core::Core(std::shared_ptr<store::Store> store, std::shared_ptr<platform::CredentialStore> keychain,
           std::chrono::milliseconds api_timeout, util::BlockingPool* blocking)
    : store_(std::move(store)), keychain_(std::move(keychain)), api_timeout_(api_timeout), blocking_(blocking) {
  generation_ = store_generation();
}

std::shared_ptr<const store::ResetGeneration> Core::store_generation() const {
  auto w = store_->writer();
  return w.reset_generation();
}

Core::SessionSnapshot Core::session_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return SessionSnapshot{generation_, sync_session_token_};
}

void Core::reset_sync_session(store::WriterGuard& writer) {
  writer.replace_reset_generation();
  util::CancelToken old;
  {
    std::lock_guard lock(state_mutex_);
    generation_ = writer.reset_generation();
    old = std::exchange(sync_session_token_, util::CancelToken());
  }
  // Outside the mutex: the token's callbacks wake engine tasks, which may take a snapshot.
  old.cancel();
}

void Core::set_device_paused_listener(PausedListener listener) {
  PausedListener previous;
  {
    std::lock_guard lock(paused_mutex_);
    previous = std::exchange(paused_listener_, std::move(listener));
  }
}

void Core::report_device_paused(std::chrono::steady_clock::time_point sent_at) {
  std::lock_guard lock(paused_mutex_);
  if (paused_listener_) paused_listener_(sent_at);
}

}  // namespace zorvane::cloud
