// A wake-up signal with one kept permit, for a worker that sleeps until there is work.
//
// notify() leaves at most one permit (several notifies before a wait count once) and wakes one
// waiter; wait() consumes the permit, returning at once when one is already there. A notify that
// comes while nobody waits is therefore never lost. Thread-safe; not copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace zorvane::util {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify() {
    std::map<std::uint64_t, std::function<void()>> wakers;
    {
      std::lock_guard lock(mu_);
      permit_ = true;
      wakers.swap(wakers_);
    }
    cv_.notify_one();
    for (auto& [id, wake] : wakers) wake();
  }

  // For waiters that do not block a thread (util::wait_signal): registers `wake`, called once at
  // the next notify from the notifying thread, and returns its id; none, with nothing registered,
  // when a permit is already there. `wake` must not block or touch this signal.
  [[nodiscard]] std::optional<std::uint64_t> add_waker(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (permit_) return std::nullopt;
    const std::uint64_t id = next_waker_++;
    wakers_.emplace(id, std::move(wake));
    return id;
  }
  void remove_waker(std::uint64_t id) {
    std::lock_guard lock(mu_);
    wakers_.erase(id);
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
  std::uint64_t next_waker_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

}  // namespace zorvane::util
