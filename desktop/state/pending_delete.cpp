#include "desktop/state/pending_delete.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace zorvane::desktop {

PendingDeletes::PendingDeletes(DeleteAction action, std::shared_ptr<shell::WaitClock> clock)
    : action_(std::move(action)), clock_(std::move(clock)) {}

PendingDeletes::~PendingDeletes() { close(); }

tl::expected<std::shared_ptr<PendingDeletes>, std::string> spawn_pending_deletes_timer(
    DeleteAction action, std::shared_ptr<shell::WaitClock> clock) {
  if (!clock) clock = std::make_shared<shell::SteadyWaitClock>();
  std::shared_ptr<PendingDeletes> queue(new PendingDeletes(std::move(action), std::move(clock)));
  // The thread uses the raw pointer: close() (at the latest in the destructor) joins it before the
  // object goes away.
  auto thread = base::start_named_thread("pending-deletes", [q = queue.get()] { q->timer_loop(); });
  if (!thread) return tl::unexpected(std::string("spawn pending-deletes timer"));
  {
    base::MutexLock g(queue->thread_mutex_);
    queue->timer_ = std::move(*thread);
  }
  return queue;
}

bool PendingDeletes::schedule(const std::vector<std::string>& ids, std::uint64_t delay_ms) {
  // Saturated: a UI delay of any size must not wrap around into the past and delete at once.
  const auto due = shell::WaitClock::saturating_add_ms(clock_->now(), delay_ms);
  {
    base::MutexLock g(mutex_);
    if (closed_) return false;
    for (const auto& id : ids) {
      std::erase_if(queue_, [&](const Entry& e) { return e.item_id == id; });
      queue_.push_back(Entry{id, due});
    }
  }
  cv_.notify_all();
  return true;
}

std::size_t PendingDeletes::cancel(const std::vector<std::string>& ids) {
  base::MutexLock g(mutex_);
  return std::erase_if(queue_, [&](const Entry& e) { return std::find(ids.begin(), ids.end(), e.item_id) != ids.end(); });
}

std::size_t PendingDeletes::commit_all() {
  std::vector<Entry> taken;
  {
    base::MutexLock g(mutex_);
    taken.swap(queue_);
    in_flight_ += taken.size();
  }
  if (!taken.empty()) cv_.notify_all();
  for (const auto& e : taken) perform(e.item_id);
  base::MutexLock lock(mutex_);
  cv_.wait(lock, [&]() REQUIRES(mutex_) { return in_flight_ == 0; });
  return taken.size();
}

void PendingDeletes::close() {
  {
    base::MutexLock g(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
  {
    base::MutexLock g(thread_mutex_);
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  }
  commit_all();
}

std::vector<PendingDeletes::Entry> PendingDeletes::snapshot() const {
  base::MutexLock g(mutex_);
  return queue_;
}

void PendingDeletes::perform(const std::string& item_id) {
  // The count goes down however the action ends, so a commit never waits forever for it.
  struct Done {
    PendingDeletes* q;
    ~Done() {
      {
        base::MutexLock g(q->mutex_);
        --q->in_flight_;
      }
      q->cv_.notify_all();
    }
  } done{this};
  try {
    if (auto r = action_(item_id); !r) {
      base::log_warn("pending delete of " + item_id + " failed: " + r.error());
    }
  } catch (...) {
    try {
      base::log_warn("pending delete of " + item_id + " panicked (the item stays in history)");
    } catch (...) {  // out of memory for the line: nothing more to do
    }
  }
}

void PendingDeletes::timer_loop() {
  base::MutexLock lock(mutex_);
  for (;;) {
    try {
      // Until closed, with the lock held except while deletions are performed.
      while (!closed_) {
        std::vector<Entry> due = take_due(lock);
        if (due.empty()) continue;
        in_flight_ += due.size();
        lock.unlock();
        for (const auto& e : due) perform(e.item_id);
        lock.lock();
      }
      return;  // closed
    } catch (...) {
      // Whatever threw may have left the lock released.
      std::unique_lock<std::mutex>& held = lock;
      if (!held.owns_lock()) held.lock();
      base::log_warn("pending-deletes timer panicked; restarting it");
      if (closed_) return;
      clock_->wait_for(lock, cv_, std::chrono::milliseconds(50));
    }
  }
}

std::vector<PendingDeletes::Entry> PendingDeletes::take_due(std::unique_lock<std::mutex>& lock) {
  const auto now = clock_->now();
  std::vector<Entry> due;
  std::vector<Entry> rest;
  for (auto& e : queue_) (e.due <= now ? due : rest).push_back(std::move(e));
  queue_.swap(rest);
  if (due.empty()) {
    if (queue_.empty()) {
      clock_->wait_until(lock, cv_, shell::WaitClock::time_point::max());
    } else {
      auto earliest = std::min_element(queue_.begin(), queue_.end(),
                                       [](const Entry& a, const Entry& b) { return a.due < b.due; })->due;
      clock_->wait_until(lock, cv_, earliest);
    }
  }
  return due;
}

}  // namespace zorvane::desktop
