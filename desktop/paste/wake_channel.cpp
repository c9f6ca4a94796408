#include "base/mutex.hpp"
#include "desktop/paste/wake_channel.hpp"

namespace zorvane::desktop {

WakeChannel::Sender::Sender(std::shared_ptr<WakeChannel> channel) : channel_(std::move(channel)) {
  base::MutexLock g(channel_->mutex_);
  ++channel_->senders_;
}

WakeChannel::Sender::~Sender() {
  bool last = false;
  {
    base::MutexLock g(channel_->mutex_);
    last = --channel_->senders_ == 0;
  }
  if (last) channel_->close();
}

bool WakeChannel::Sender::send() const {
  {
    base::MutexLock g(channel_->mutex_);
    if (channel_->closed_) return false;
    ++channel_->queued_;
  }
  channel_->cv_.notify_all();
  return true;
}

WakeChannel::Received WakeChannel::receive(shell::WaitClock& clock, std::optional<std::chrono::milliseconds> timeout) {
  base::MutexLock lock(mutex_);
  const auto deadline = timeout ? shell::WaitClock::saturating_add(clock.now(), *timeout)
                                : shell::WaitClock::time_point::max();
  for (;;) {
    if (queued_ > 0) {
      --queued_;
      return Received::Message;
    }
    if (closed_) return Received::Closed;
    if (clock.now() >= deadline) return Received::Timeout;
    clock.wait_until(lock, cv_, deadline);
  }
}

void WakeChannel::drain() {
  base::MutexLock g(mutex_);
  queued_ = 0;
}

void WakeChannel::close() {
  {
    base::MutexLock g(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WakeChannel::closed() const {
  base::MutexLock g(mutex_);
  return closed_;
}

}  // namespace zorvane::desktop
