// A watched value: one current value and a version that grows by one on every change. Waiters
// remember the version they last saw and wake when it moves on; they see the latest value, not
// every intermediate one. close() wakes every waiter for good (shut-down). Thread-safe; not
// copyable (share it by reference or shared_ptr).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/mutex.hpp"

namespace zorvane::base {

template <class T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void set(T value) {
    update([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the lock (keep `f` short; it must not touch this watch).
  template <class F>
  void update(F&& f) {
    std::map<std::uint64_t, std::function<void()>> wakers;
    {
      base::MutexLock lock(mu_);
      std::forward<F>(f)(value_);
      ++version_;
      wakers.swap(wakers_);
    }
    cv_.notify_all();
    for (auto& [id, wake] : wakers) wake();
  }

  // For waiters that do not block a thread (base/async.hpp): registers `wake`, called once
  // at the next change or at close() from the changing thread, and returns its id; none, with
  // nothing registered, when the version already differs from `seen` or the watch is closed.
  // `wake` must not block or touch this watch.
  [[nodiscard]] std::optional<std::uint64_t> add_waker(std::uint64_t seen, std::function<void()> wake) {
    base::MutexLock lock(mu_);
    if (closed_ || version_ != seen) return std::nullopt;
    const std::uint64_t id = next_waker_++;
    wakers_.emplace(id, std::move(wake));
    return id;
  }
  void remove_waker(std::uint64_t id) {
    base::MutexLock lock(mu_);
    wakers_.erase(id);
  }

  [[nodiscard]] Snapshot snapshot() const {
    base::MutexLock lock(mu_);
    return Snapshot{value_, version_};
  }
  [[nodiscard]] T get() const { return snapshot().value; }
  [[nodiscard]] std::uint64_t version() const {
    base::MutexLock lock(mu_);
    return version_;
  }

  // Blocks until the version differs from `seen`; none once the watch is closed.
  [[nodiscard]] std::optional<Snapshot> wait_changed(std::uint64_t seen) {
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return version_ != seen || closed_; });
    return changed_locked(seen);
  }

  // As wait_changed, also none when `timeout` passes first.
  template <class Rep, class Period>
  [[nodiscard]] std::optional<Snapshot> wait_changed_for(std::uint64_t seen,
                                                         const std::chrono::duration<Rep, Period>& timeout) {
    base::MutexLock lock(mu_);
    cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return version_ != seen || closed_; });
    return changed_locked(seen);
  }

  void close() {
    std::map<std::uint64_t, std::function<void()>> wakers;
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      wakers.swap(wakers_);
    }
    cv_.notify_all();
    for (auto& [id, wake] : wakers) wake();
  }
  [[nodiscard]] bool is_closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }

 private:
  std::optional<Snapshot> changed_locked(std::uint64_t seen) const REQUIRES(mu_) {
    if (closed_ || version_ == seen) return std::nullopt;
    return Snapshot{value_, version_};
  }

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  T value_ GUARDED_BY(mu_);
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::uint64_t next_waker_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_ GUARDED_BY(mu_);
};

}  // namespace zorvane::base
