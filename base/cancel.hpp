// A cancellation token: one owner cancels, any number of tasks check or wait. Copies share one
// state, so a token handed to a thread stays valid after its creator is gone. Cancelling is final
// and may be repeated. Thread-safe.
//
// A child token is cancelled with its parent (and may be cancelled alone); callbacks registered
// with on_cancel let other waiting mechanisms (Asio coroutines, base/async.hpp) follow it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/mutex.hpp"

namespace zorvane::base {

class CancelToken {
  struct State;

 public:
  CancelToken() : s_(std::make_shared<State>()) {}

  // Keeps a callback registered; destroying it (or reset()) unregisters it. After it is gone the
  // callback is not called, except that one already running on another thread may still finish.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::move(o.s_);
        id_ = o.id_;
      }
      return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset() noexcept {
      if (auto s = std::exchange(s_, nullptr)) {
        base::MutexLock lock(s->mu);
        s->callbacks.erase(id_);
      }
    }

   private:
    friend class CancelToken;
    Registration(std::shared_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    std::shared_ptr<State> s_;
    std::uint64_t id_ = 0;
  };

  void cancel() const {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      base::MutexLock lock(s_->mu);
      if (s_->cancelled.load(std::memory_order_relaxed)) return;
      s_->cancelled.store(true, std::memory_order_release);
      callbacks.swap(s_->callbacks);
    }
    s_->cv.notify_all();
    for (auto& [id, fn] : callbacks) fn();
  }

  // Calls `fn` once when the token is cancelled: on the cancelling thread, or at once on this one
  // when it already is (the registration is then empty). `fn` must not block.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const {
    {
      base::MutexLock lock(s_->mu);
      if (!s_->cancelled.load(std::memory_order_relaxed)) {
        const std::uint64_t id = s_->next_id++;
        s_->callbacks.emplace(id, std::move(fn));
        return Registration(s_, id);
      }
    }
    fn();
    return Registration();
  }

  // A token cancelled when this one is, or on its own; cancelling it leaves this one alone.
  [[nodiscard]] CancelToken child() const {
    CancelToken c;
    std::weak_ptr<State> weak = c.s_;
    c.s_->parent = on_cancel([weak] {
      if (auto s = weak.lock()) CancelToken(std::move(s)).cancel();
    });
    return c;
  }

  [[nodiscard]] bool is_cancelled() const noexcept { return s_->cancelled.load(std::memory_order_acquire); }

  // Blocks until the token is cancelled.
  void wait() const {
    base::MutexLock lock(s_->mu);
    s_->cv.wait(lock, [&]() REQUIRES(s_->mu) { return is_cancelled(); });
  }

  // Sleeps for `timeout` or until cancelled, whichever comes first; true when cancelled.
  template <class Rep, class Period>
  [[nodiscard]] bool wait_for(const std::chrono::duration<Rep, Period>& timeout) const {
    base::MutexLock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&]() REQUIRES(s_->mu) { return is_cancelled(); });
  }

  template <class Clock, class Duration>
  [[nodiscard]] bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) const {
    base::MutexLock lock(s_->mu);
    return s_->cv.wait_until(lock, deadline, [&]() REQUIRES(s_->mu) { return is_cancelled(); });
  }

 private:
  struct State {
    base::Mutex mu;
    std::condition_variable cv;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id GUARDED_BY(mu) = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
    Registration parent;  // a child's link to its parent
  };
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zorvane::base
