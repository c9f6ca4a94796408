// The monotonic clock behind every bounded wait of the desktop (main-thread requests, the
// pending-delete timer). Production code uses the steady clock; tests use ManualWaitClock, whose
// time moves only when the test advances it, so time-outs and due times are exercised exactly and
// without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "base/mutex.hpp"

namespace zorvane::desktop::shell {

class WaitClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~WaitClock() = default;
  [[nodiscard]] virtual time_point now() = 0;
  // Waits on `cv` (with `lock` held, as std::condition_variable::wait_until) until it is notified
  // or `deadline` has passed on this clock. May return early (spuriously); callers re-check their
  // condition. `time_point::max()` waits without a limit.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          time_point deadline) = 0;

  void wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d) {
    wait_until(lock, cv, saturating_add(now(), d));
  }

  // `t + d`, or time_point::max() when that is not representable.
  [[nodiscard]] static time_point saturating_add(time_point t, duration d) noexcept {
    if (d.count() <= 0) return t;
    if (t.time_since_epoch().count() > time_point::max().time_since_epoch().count() - d.count()) {
      return time_point::max();
    }
    return t + d;
  }
  // `t` plus a count of milliseconds from outside (any u64), saturating instead of overflowing.
  [[nodiscard]] static time_point saturating_add_ms(time_point t, std::uint64_t ms) noexcept {
    using std::chrono::milliseconds;
    constexpr auto kMaxMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(duration::max()).count());
    if (ms >= kMaxMs) return time_point::max();
    return saturating_add(t, std::chrono::duration_cast<duration>(milliseconds(static_cast<std::int64_t>(ms))));
  }
};

class SteadyWaitClock final : public WaitClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override {
    if (deadline == time_point::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
};

// A clock for tests: starts at an arbitrary instant and moves only through advance(). A waiter
// blocked in wait_until is woken by every advance and re-checks its deadline.
class ManualWaitClock final : public WaitClock {
 public:
  time_point now() override { return time_point(duration(now_.load())); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override;
  void advance(duration d);
  // How many threads are blocked in wait_until right now.
  [[nodiscard]] std::size_t waiters();
  // How many times wait_until has been entered: a waiter woken by advance() enters it again, so a
  // test can tell that the worker has seen an advance, not only that somebody is waiting.
  [[nodiscard]] std::uint64_t wait_calls() const noexcept { return wait_calls_.load(); }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  std::atomic<duration::rep> now_{std::chrono::duration_cast<duration>(std::chrono::hours(1)).count()};
  // Held by advance() for its whole notification round, and by a waiter while it unregisters, so
  // that a waiter's mutex and condition variable outlive every notification aimed at them.
  std::atomic<std::uint64_t> wait_calls_{0};
  base::Mutex notify_mutex_;
  base::Mutex waiters_mutex_;
  std::list<Waiter> waiters_ GUARDED_BY(waiters_mutex_);
};

}  // namespace zorvane::desktop::shell
