// A one-shot channel: one value, sent once by one side and received once by the other, with a
// waiting time limit. The sending side dropped without sending (a request that was never
// answered) wakes the receiver with Closed instead of leaving it to its time-out. Both halves are
// move-only; they may live on different threads and either may go first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "base/mutex.hpp"

namespace zorvane::base {

enum class OneShotError : std::uint8_t {
  Closed,    // the sender is gone without sending, or the value was already received
  TimedOut,  // nothing arrived in time; the value may still come later
};

namespace detail {
template <class T>
struct OneShotState {
  base::Mutex mu;
  std::condition_variable cv;
  std::optional<T> value GUARDED_BY(mu);
  bool sender_done GUARDED_BY(mu) = false;    // sent, or the sender was dropped
  bool receiver_gone GUARDED_BY(mu) = false;
};
}  // namespace detail

template <class T>
class OneShotReceiver;
template <class T>
class OneShotSender;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~OneShotSender() { finish(); }

  // Hands the value over. False when it was already sent or the receiver is gone (the value is
  // then dropped).
  bool send(T value) {
    if (!s_) return false;
    bool delivered = false;
    {
      base::MutexLock lock(s_->mu);
      if (!s_->sender_done && !s_->receiver_gone) {
        s_->value.emplace(std::move(value));
        delivered = true;
      }
      s_->sender_done = true;
    }
    s_->cv.notify_all();
    s_.reset();
    return delivered;
  }

  // Whether the receiver was dropped, so that the answer is no longer wanted.
  [[nodiscard]] bool receiver_gone() const {
    if (!s_) return true;
    base::MutexLock lock(s_->mu);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  void finish() noexcept {
    if (!s_) return;
    {
      base::MutexLock lock(s_->mu);
      s_->sender_done = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      finish();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { finish(); }

  // Blocks until the value comes or the sender is gone.
  [[nodiscard]] tl::expected<T, OneShotError> wait() {
    if (!s_) return tl::unexpected(OneShotError::Closed);
    base::MutexLock lock(s_->mu);
    s_->cv.wait(lock, [&]() REQUIRES(s_->mu) { return s_->sender_done; });
    return take_locked();
  }

  template <class Rep, class Period>
  [[nodiscard]] tl::expected<T, OneShotError> wait_for(const std::chrono::duration<Rep, Period>& timeout) {
    if (!s_) return tl::unexpected(OneShotError::Closed);
    base::MutexLock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [&]() REQUIRES(s_->mu) { return s_->sender_done; })) {
      return tl::unexpected(OneShotError::TimedOut);
    }
    return take_locked();
  }

  // Without waiting: TimedOut when nothing is there yet.
  [[nodiscard]] tl::expected<T, OneShotError> try_take() { return wait_for(std::chrono::seconds(0)); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  tl::expected<T, OneShotError> take_locked() REQUIRES(s_->mu) {
    if (!s_->value) return tl::unexpected(OneShotError::Closed);
    T v = std::move(*s_->value);
    s_->value.reset();
    return v;
  }

  void finish() noexcept {
    if (!s_) return;
    {
      base::MutexLock lock(s_->mu);
      s_->receiver_gone = true;
      s_->value.reset();
    }
    s_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace zorvane::base
