/*
 * Checks which posted jobs run, on which threads, and what closing does to the rest. Results are
 * collected in variables that outlive the queue or are read after join(), so the end of the worker
 * threads, not a delay, makes them complete. Where a job must be waiting at a given moment, the
 * tests post before start() or hold the worker with signals.
 */
#include "base/work_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/signal.hpp"

namespace zorvane::base {
namespace {

// A move-only job that says whether it ran.
struct Numbered {
  int n = 0;
  // Null once the job has been moved from, so a payload still there after a refused post shows
  // that the job was left alone.
  std::unique_ptr<int> payload = std::make_unique<int>(0);
};

using Queue = WorkQueue<Numbered>;

// Jobs are queued before the thread starts, so what each case sees does not depend on timing.
TEST(WorkQueue, WhatBecomesOfQueuedJobs) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int posted;
    std::optional<Queue::Leftover> close_before_start;  // none: the destructor closes
    int accepted;
    std::vector<int> ran;
  };
  const Case cases[] = {
      {"the destructor runs what is queued, in order", 0, 3, std::nullopt, 3, {0, 1, 2}},
      {"closing with Run runs what is queued, in order", 0, 3, Queue::Leftover::Run, 3, {0, 1, 2}},
      {"closing with Drop runs nothing", 0, 3, Queue::Leftover::Drop, 3, {}},
      {"a full queue refuses", 2, 3, Queue::Leftover::Run, 2, {0, 1}},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<int> ran;
    int accepted = 0;
    {
      // The inner scope makes the destructor close the queue and join its threads before the
      // results are compared below.
      Queue queue("zorvane-test-queue", c.capacity);
      for (int i = 0; i < c.posted; ++i) {
        Numbered job{i};
        // std::move is only a cast here; post() moves from the job only when it accepts it, so
        // looking at `job` after a refusal is well defined.
        if (queue.post(std::move(job))) {
          ++accepted;
        } else {
          EXPECT_TRUE(job.payload) << c.name << ": a refused job is left with the caller";
        }
      }
      if (c.close_before_start) {
        queue.close(*c.close_before_start);
        Numbered late{99};
        EXPECT_FALSE(queue.post(std::move(late))) << c.name;
        EXPECT_TRUE(late.payload) << c.name;
      }
      // Starting after close() still works: the thread runs what is queued, finds the queue closed
      // and empty, and ends. After Drop it ends at once.
      ASSERT_TRUE(queue.start([&](Numbered job) {
        std::lock_guard lock(mu);
        ran.push_back(job.n);
      }));
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
    EXPECT_EQ(ran, c.ran) << c.name;
  }
}

TEST(WorkQueue, JobsRunOnThreadsOfTheQueuesName) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    std::mutex mu;
    std::set<std::string> names;
    std::atomic<int> ran{0};
    {
      WorkQueue<std::function<void()>> queue("zorvane-file-check");
      ASSERT_TRUE(queue.start(threads));
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(queue.post([&] {
          std::lock_guard lock(mu);
          names.insert(current_thread_name());
          ++ran;
        }));
      }
    }
    EXPECT_EQ(ran.load(), 20) << threads;
    // The set shows that no job ran under another name; it does not show that all four threads
    // took one.
    EXPECT_EQ(names, std::set<std::string>{"zorvane-file-check"}) << threads;
  }
}

// A job may end its own queue: nothing after it runs, and the queue refuses from then on.
TEST(WorkQueue, AJobThatClosesItsQueueWithDropIsTheLastToRun) {
  // Needs no mutex: the single worker writes it, and the test reads it only after join().
  std::vector<int> ran;
  Signal blocked;
  Signal release;
  Queue queue("zorvane-test-queue");
  ASSERT_TRUE(queue.start([&](Numbered job) {
    ran.push_back(job.n);
    if (job.n == 0) {
      blocked.notify();
      // Holds job 0 until job 1 is queued, so that the Drop below has a waiting job to destroy.
      // Without the two signals job 1 might be posted after the close and be refused.
      release.wait();
      queue.close(Queue::Leftover::Drop);
    }
  }));
  ASSERT_TRUE(queue.post(Numbered{0}));
  blocked.wait();
  ASSERT_TRUE(queue.post(Numbered{1}));
  release.notify();
  // Returns because the close made inside job 0 lets the worker's loop end.
  queue.join();
  EXPECT_EQ(ran, std::vector<int>{0});
  EXPECT_FALSE(queue.post(Numbered{2}));
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace zorvane::base
