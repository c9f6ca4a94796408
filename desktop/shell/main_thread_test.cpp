/*
 * Checks the helpers that run a function on the main thread and wait for its result, against a
 * memory shell whose loop runs on a thread of its own. The fixture starts that loop, and most of
 * its tests close a gate task first, so that requests stay queued while a worker waits for them.
 * Time-outs pass only when a test advances the manual clock, which makes the border between
 * queued, started and timed-out requests exact. The plain tests at the end build their own shell,
 * for a loop that has ended and for a wait that could never finish.
 */
#include "desktop/shell/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A running memory shell on its own thread (the main thread) with a manual clock, and a gate
// task that keeps the main thread busy until the test opens it.
class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<shell::MemoryBackend>();
    // The probe has to be taken here, because the Builder owns the backend from the next step on.
    probe_ = backend->probe();
    clock_ = std::make_shared<shell::ManualWaitClock>();
    auto built = shell::Builder(std::move(backend), clock_).build(shell::AppContext{"test.main.thread", "T", "0", {}});
    ASSERT_TRUE(built);
    app_ = *built;
    loop_ = std::thread([app = app_] { app->run({}); });
    // Returns once setup is done, so the main thread's id is recorded and the loop takes tasks
    // before a test body starts.
    ASSERT_TRUE(probe_->wait_running());
  }
  void TearDown() override {
    // The gate opens first: a loop still blocked in the gate task would not see the exit, and the
    // join would hang.
    gate_.open();
    app_->exit(0);
    loop_.join();
  }

  // Until the worker waits on the clock (or has finished).
  void wait_for_waiter() { ASSERT_TRUE(eventually([&] { return clock_->waiters() > 0; })); }

  std::shared_ptr<shell::MemoryBackend::Probe> probe_;
  std::shared_ptr<shell::ManualWaitClock> clock_;
  shell::AppHandle app_;
  std::thread loop_;
  testing::MainThreadGate gate_;
};

TEST_F(MainThreadTest, AnIdleMainThreadAnswersAtOnce) {
  // Nobody advances the clock here, so the answer can only come from the loop itself.
  auto r = run_on_main_thread_confirmed(*app_, kMainThreadConfirmTimeout, [&] { return app_->is_main_thread(); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto v = run_on_main_thread_wait(*app_, [] {});
  EXPECT_TRUE(v);
}

TEST_F(MainThreadTest, ARequestStillQueuedAtTheTimeOutIsCancelledAndNeverRunsLater) {
  gate_.close(*app_);
  std::atomic<bool> ran{false};
  auto worker = std::async(std::launch::async, [&] {
    return run_on_main_thread_confirmed(*app_, kMainThreadConfirmTimeout, [&] { ran = true; return 1; });
  });
  wait_for_waiter();
  // 299 ms leaves the request pending and the next millisecond ends it, which pins the time-out at
  // 300 ms.
  clock_->advance(299ms);
  EXPECT_EQ(worker.wait_for(0s), std::future_status::timeout);
  clock_->advance(1ms);
  auto r = worker.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MainThreadError::cancelled());
  EXPECT_EQ(r.error().message(), "the main thread did not respond in time (cancelled)");

  gate_.open();
  // Tasks run in the order they were posted, so an answer to this empty one proves that the loop
  // has passed the cancelled request.
  ASSERT_TRUE(run_on_main_thread_wait(*app_, [] {}));  // everything queued before has been dealt with
  EXPECT_FALSE(ran.load());
}

TEST_F(MainThreadTest, ARequestStartedBeforeTheTimeOutIsWaitedForHoweverLong) {
  gate_.close(*app_);
  std::promise<void> finish;
  std::atomic<bool> started{false};
  auto worker = std::async(std::launch::async, [&] {
    // The future is moved into the request, which then blocks the main thread until the test sets
    // the promise. That holds the request in the started state for as long as the test needs.
    return run_on_main_thread_confirmed(*app_, kMainThreadConfirmTimeout, [&, f = finish.get_future()]() mutable {
      started = true;
      f.wait();
      return std::string("done");
    });
  });
  wait_for_waiter();
  // One millisecond short of the time-out, so the request is still valid when the gate lets it
  // start.
  clock_->advance(299ms);
  gate_.open();
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  clock_->advance(2000ms);  // far past the time-out while the request runs
  // This is 10 ms of real time, not of the manual clock: a worker that gave up wrongly gets a
  // moment to show it.
  EXPECT_EQ(worker.wait_for(10ms), std::future_status::timeout);
  finish.set_value();
  auto r = worker.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "done");
}

TEST_F(MainThreadTest, ATaskDroppedUnrunEndsTheWaitAtOnce) {
  gate_.close(*app_);
  auto confirmed = std::async(std::launch::async, [&] {
    return run_on_main_thread_confirmed(*app_, kMainThreadConfirmTimeout, [] { return 1; });
  });
  auto unbounded = std::async(std::launch::async, [&] { return run_on_main_thread_wait(*app_, [] { return 1; }); });
  // The gate task was taken off the queue when it began to run, so the count covers just the two
  // requests.
  ASSERT_TRUE(eventually([&] { return probe_->queued() == 2; }));
  EXPECT_EQ(probe_->discard_pending(), 2u);
  auto c = confirmed.get();  // no clock advance needed
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), MainThreadError::Kind::Cancelled);
  auto u = unbounded.get();
  ASSERT_FALSE(u);
  // The same loss is reported differently by the two helpers: the one with a time-out says
  // Cancelled, the one without says Unconfirmed.
  EXPECT_EQ(u.error().kind(), MainThreadError::Kind::Unconfirmed);
}

TEST_F(MainThreadTest, AStartedRequestThatEndsWithoutAResultIsUnconfirmed) {
  auto r = run_on_main_thread_confirmed(*app_, kMainThreadConfirmTimeout, []() -> int {
    // The request has started but leaves no value, and the wait ends without any advance of the
    // clock.
    throw std::runtime_error("fault");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the main thread started the request but did not confirm it in time");
}

TEST(MainThreadRequests, PostingAfterTheLoopHasEndedIsADispatchError) {
  auto backend = std::make_unique<shell::MemoryBackend>();
  auto built = shell::Builder(std::move(backend)).build(shell::AppContext{"test.main.ended", "T", "0", {}});
  ASSERT_TRUE(built);
  auto app = *built;
  // The exit code is set before the loop starts, so run finds it at once and returns. After the
  // join the backend refuses new tasks.
  app->exit(0);
  std::thread([app] { app->run({}); }).join();
  auto r = run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout, [] { return 1; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MainThreadError::Kind::Dispatch);
  EXPECT_EQ(r.error().message(), "could not reach the main thread: the event loop has ended");
  auto w = run_on_main_thread_wait(*app, [] {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), MainThreadError::Kind::Dispatch);
}

TEST(MainThreadRequestsDeathTest, WaitingOnTheMainThreadItselfStopsTheProcess) {
  // In this style the child process runs the test again from the start instead of continuing from
  // a fork, which suits code that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto backend = std::make_unique<shell::MemoryBackend>();
  auto built = shell::Builder(std::move(backend)).build(shell::AppContext{"test.main.death", "T", "0", {}});
  ASSERT_TRUE(built);
  auto app = *built;
  EXPECT_DEATH(
      {
        // The process is expected to stop inside the second call: neither result is ever seen.
        (void)app->run_on_main_thread([app] {
          (void)run_on_main_thread_confirmed(*app, kMainThreadConfirmTimeout, [] { return 1; });
        });
        app->run({});
      },
      "called on the main thread");
}

}  // namespace
}  // namespace zorvane::desktop
