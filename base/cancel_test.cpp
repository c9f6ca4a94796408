/*
 * Checks that copies of a token share one cancellation, that repeating it is harmless, and that it
 * ends a long sleep on another thread.
 */
#include "base/cancel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zorvane::base {
namespace {

using std::chrono::milliseconds;

TEST(CancelToken, CopiesShareTheCancellation) {
  CancelToken token;
  const CancelToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  EXPECT_FALSE(copy.wait_for(milliseconds(1)));
  token.cancel();
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(copy.wait_for(std::chrono::hours(1)));  // returns at once
  EXPECT_TRUE(copy.wait_until(std::chrono::steady_clock::now()));
  copy.wait();
  EXPECT_FALSE(CancelToken().is_cancelled());  // a new token has its own state
}

TEST(CancelToken, WakesASleepingWorker) {
  CancelToken stop;
  bool woke_by_cancel = false;
  std::thread worker([&, stop] {
    while (!stop.wait_for(std::chrono::hours(1))) {
    }
    woke_by_cancel = stop.is_cancelled();
  });
  // This may run before the worker first waits; the wait tests the flag under the mutex, so the
  // cancellation is still seen.
  stop.cancel();
  worker.join();
  EXPECT_TRUE(woke_by_cancel);
}

}  // namespace
}  // namespace zorvane::base
