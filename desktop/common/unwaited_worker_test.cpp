#include "desktop/common/unwaited_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace zorvane::desktop {
namespace {

using Worker = UnwaitedWorker<std::function<void()>>;

std::unique_ptr<Worker> make_worker() {
  return std::make_unique<Worker>("zorvane-test-worker", "test worker", [](std::function<void()> job) { job(); });
}

constexpr auto kBound = std::chrono::seconds(30);

TEST(UnwaitedWorker, RunsJobsOneAtATimeInOrder) {
  auto worker = make_worker();
  std::vector<int> seen;  // touched by the worker only until `done`
  std::promise<void> done;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(worker->post([&seen, i] { seen.push_back(i); }));
  ASSERT_TRUE(worker->post([&done] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

// The owner's end returns while a job is still running, and the jobs queued behind it still run.
TEST(UnwaitedWorker, EndingDoesNotWaitForTheRunningJob) {
  auto worker = make_worker();
  std::promise<void> release;
  std::promise<void> started;
  std::promise<void> second_ran;
  std::atomic<bool> first_finished{false};
  ASSERT_TRUE(worker->post([&, gate = release.get_future().share()] {
    started.set_value();
    gate.wait();
    first_finished = true;
  }));
  ASSERT_TRUE(worker->post([&second_ran] { second_ran.set_value(); }));
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  worker.reset();
  EXPECT_FALSE(first_finished.load());
  release.set_value();
  ASSERT_EQ(second_ran.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(first_finished.load());
}

// The last holder of the worker's owner may be one of its jobs: the owner then ends on the worker.
TEST(UnwaitedWorker, AnOwnerReleasedByItsOwnJobEnds) {
  struct Owner {
    std::promise<void> ended;
    std::unique_ptr<Worker> worker = make_worker();
    ~Owner() {
      worker.reset();
      ended.set_value();
    }
  };
  auto owner = std::make_shared<Owner>();
  auto ended = owner->ended.get_future();
  std::promise<void> go;
  auto gate = go.get_future().share();
  ASSERT_TRUE(owner->worker->post([held = owner, gate]() mutable {
    gate.wait();
    held.reset();
  }));
  owner.reset();
  go.set_value();
  ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready);
}

}  // namespace
}  // namespace zorvane::desktop
