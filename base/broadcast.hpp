// A broadcast channel: every message sent reaches every receiver subscribed before it was sent.
//
// The channel keeps the last `capacity` messages, so its memory is bounded whatever the receivers
// do. A receiver that falls further behind is told how many messages it missed (Lagged) and goes
// on with the oldest one still kept. After close() (or the channel's destruction) receivers read
// what is left and then get Closed. Thread-safe; receivers may outlive the channel.
//
// A thread that reads a broadcast beside other sources waits on one Signal that each of them
// notifies (Receiver::notify_on_send) and then reads each without waiting (try_recv).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <tl/expected.hpp>

#include "base/mutex.hpp"
#include "base/signal.hpp"

namespace zorvane::base {

struct BroadcastRecvError {
  enum class Kind : std::uint8_t {
    Closed,    // the channel is closed and every kept message was read
    Lagged,    // `missed` messages were dropped before this receiver read them
    TimedOut,  // nothing arrived in time
  };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;

  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

template <class T>
class Broadcast {
  struct State;

 public:
  // Move-only; a moved-from receiver may only be assigned to or destroyed.
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : s_(std::move(other.s_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        detach();
        s_ = std::move(other.s_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }

    // Blocks until a message, a lag report or the close.
    [[nodiscard]] tl::expected<T, BroadcastRecvError> recv() {
      base::MutexLock lock(s_->mu);
      s_->cv.wait(lock, [&]() REQUIRES(s_->mu) { return ready_locked(); });
      return take_locked();
    }

    template <class Rep, class Period>
    [[nodiscard]] tl::expected<T, BroadcastRecvError> recv_for(const std::chrono::duration<Rep, Period>& timeout) {
      base::MutexLock lock(s_->mu);
      if (!s_->cv.wait_for(lock, timeout, [&]() REQUIRES(s_->mu) { return ready_locked(); })) {
        return tl::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::TimedOut, 0});
      }
      return take_locked();
    }

    // Without waiting: TimedOut when nothing is there.
    [[nodiscard]] tl::expected<T, BroadcastRecvError> try_recv() { return recv_for(std::chrono::seconds(0)); }

    // Notifies `signal` after every message sent and at the close, for as long as the hook is kept.
    [[nodiscard]] SignalSet::Hook notify_on_send(std::shared_ptr<Signal> signal) {
      return s_->sent.add(std::move(signal));
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}

    // The state is let go only after its lock is: when the channel has gone, this receiver holds
    // the last reference, and the mutex goes with the state.
    void detach() noexcept {
      if (!s_) return;
      const std::shared_ptr<State> s = std::move(s_);
      base::MutexLock lock(s->mu);
      --s->receivers;
    }
    bool ready_locked() const REQUIRES(s_->mu) { return next_ < s_->next_seq || s_->closed; }
    tl::expected<T, BroadcastRecvError> take_locked() REQUIRES(s_->mu) {
      const std::uint64_t oldest = s_->next_seq - s_->buffer.size();
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return tl::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
      }
      if (next_ < s_->next_seq) return s_->buffer[static_cast<std::size_t>(next_++ - oldest)];
      return tl::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed, 0});
    }

    std::shared_ptr<State> s_;
    std::uint64_t next_;
  };

  // `capacity` is at least 1.
  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<State>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  // A receiver of every message sent from now on.
  [[nodiscard]] Receiver subscribe() {
    base::MutexLock lock(s_->mu);
    ++s_->receivers;
    return Receiver(s_, s_->next_seq);
  }

  // Sends to every current receiver; returns how many there are. With none, or after close(), the
  // message is dropped and 0 returned.
  std::size_t send(T value) {
    std::size_t receivers = 0;
    {
      base::MutexLock lock(s_->mu);
      if (s_->closed || s_->receivers == 0) return 0;
      receivers = s_->receivers;
      s_->buffer.push_back(std::move(value));
      if (s_->buffer.size() > s_->capacity) s_->buffer.pop_front();
      ++s_->next_seq;
    }
    s_->cv.notify_all();
    s_->sent.notify_all();
    return receivers;
  }

  void close() {
    {
      base::MutexLock lock(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_->sent.notify_all();
  }

  [[nodiscard]] std::size_t receiver_count() const {
    base::MutexLock lock(s_->mu);
    return s_->receivers;
  }

 private:
  struct State {
    base::Mutex mu;
    std::condition_variable cv;
    SignalSet sent;               // notified beside cv, for waits on several sources
    std::deque<T> buffer GUARDED_BY(mu);        // the last `capacity` messages, oldest first
    std::uint64_t next_seq GUARDED_BY(mu) = 0;  // sequence number of the next message; buffer ends just before it
    std::size_t capacity GUARDED_BY(mu) = 1;
    std::size_t receivers GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace zorvane::base
