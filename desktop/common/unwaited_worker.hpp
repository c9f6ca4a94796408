// A serial worker owned by one object of the application, for jobs that must not hold up their
// owner's end: a store write, a wait for a page. It starts on the first job. Its end refuses later
// jobs, lets those queued run, and joins the thread on a thread of its own, so the owner never
// waits for a running job and its last holder may be one of the jobs. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/thread.hpp"
#include "base/work_queue.hpp"

namespace zorvane::desktop {

template <class Job>
class UnwaitedWorker {
 public:
  using Queue = base::WorkQueue<Job>;

  // The thread is named `name`; `what` names the worker in the log when its thread cannot start.
  UnwaitedWorker(std::string name, std::string what, typename Queue::Handler handler)
      : name_(std::move(name)), what_(std::move(what)), handler_(std::move(handler)) {}
  UnwaitedWorker(const UnwaitedWorker&) = delete;
  UnwaitedWorker& operator=(const UnwaitedWorker&) = delete;

  ~UnwaitedWorker() {
    std::unique_ptr<Queue> queue;
    {
      base::MutexLock g(mutex_);
      queue = std::move(queue_);
    }
    if (!queue) return;
    queue->close(Queue::Leftover::Run);
    try {
      base::end_on_own_thread(std::move(queue), &queue);
    } catch (const std::system_error&) {
      (void)queue.release();  // no thread to join it on: it ends with the process
    }
  }

  // Queues `job`, starting the worker on first use. False when its thread could not start (the
  // job is then dropped unrun).
  [[nodiscard]] bool post(Job job) {
    base::MutexLock g(mutex_);
    if (!queue_) {
      queue_ = std::make_unique<Queue>(name_);
      if (auto started = queue_->start(handler_); !started) {
        base::log_error(what_ + " could not start: " + started.error().reason);
      }
    }
    return queue_->post(std::move(job));
  }

 private:
  const std::string name_;
  const std::string what_;
  const typename Queue::Handler handler_;
  base::Mutex mutex_;
  std::unique_ptr<Queue> queue_ GUARDED_BY(mutex_);
};

}  // namespace zorvane::desktop
