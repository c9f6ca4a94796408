// A wake-up signal with one kept permit, for a worker that sleeps until there is work.
//
// notify() leaves at most one permit (several notifies before a wait count once) and wakes one
// waiter; wait() consumes the permit, returning at once when one is already there. A notify that
// comes while nobody waits is therefore never lost. Thread-safe; not copyable.
//
// SignalSet is the other side: the signals a source (a channel) notifies whenever it has something
// new, so that one thread can sleep on one Signal fed by several sources and read them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/mutex.hpp"

namespace zorvane::base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify() {
    std::map<std::uint64_t, std::function<void()>> wakers;
    {
      base::MutexLock lock(mu_);
      permit_ = true;
      wakers.swap(wakers_);
    }
    cv_.notify_one();
    for (auto& [id, wake] : wakers) wake();
  }

  // For waiters that do not block a thread (base::wait_signal): registers `wake`, called once at
  // the next notify from the notifying thread, and returns its id; none, with nothing registered,
  // when a permit is already there. `wake` must not block or touch this signal.
  [[nodiscard]] std::optional<std::uint64_t> add_waker(std::function<void()> wake) {
    base::MutexLock lock(mu_);
    if (permit_) return std::nullopt;
    const std::uint64_t id = next_waker_++;
    wakers_.emplace(id, std::move(wake));
    return id;
  }
  void remove_waker(std::uint64_t id) {
    base::MutexLock lock(mu_);
    wakers_.erase(id);
  }

  // Blocks until a permit is there and takes it.
  void wait() {
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return permit_; });
    permit_ = false;
  }

  // Blocks until a permit is there and takes it (true), or until a stop is requested (false, the
  // permit left in place). A stop wins over a permit that is there at the same time.
  [[nodiscard]] bool wait(std::stop_token stop) {
    base::MutexLock lock(mu_);
    cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return permit_; });
    if (stop.stop_requested()) return false;
    permit_ = false;
    return true;
  }

  // True when a permit was taken within `timeout`.
  template <class Rep, class Period>
  [[nodiscard]] bool wait_for(const std::chrono::duration<Rep, Period>& timeout) {
    base::MutexLock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return permit_; })) return false;
    permit_ = false;
    return true;
  }

  template <class Clock, class Duration>
  [[nodiscard]] bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    base::MutexLock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return permit_; })) return false;
    permit_ = false;
    return true;
  }

  // Takes the permit when there is one, without waiting.
  [[nodiscard]] bool try_take() {
    base::MutexLock lock(mu_);
    const bool had = permit_;
    permit_ = false;
    return had;
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;  // _any: waits that a stop token ends
  bool permit_ GUARDED_BY(mu_) = false;
  std::uint64_t next_waker_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_ GUARDED_BY(mu_);
};

// The signals to notify when a source has something new. Each stays registered for as long as the
// hook add() returned is kept; hooks may outlive the set. Thread-safe.
class SignalSet {
  struct State {
    base::Mutex mu;
    std::uint64_t next_id GUARDED_BY(mu) = 0;
    std::map<std::uint64_t, std::shared_ptr<Signal>> signals GUARDED_BY(mu);
  };

 public:
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
    Hook& operator=(Hook&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::move(o.s_);
        id_ = o.id_;
      }
      return *this;
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { reset(); }
    // After it a notify already under way on another thread may still reach the signal once.
    void reset() noexcept {
      if (auto s = std::exchange(s_, {}).lock()) {
        base::MutexLock lock(s->mu);
        s->signals.erase(id_);
      }
    }

   private:
    friend class SignalSet;
    Hook(std::weak_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    std::weak_ptr<State> s_;
    std::uint64_t id_ = 0;
  };

  SignalSet() : s_(std::make_shared<State>()) {}
  SignalSet(const SignalSet&) = delete;
  SignalSet& operator=(const SignalSet&) = delete;

  [[nodiscard]] Hook add(std::shared_ptr<Signal> signal) {
    base::MutexLock lock(s_->mu);
    const std::uint64_t id = s_->next_id++;
    s_->signals.emplace(id, std::move(signal));
    return Hook(s_, id);
  }

  // Notifies every registered signal, outside the set's lock.
  void notify_all() {
    std::vector<std::shared_ptr<Signal>> signals;
    {
      base::MutexLock lock(s_->mu);
      if (s_->signals.empty()) return;
      signals.reserve(s_->signals.size());
      for (const auto& [id, signal] : s_->signals) signals.push_back(signal);
    }
    for (const auto& signal : signals) signal->notify();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zorvane::base
