#include "base/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zorvane::util {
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

}  // namespace
}  // namespace zorvane::util
