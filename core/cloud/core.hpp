#pragma once
// The core facade: the history store together with the account state that cloud sync, account
// pairing and LAN sign-in share for the life of the process.
//
// Locks, in the order they may be taken: the session lock (`lock_session`), then the token lock
// (`token_mutex`), then the credential lock; the token lock is never held while the session lock
// is taken. The session-state mutex and the paused listener's mutex are leaves, held for a few
// statements and never across an await.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/store/store.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/mutex.hpp"
#include "platform/credential_store.hpp"

namespace zorvane::cloud {

class Core {
 public:
  // Released when dropped; the lock then goes to the next waiter at once.
  using SessionGuard = base::AsyncMutex::Guard;
  // The instant is the monotonic time at which the refused request was sent.
  using PausedListener = std::function<void(std::chrono::steady_clock::time_point)>;

  // What a session reads before it acts: the reset generation and the sync session's token, read
  // together.
  struct SessionSnapshot {
    std::shared_ptr<const store::ResetGeneration> generation;
    base::CancelToken sync_session_token;
  };

  // `api_timeout` is the duration every client built for an account session gets. `blocking` is
  // the pool the account operations run their store and credential-store calls on; without one
  // (tests) they run on the calling thread.
  Core(std::shared_ptr<store::Store> store, std::shared_ptr<platform::CredentialStore> keychain,
       std::chrono::milliseconds api_timeout = std::chrono::seconds(30), base::BlockingPool* blocking = nullptr);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Waits, first come first served, until the session lock is free and gives its guard. Never
  // fails and has no time-out. Not re-entrant: a holder that asks again waits forever. A waiter
  // whose coroutine is cancelled leaves the queue without ever holding the lock.
  //
  // It serialises the flows that change or read the account's server-side state as a whole:
  // account creation and recovery join, pairing, entering a pairing code, the authorised-request
  // wrapper's preparation, logout and loading the account session.
  [[nodiscard]] base::Task<SessionGuard> lock_session() { return session_mutex_.lock(); }

  [[nodiscard]] const std::shared_ptr<store::Store>& store() const noexcept { return store_; }
  [[nodiscard]] platform::CredentialStore& keychain() const noexcept { return *keychain_; }
  [[nodiscard]] const std::shared_ptr<platform::CredentialStore>& keychain_handle() const noexcept {
    return keychain_;
  }
  [[nodiscard]] std::chrono::milliseconds api_timeout() const noexcept { return api_timeout_; }
  [[nodiscard]] base::BlockingPool* blocking() const noexcept { return blocking_; }

  // Runs `f` on the blocking pool (inline without one) and gives its value; none when the pool
  // is shutting down, or the caller's run-time is. A started `f` is waited for whatever ends the
  // caller first (base::BlockingPool::run), so it may read the caller's frame. Name the closure
  // before awaiting this.
  template <class F>
  auto off_thread(F f) -> base::Task<std::optional<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    if (!blocking_) co_return std::optional<R>(f());
    auto r = co_await blocking_->run(std::move(f));
    if (!r) co_return std::nullopt;
    co_return std::optional<R>(std::move(*r));
  }

  // ---- the sync session ----
  [[nodiscard]] SessionSnapshot session_snapshot() const;
  // Called by the sign-out and account-switch resets right after their commit, with the writer
  // still held and the store's reset generation just replaced by `fresh`: takes it, cancels the
  // current sync session token (which ends every engine run) and installs a fresh one. Every
  // session read before it is no longer current.
  void reset_sync_session(std::shared_ptr<const store::ResetGeneration> fresh);

  // The token lock: one renewal of the session token at a time, waiters in arrival order.
  [[nodiscard]] base::AsyncMutex& token_mutex() noexcept { return token_mutex_; }
  // Held only while the account's credential entries are written or deleted.
  [[nodiscard]] base::Mutex& credential_lock() noexcept { return credential_lock_; }

  // ---- the paused-device report ----
  // Replaces the listener (none: removes it). The latest engine start installs one.
  void set_device_paused_listener(PausedListener listener);
  // Calls the listener, under its mutex, when one is installed; the listener must not report a
  // pause itself.
  void report_device_paused(std::chrono::steady_clock::time_point sent_at);

  // ---- the listeners of account pairing runs ----
  // Each is told the pairing id of a run that changed and reads the run's status itself.
  using TextListener = std::function<void(const std::string&)>;
  using ListenerId = std::uint64_t;
  // Ids come from a counter: two registrations never share one.
  ListenerId add_listener(TextListener listener);
  // Removes every registration with that id; an unknown id changes nothing.
  void remove_listener(ListenerId id);
  // Calls every listener in registration order with the text, outside the list's mutex: a
  // listener may add or remove listeners, and one removed meanwhile may still get this call.
  void notify_text(const std::string& text);

  // ---- the current account pairing run ----
  // Fails the current account pairing run as cancelled and gives its id; none when no live run was
  // there. The account pairing entry points install it for as long as they live.
  using PairingCanceller = std::function<std::optional<std::string>()>;
  // Replaces the canceller (none: removes it).
  void set_pairing_canceller(PairingCanceller canceller);
  // Calls the canceller under its mutex; none without one. Its listeners are not told here.
  [[nodiscard]] std::optional<std::string> cancel_current_pairing();

 private:
  [[nodiscard]] std::shared_ptr<const store::ResetGeneration> store_generation() const;

  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<platform::CredentialStore> keychain_;
  const std::chrono::milliseconds api_timeout_;
  base::BlockingPool* const blocking_;

  base::AsyncMutex session_mutex_;
  base::AsyncMutex token_mutex_;
  base::Mutex credential_lock_;

  mutable base::Mutex state_mutex_;
  std::shared_ptr<const store::ResetGeneration> generation_ GUARDED_BY(state_mutex_);
  base::CancelToken sync_session_token_ GUARDED_BY(state_mutex_);

  base::Mutex paused_mutex_;
  PausedListener paused_listener_ GUARDED_BY(paused_mutex_);

  std::atomic<ListenerId> next_listener_id_{1};
  base::Mutex listeners_mutex_;
  std::vector<std::pair<ListenerId, std::shared_ptr<const TextListener>>> listeners_ GUARDED_BY(listeners_mutex_);

  base::Mutex pairing_mutex_;
  PairingCanceller pairing_canceller_ GUARDED_BY(pairing_mutex_);
};

}  // namespace zorvane::cloud
