// Delayed deletes: the panel's undo window. Ids are queued with a due time; the thread
// "pending-deletes" deletes each one when it is due, and commit_all deletes everything still
// pending at once (panel hidden, the commit command, before an update, at shut-down). Nothing is
// kept on disk: an orderly exit commits all, a crash leaves the items in the history.
//
// The deletion itself is the action given at creation; it runs outside the queue's lock, one id at
// a time, and a failing or throwing action costs one WARN line and never blocks a commit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "base/mutex.hpp"
#include "desktop/shell/wait_clock.hpp"

namespace zorvane::desktop {

// Deletes one item; an error text on failure.
using DeleteAction = std::function<tl::expected<void, std::string>(const std::string& item_id)>;

class PendingDeletes {
 public:
  struct Entry {
    std::string item_id;
    shell::WaitClock::time_point due;
  };

  PendingDeletes(const PendingDeletes&) = delete;
  PendingDeletes& operator=(const PendingDeletes&) = delete;
  // Closes (committing what is left) when that has not happened yet.
  ~PendingDeletes();

  // Queues every id for deletion `delay_ms` from now (a delay too large for the clock means
  // never by the timer: only a commit deletes it). An id already queued moves to the end with the
  // new due time. False, and nothing queued, once closed.
  [[nodiscard]] bool schedule(const std::vector<std::string>& ids, std::uint64_t delay_ms);
  // Takes the ids off the queue; the number of entries removed. Ids not queued are ignored.
  std::size_t cancel(const std::vector<std::string>& ids);
  // Deletes everything still queued now and returns once every deletion in flight, the timer's
  // included, has finished. The number of deletions this call performed.
  std::size_t commit_all();
  // At shut-down: no more scheduling, the timer ends, then commit_all. Later calls do nothing
  // more than commit_all.
  void close();

  // The queue in order (for tests and diagnostics).
  [[nodiscard]] std::vector<Entry> snapshot() const;

 private:
  friend tl::expected<std::shared_ptr<PendingDeletes>, std::string> spawn_pending_deletes_timer(
      DeleteAction action, std::shared_ptr<shell::WaitClock> clock);
  PendingDeletes(DeleteAction action, std::shared_ptr<shell::WaitClock> clock);

  void timer_loop();
  // Takes the entries due now off the queue; when none is, waits (on `lock`, the one of mutex_)
  // until the earliest due time, or without a limit on an empty queue, and takes none.
  std::vector<Entry> take_due(std::unique_lock<std::mutex>& lock) REQUIRES(mutex_);
  void perform(const std::string& item_id);

  DeleteAction action_;
  std::shared_ptr<shell::WaitClock> clock_;

  mutable base::Mutex mutex_;
  std::condition_variable cv_;  // queue, in_flight or closed changed
  std::vector<Entry> queue_ GUARDED_BY(mutex_);
  std::uint64_t in_flight_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;

  base::Mutex thread_mutex_;
  std::thread timer_ GUARDED_BY(thread_mutex_);
};

// Creates the queue and starts its timer thread; "spawn pending-deletes timer" when the thread
// cannot be started.
[[nodiscard]] tl::expected<std::shared_ptr<PendingDeletes>, std::string> spawn_pending_deletes_timer(
    DeleteAction action, std::shared_ptr<shell::WaitClock> clock);

}  // namespace zorvane::desktop
