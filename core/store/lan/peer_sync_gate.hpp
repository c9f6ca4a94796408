#pragma once
// The switch that pauses LAN sync: jobs that change the log or the history hold its read side while
// they run, and the pause takes the write side, so that pausing waits for running jobs and no new
// one starts while paused. A job looks at the flag once more just before it commits.

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected_macros.hpp"
#include "core/store/store_error.hpp"
#include "base/mutex.hpp"

namespace zorvane::store {

inline constexpr std::string_view kPeerSyncPausedText = "peer sync is paused";

class PeerSyncGate {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(std::shared_lock<base::SharedMutex> lock) : lock_(std::move(lock)) {}

   private:
    std::shared_lock<base::SharedMutex> lock_;
  };

  // The read side; InvalidArgument "peer sync is paused" while paused.
  [[nodiscard]] StoreResult<ReadGuard> read() {
    std::shared_lock lock(mutex_);
    ZV_TRY(check_running());
    return ReadGuard(std::move(lock));
  }
  // The same check without taking the lock.
  [[nodiscard]] StoreResult<void> check_running() const {
    if (paused_.load(std::memory_order_acquire)) return fail(StoreError::invalid_argument(std::string(kPeerSyncPausedText)));
    return {};
  }
  // Waits for running jobs, then sets or clears the flag.
  void set_paused(bool paused) {
    base::WriterLock lock(mutex_);
    paused_.store(paused, std::memory_order_release);
  }
  [[nodiscard]] bool paused() const { return paused_.load(std::memory_order_acquire); }

 private:
  // Lock order: after a roster chain's mutex (a roster write holds it while it takes the read
  // side), before the store's writer. Whoever holds the read side takes no chain's mutex.
  mutable base::SharedMutex mutex_;
  std::atomic<bool> paused_{false};
};

}  // namespace zorvane::store
