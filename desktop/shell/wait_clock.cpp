#include "desktop/shell/wait_clock.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop::shell {

// Lock order: the caller's mutex, then waiters_mutex_ (registering); notify_mutex_, then
// waiters_mutex_, then the caller's mutex (advance; waiters_mutex_ is released before any caller's
// mutex is taken). A waiter unregisters without its own mutex held.
void ManualWaitClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                 time_point deadline) {
  std::list<Waiter>::iterator self;
  {
    base::MutexLock g(waiters_mutex_);
    self = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv});
  }
  wait_calls_.fetch_add(1);
  // Registered before the time is read: an advance that this check misses still finds us in the
  // list, and it cannot notify before we wait because it must take our mutex to do so.
  if (now() < deadline) cv.wait(lock);
  lock.unlock();
  {
    base::MutexLock n(notify_mutex_);
    base::MutexLock g(waiters_mutex_);
    waiters_.erase(self);
  }
  lock.lock();
}

void ManualWaitClock::advance(duration d) {
  now_.fetch_add(d.count());
  base::MutexLock n(notify_mutex_);
  std::list<Waiter> copy;
  {
    base::MutexLock g(waiters_mutex_);
    copy = waiters_;
  }
  for (const auto& w : copy) {
    std::lock_guard g(*w.mutex);
    w.cv->notify_all();
  }
}

std::size_t ManualWaitClock::waiters() {
  base::MutexLock g(waiters_mutex_);
  return waiters_.size();
}

}  // namespace zorvane::desktop::shell
