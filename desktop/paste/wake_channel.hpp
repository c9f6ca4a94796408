// An unbounded channel of wake-up messages without content, for a worker that only needs to know
// that something changed. It closes when its last sender goes (or on close()); the receiver sees
// the messages queued before that first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/shell/wait_clock.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

class WakeChannel {
 public:
  enum class Received : std::uint8_t { Message, Timeout, Closed };

  // One sending end; the channel closes when the last one is destroyed.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<WakeChannel> channel);
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // False when the channel is closed.
    bool send() const;

   private:
    std::shared_ptr<WakeChannel> channel_;
  };

  // Takes one message, waiting at most `timeout` (without a limit when none) on `clock`.
  [[nodiscard]] Received receive(shell::WaitClock& clock, std::optional<std::chrono::milliseconds> timeout);
  // Drops every message already queued.
  void drain();
  void close();
  [[nodiscard]] bool closed() const;

 private:
  mutable base::Mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t queued_ GUARDED_BY(mutex_) = 0;
  std::uint64_t senders_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace zorvane::desktop
