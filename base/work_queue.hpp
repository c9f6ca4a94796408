// A queue of jobs and the named threads that run them. With one thread (a serial worker) the jobs
// run one at a time, in the order they were posted; with more, each thread takes the oldest job
// waiting.
//
// Jobs posted before start() wait in the queue. close() refuses every later post and says what
// becomes of the jobs still queued: Leftover::Run lets the threads run them and then end,
// Leftover::Drop destroys them unrun. join() waits for the threads to end; the destructor closes
// with Leftover::Run and joins. A queue made for the whole process and never destroyed keeps its
// threads, asleep when idle, until the process ends.
//
// Jobs must not throw: as on any thread, an escaping exception ends the process. A job may call
// close() on its own queue (the thread then ends after it), never join() or the destructor.
// Thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/mutex.hpp"
#include "base/thread.hpp"

namespace zorvane::base {

template <class Job>
class WorkQueue {
 public:
  using Handler = std::function<void(Job)>;
  enum class Leftover : std::uint8_t { Run, Drop };

  // At most `capacity` jobs wait in the queue (0: no limit); each thread is named `name`.
  explicit WorkQueue(std::string name, std::size_t capacity = 0) : name_(std::move(name)), capacity_(capacity) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue() {
    close(Leftover::Run);
    join();
  }

  // Starts `threads` threads (at least one), each handing the jobs it takes to `handler`. Once one
  // has started, those the system cannot give are done without; when none can be started the
  // queue is closed, what it holds is dropped, and the first failure is returned. Called once.
  [[nodiscard]] tl::expected<void, ThreadStartError> start(Handler handler, std::size_t threads = 1) {
    handler_ = std::move(handler);
    std::optional<ThreadStartError> failure;
    std::vector<std::thread> started;
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      auto t = spawn_named_thread(name_, [this] { serve(); });
      if (t) {
        started.push_back(std::move(*t));
      } else if (!failure) {
        failure = std::move(t.error());
      }
    }
    if (started.empty()) {
      close(Leftover::Drop);
      return tl::unexpected(std::move(*failure));
    }
    MutexLock lock(threads_mu_);
    threads_ = std::move(started);
    return {};
  }

  // For jobs that are functions: each is called.
  [[nodiscard]] tl::expected<void, ThreadStartError> start(std::size_t threads = 1)
    requires std::is_invocable_v<Job&>
  {
    return start([](Job job) { job(); }, threads);
  }

  // Queues the job. False when the queue is closed or full: the job is then left with the caller,
  // not moved from.
  [[nodiscard]] bool post(Job&& job) {
    {
      MutexLock lock(mu_);
      if (closed_ || (capacity_ != 0 && jobs_.size() >= capacity_)) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

  // Refuses every later post; the jobs still queued are run or dropped. Idempotent (a later Drop
  // still drops what is left).
  void close(Leftover leftover) {
    std::deque<Job> dropped;
    {
      MutexLock lock(mu_);
      closed_ = true;
      if (leftover == Leftover::Drop) dropped.swap(jobs_);
    }
    ready_.notify_all();
    // `dropped` ends here, outside the lock: a job's destructor may post to another queue.
  }

  // Waits for the threads to end, which they do once the queue is closed and empty. The calling
  // thread, should it be one of them, is not waited for.
  void join() {
    MutexLock lock(threads_mu_);
    for (auto& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }

  // Jobs waiting (not those running).
  [[nodiscard]] std::size_t size() const {
    MutexLock lock(mu_);
    return jobs_.size();
  }

 private:
  void serve() {
    for (;;) {
      std::optional<Job> job;
      {
        MutexLock lock(mu_);
        ready_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      handler_(std::move(*job));
    }
  }

  const std::string name_;
  const std::size_t capacity_;
  Handler handler_;  // set before the threads start, then only read
  mutable Mutex mu_;
  std::condition_variable ready_;  // a job queued, or the queue closed
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Mutex threads_mu_;
  std::vector<std::thread> threads_ GUARDED_BY(threads_mu_);
};

}  // namespace zorvane::base
