#include "base/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

namespace zorvane::base {
namespace {

using std::chrono::milliseconds;

TEST(Signal, PermitIsKeptButNeverCountedTwice) {
  Signal s;
  EXPECT_FALSE(s.try_take());
  s.notify();
  s.notify();
  EXPECT_TRUE(s.wait_for(milliseconds(0)));
  EXPECT_FALSE(s.wait_for(milliseconds(1)));  // both notifies made one permit
  s.notify();
  s.wait();  // returns at once: the permit was kept
  EXPECT_FALSE(s.try_take());
  s.notify();
  EXPECT_TRUE(s.wait_until(std::chrono::steady_clock::now()));
}

TEST(Signal, WakesAWaitingThread) {
  Signal work;
  Signal done;
  std::atomic<int> rounds{0};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      work.wait();
      ++rounds;
      done.notify();
    }
  });
  for (int i = 0; i < 100; ++i) {
    work.notify();
    done.wait();
  }
  worker.join();
  EXPECT_EQ(rounds.load(), 100);
}

TEST(Signal, AStopEndsTheWaitAtOnceAndWinsOverAPermit) {
  struct Case {
    const char* name;
    bool permit;          // notified before the wait
    bool stop_before;     // stop requested before the wait
    bool stop_while;      // stop requested from another thread while it waits
    bool taken;           // what wait(stop) answers
    bool permit_after;    // the permit is still there afterwards
  };
  const Case cases[] = {
      {"a permit is taken", true, false, false, true, false},
      {"a stop already requested", false, true, false, false, false},
      {"a stop beside a permit leaves the permit", true, true, false, false, true},
      {"a stop from another thread wakes the waiter", false, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signal s;
    std::stop_source stop;
    if (c.permit) s.notify();
    if (c.stop_before) stop.request_stop();
    std::jthread stopper;
    if (c.stop_while) stopper = std::jthread([&] { stop.request_stop(); });
    EXPECT_EQ(s.wait(stop.get_token()), c.taken);
    stopper = {};
    EXPECT_EQ(s.try_take(), c.permit_after);
  }
}

TEST(SignalSet, NotifiesEveryHookedSignalUntilItsHookIsDropped) {
  auto a = std::make_shared<Signal>();
  auto b = std::make_shared<Signal>();
  SignalSet::Hook outlives;
  {
    SignalSet set;
    set.notify_all();  // nobody hooked
    auto ha = set.add(a);
    outlives = set.add(b);
    set.notify_all();
    EXPECT_TRUE(a->try_take());
    EXPECT_TRUE(b->try_take());
    ha.reset();
    set.notify_all();
    EXPECT_FALSE(a->try_take());
    EXPECT_TRUE(b->try_take());
  }
  outlives.reset();  // after the set has gone
  EXPECT_FALSE(b->try_take());
}

}  // namespace
}  // namespace zorvane::base
