// A wake-up signal with one kept permit, for a worker that sleeps until there is work.
//
// notify() leaves at most one permit (several notifies before a wait count once) and wakes one
// waiter; wait() consumes the permit, returning at once when one is already there. A notify that
// comes while nobody waits is therefore never lost. Thread-safe; not copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvane::util {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify() {
    {
      std::lock_guard lock(mu_);
      permit_ = true;
    }
    cv_.notify_one();
  }

  // Blocks until a permit is there and takes it.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return permit_; });
    permit_ = false;
  }

  // True when a permit was taken within `timeout`.
  template <class Rep, class Period>
  [[nodiscard]] bool wait_for(const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

  template <class Clock, class Duration>
  [[nodiscard]] bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

  // Takes the permit when there is one, without waiting.
  [[nodiscard]] bool try_take() {
    std::lock_guard lock(mu_);
    const bool had = permit_;
    permit_ = false;
    return had;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

}  // namespace zorvane::util
