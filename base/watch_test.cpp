/*
 * Checks that versions count changes, that waiters skip to the latest value, and that closing ends
 * every wait, first on one thread and then with a setter racing a waiter.
 */
#include "base/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace zorvane::base {
namespace {

using std::chrono::milliseconds;

TEST(Watch, VersionGrowsWithEveryChange) {
  Watch<std::string> w("a");
  EXPECT_EQ(w.version(), 0u);
  EXPECT_FALSE(w.wait_changed_for(0, milliseconds(1)));
  w.set("b");
  w.update([](std::string& v) { v += "c"; });
  const auto snap = w.snapshot();
  EXPECT_EQ(snap.value, "bc");
  EXPECT_EQ(snap.version, 2u);
  // A waiter that saw version 0 gets the latest value at once, not each change.
  const auto changed = w.wait_changed(0);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value, "bc");
  EXPECT_EQ(changed->version, 2u);
  EXPECT_FALSE(w.wait_changed_for(2, milliseconds(1)));
}

TEST(Watch, WaitersSeeChangesAndTheClose) {
  Watch<int> w(0);
  std::thread setter([&] {
    for (int i = 1; i <= 50; ++i) w.set(i);
    w.close();
  });
  std::uint64_t seen = 0;
  int last = 0;
  // The setter may make several changes, or even close, between two waits, so the loop checks only
  // the order of what it sees. A closed watch returns none even when an unseen version is there,
  // so `last` need not reach 50.
  while (auto snap = w.wait_changed(seen)) {
    EXPECT_GT(snap->version, seen);
    EXPECT_GE(snap->value, last);
    seen = snap->version;
    last = snap->value;
  }
  setter.join();
  EXPECT_TRUE(w.is_closed());
  EXPECT_EQ(w.get(), 50);
  EXPECT_FALSE(w.wait_changed(0));  // closed: never blocks again
}

}  // namespace
}  // namespace zorvane::base
