// A cancellation token: one owner cancels, any number of tasks check or wait. Copies share one
// state, so a token handed to a thread stays valid after its creator is gone. Cancelling is final
// and may be repeated. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zorvane::util {

class CancelToken {
 public:
  CancelToken() : s_(std::make_shared<State>()) {}

  void cancel() const {
    {
      std::lock_guard lock(s_->mu);
      s_->cancelled.store(true, std::memory_order_release);
    }
    s_->cv.notify_all();
  }

  [[nodiscard]] bool is_cancelled() const noexcept { return s_->cancelled.load(std::memory_order_acquire); }

  // Blocks until the token is cancelled.
  void wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return is_cancelled(); });
  }

  // Sleeps for `timeout` or until cancelled, whichever comes first; true when cancelled.
  template <class Rep, class Period>
  [[nodiscard]] bool wait_for(const std::chrono::duration<Rep, Period>& timeout) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return is_cancelled(); });
  }

  template <class Clock, class Duration>
  [[nodiscard]] bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_until(lock, deadline, [&] { return is_cancelled(); });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> s_;
};

}  // namespace zorvane::util
