/*
 * Tests the delayed-delete queue on a manual clock, so delays pass only when a test advances it.
 * The fixture's action appends each deleted id to a list, from the timer thread or from a
 * committing one, hence the list's mutex. Tests schedule ids, advance the clock or commit, then
 * compare the list with the expected order. The timer reacts on its own thread, so the effect of
 * an advance is polled with eventually; commit_all and close return only after the deletions have
 * finished, so their results are read directly.
 */
#include "desktop/state/pending_delete.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ProcessLog;

// A queue on a manual clock whose action records the ids it deleted.
class PendingDeletesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ProcessLog::dir();  // opens the process log before anything is logged
    clock_ = std::make_shared<shell::ManualWaitClock>();
    auto q = spawn_pending_deletes_timer(
        [this](const std::string& id) -> tl::expected<void, std::string> {
          // Runs before the mutex is taken: a hook that blocks holds up neither deleted() nor a
          // deletion on another thread.
          if (action_hook_) action_hook_(id);
          std::lock_guard g(mutex_);
          deleted_.push_back(id);
          return {};
        },
        clock_);
    ASSERT_TRUE(q);
    queue_ = *q;
    // The timer is idle (waiting without a limit) before each test begins.
    ASSERT_TRUE(eventually([&] { return clock_->waiters() == 1; }));
  }
  void TearDown() override {
    // Joins the timer and commits what is left while the members the action uses still exist: they
    // are declared after queue_ and so are destroyed before it. The queue is null when SetUp
    // stopped early.
    if (queue_) queue_->close();
  }

  std::vector<std::string> deleted() {
    std::lock_guard g(mutex_);
    return deleted_;
  }

  std::shared_ptr<shell::ManualWaitClock> clock_;
  std::shared_ptr<PendingDeletes> queue_;
  // Read without the mutex by whichever thread deletes, so a test sets it before scheduling
  // anything.
  std::function<void(const std::string&)> action_hook_;
  std::mutex mutex_;
  std::vector<std::string> deleted_;
};

TEST_F(PendingDeletesTest, TheTimerDeletesAnItemWhenItsDelayHasPassed) {
  ASSERT_TRUE(queue_->schedule({"A", "B"}, 5000));
  clock_->advance(4999ms);
  ASSERT_TRUE(eventually([&] { return clock_->waiters() == 1; }));
  EXPECT_TRUE(deleted().empty());
  // 4999 + 1 reaches the due time of 5000 ms exactly, and take_due counts an entry with due equal
  // to now.
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return deleted().size() == 2; }));
  EXPECT_EQ(deleted(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(queue_->snapshot().empty());
}

TEST_F(PendingDeletesTest, CancellingWithinTheDelayDeletesNothing) {
  ASSERT_TRUE(queue_->schedule({"A"}, 5000));
  clock_->advance(2000ms);
  EXPECT_EQ(queue_->cancel({"A"}), 1u);
  EXPECT_EQ(queue_->cancel({"A", "never-queued"}), 0u);
  clock_->advance(10000ms);
  EXPECT_EQ(queue_->commit_all(), 0u);
  EXPECT_TRUE(deleted().empty());
}

TEST_F(PendingDeletesTest, SchedulingAgainMovesTheIdToTheEndWithTheNewDueTime) {
  ASSERT_TRUE(queue_->schedule({"A", "B"}, 1000));
  clock_->advance(500ms);
  // At 500 ms A moves from due time 1000 to 1500 while B keeps 1000, which gives the 500 ms gap
  // checked below.
  ASSERT_TRUE(queue_->schedule({"A"}, 1000));
  auto q = queue_->snapshot();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].item_id, "B");
  EXPECT_EQ(q[1].item_id, "A");
  EXPECT_EQ(q[1].due - q[0].due, std::chrono::milliseconds(500));
  clock_->advance(500ms);  // B is due, A is not
  ASSERT_TRUE(eventually([&] { return deleted().size() == 1; }));
  EXPECT_EQ(deleted(), std::vector<std::string>{"B"});
}

TEST_F(PendingDeletesTest, AnUnboundedDelaySaturatesInsteadOfDeletingAtOnce) {
  ASSERT_TRUE(queue_->schedule({"A"}, UINT64_MAX));
  // UINT64_MAX / 2 is the largest signed 64-bit value, so B's delay fits a signed count where A's
  // does not.
  ASSERT_TRUE(queue_->schedule({"B"}, UINT64_MAX / 2));
  clock_->advance(std::chrono::hours(24 * 365));
  ASSERT_TRUE(eventually([&] { return clock_->waiters() == 1; }));
  EXPECT_TRUE(deleted().empty());
  EXPECT_EQ(queue_->commit_all(), 2u);  // a commit still deletes them
  EXPECT_EQ(deleted(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(PendingDeletesTest, CommitWaitsForADeletionTheTimerHasInFlight) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> timer_deleting{false};
  action_hook_ = [&](const std::string& id) {
    if (id == "A") {
      timer_deleting = true;
      released.wait();
    }
  };
  ASSERT_TRUE(queue_->schedule({"A"}, 10));
  ASSERT_TRUE(queue_->schedule({"B"}, 60000));
  clock_->advance(10ms);
  ASSERT_TRUE(eventually([&] { return timer_deleting.load(); }));
  auto commit = std::async(std::launch::async, [&] { return queue_->commit_all(); });
  ASSERT_TRUE(eventually([&] { return deleted().size() == 1; }));  // B, by the commit
  // The commit has deleted B itself but still waits, because in_flight_ counts A, which the timer
  // took. This wait is in real time, not on the manual clock.
  EXPECT_EQ(commit.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  // Only B counts, since A was taken off the queue by the timer; A is recorded last because its
  // hook blocked before the push.
  EXPECT_EQ(commit.get(), 1u);
  EXPECT_EQ(deleted(), (std::vector<std::string>{"B", "A"}));
}

TEST_F(PendingDeletesTest, FailingAndThrowingActionsAreLoggedAndNeverBlockACommit) {
  const auto mark = ProcessLog::mark();
  auto q = spawn_pending_deletes_timer(
      [](const std::string& id) -> tl::expected<void, std::string> {
        if (id == "bad") return tl::unexpected(std::string("database is locked"));
        throw std::runtime_error("boom");
      },
      clock_);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->schedule({"bad", "worse"}, 60000));
  // An error and an exception both count as performed, and both lower in_flight_, or this call
  // would never return.
  EXPECT_EQ((*q)->commit_all(), 2u);
  EXPECT_TRUE(ProcessLog::contains(mark, "WARN pending delete of bad failed: database is locked"));
  EXPECT_TRUE(ProcessLog::contains(mark, "WARN pending delete of worse panicked (the item stays in history)"));
  (*q)->close();
}

TEST_F(PendingDeletesTest, CloseCommitsWhatIsQueuedAndRefusesLaterSchedules) {
  ASSERT_TRUE(queue_->schedule({"A", "B"}, 60000));
  queue_->close();
  EXPECT_EQ(deleted(), (std::vector<std::string>{"A", "B"}));
  // Even a delay of 0 is refused, as closed_ is tested before anything is queued.
  EXPECT_FALSE(queue_->schedule({"C"}, 0));
  EXPECT_EQ(queue_->commit_all(), 0u);
  EXPECT_EQ(deleted().size(), 2u);
}

}  // namespace
}  // namespace zorvane::desktop
