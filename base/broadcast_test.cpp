#include "base/broadcast.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::base {
namespace {

using Kind = BroadcastRecvError::Kind;
using std::chrono::milliseconds;

TEST(Broadcast, EveryReceiverGetsEveryMessageSentAfterItSubscribed) {
  Broadcast<std::string> b(8);
  EXPECT_EQ(b.send("nobody listens"), 0u);
  auto r1 = b.subscribe();
  EXPECT_EQ(b.send("one"), 1u);
  auto r2 = b.subscribe();
  EXPECT_EQ(b.send("two"), 2u);
  EXPECT_EQ(r1.recv(), "one");
  EXPECT_EQ(r1.recv(), "two");
  EXPECT_EQ(r2.recv(), "two");
  EXPECT_EQ(r1.try_recv().error().kind, Kind::TimedOut);
  EXPECT_EQ(r2.recv_for(milliseconds(1)).error().kind, Kind::TimedOut);
  { auto gone = std::move(r2); }
  EXPECT_EQ(b.receiver_count(), 1u);
}

TEST(Broadcast, SlowReceiverIsToldWhatItMissed) {
  Broadcast<int> b(3);
  auto r = b.subscribe();
  for (int i = 0; i < 10; ++i) b.send(i);
  EXPECT_EQ(r.recv().error(), (BroadcastRecvError{Kind::Lagged, 7}));
  EXPECT_EQ(r.recv(), 7);
  EXPECT_EQ(r.recv(), 8);
  EXPECT_EQ(r.recv(), 9);
}

TEST(Broadcast, CloseLetsReceiversDrainThenEnds) {
  std::vector<Broadcast<int>::Receiver> receivers;
  {
    Broadcast<int> b(4);
    receivers.push_back(b.subscribe());
    b.send(1);
    b.close();
    EXPECT_EQ(b.send(2), 0u);
  }  // the channel is gone; its receivers still work
  auto& r = receivers.front();
  EXPECT_EQ(r.recv(), 1);
  EXPECT_EQ(r.recv().error().kind, Kind::Closed);
}

TEST(Broadcast, WakesListenersOnOtherThreads) {
  Broadcast<int> b(64);
  std::vector<std::thread> threads;
  std::vector<int> sums(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t, r = b.subscribe()]() mutable {
      while (auto v = r.recv()) sums[static_cast<std::size_t>(t)] += *v;
    });
  }
  for (int i = 1; i <= 50; ++i) b.send(i);
  b.close();
  for (auto& th : threads) th.join();
  for (int s : sums) EXPECT_EQ(s, 1275);
}

// The receiver that outlives its broadcast holds the last reference to the shared state; letting
// it go must not free the mutex it still holds (valgrind and ThreadSanitizer see the unlock of
// freed memory; the address sanitizer does not).
TEST(Broadcast, AReceiverThatOutlivesItsBroadcastEndsCleanly) {
  std::optional<Broadcast<int>> b(std::in_place, 4);
  auto r = b->subscribe();
  b->send(7);
  b.reset();
  auto got = r.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  auto closed = r.try_recv();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, BroadcastRecvError::Kind::Closed);
  { auto gone = std::move(r); }
}

}  // namespace
}  // namespace zorvane::base
