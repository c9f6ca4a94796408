/*
 * Hands out and replaces the shared cloud state, each group of it behind its own mutex. Readers
 * get the reset generation and the sync token as one pair, and a reset swaps both in one step
 * before it cancels the old token. Text listeners are called from a copy of their list, whereas
 * the paused listener and the pairing canceller run with their mutex held. Replaced or removed
 * callbacks are destroyed after the mutex is free, so a destructor that calls back in can't
 * deadlock.
 */
#include "core/cloud/core.hpp"
#include "base/mutex.hpp"

namespace zorvane::cloud {

Core::Core(std::shared_ptr<store::Store> store, std::shared_ptr<platform::CredentialStore> keychain,
           std::chrono::milliseconds api_timeout, base::BlockingPool* blocking)
    : store_(std::move(store)), keychain_(std::move(keychain)), api_timeout_(api_timeout), blocking_(blocking) {
  // Dereferences the store, so it must not be null. Needs no lock, as no other thread can have the
  // object yet.
  generation_ = store_generation();
}

std::shared_ptr<const store::ResetGeneration> Core::store_generation() const { return store_->reset_generation(); }

Core::SessionSnapshot Core::session_snapshot() const {
  base::MutexLock lock(state_mutex_);
  return SessionSnapshot{generation_, sync_session_token_};
}

void Core::reset_sync_session(std::shared_ptr<const store::ResetGeneration> fresh) {
  base::CancelToken old;
  {
    base::MutexLock lock(state_mutex_);
    generation_ = std::move(fresh);
    // Swapped under the same lock as the generation: a snapshot sees the old pair or the new one,
    // never the new generation with the token about to be cancelled.
    old = std::exchange(sync_session_token_, base::CancelToken());
  }
  // Outside the mutex: the token's callbacks wake engine tasks, which may take a snapshot.
  old.cancel();
}

void Core::set_device_paused_listener(PausedListener listener) {
  PausedListener previous;
  {
    base::MutexLock lock(paused_mutex_);
    previous = std::exchange(paused_listener_, std::move(listener));
  }
}

void Core::report_device_paused(std::chrono::steady_clock::time_point sent_at) {
  base::MutexLock lock(paused_mutex_);
  // Runs under the mutex, so once a replacement has returned, the previous listener is neither
  // running nor called again.
  if (paused_listener_) paused_listener_(sent_at);
}

Core::ListenerId Core::add_listener(TextListener listener) {
  const ListenerId id = next_listener_id_.fetch_add(1);
  auto shared = std::make_shared<const TextListener>(std::move(listener));
  base::MutexLock lock(listeners_mutex_);
  listeners_.emplace_back(id, std::move(shared));
  return id;
}

void Core::remove_listener(ListenerId id) {
  std::vector<std::shared_ptr<const TextListener>> dropped;  // released outside the mutex
  // Declared after `dropped` and so destroyed before it: the lock is gone when the closures are
  // released.
  base::MutexLock lock(listeners_mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->first == id) {
      dropped.push_back(std::move(it->second));
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
}

void Core::notify_text(const std::string& text) {
  std::vector<std::shared_ptr<const TextListener>> copy;
  {
    base::MutexLock lock(listeners_mutex_);
    copy.reserve(listeners_.size());
    for (const auto& entry : listeners_) copy.push_back(entry.second);
  }
  // The copied pointers keep a closure alive until its call returns, even when the listener
  // removes itself.
  for (const auto& listener : copy) (*listener)(text);
}

void Core::set_pairing_canceller(PairingCanceller canceller) {
  PairingCanceller dropped;  // released outside the mutex
  base::MutexLock lock(pairing_mutex_);
  dropped = std::exchange(pairing_canceller_, std::move(canceller));
}

std::optional<std::string> Core::cancel_current_pairing() {
  base::MutexLock lock(pairing_mutex_);
  if (!pairing_canceller_) return std::nullopt;
  return pairing_canceller_();
}

}  // namespace zorvane::cloud
