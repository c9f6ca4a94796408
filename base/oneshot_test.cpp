/*
 * Checks that a one-shot channel delivers its value at most once and that dropping either half is
 * seen by the other, within one thread and across two.
 */
#include "base/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace zorvane::base {
namespace {

using std::chrono::milliseconds;

TEST(OneShot, ValueArrivesOnce) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_EQ(rx.try_take().error(), OneShotError::TimedOut);
  EXPECT_FALSE(tx.receiver_gone());
  EXPECT_TRUE(tx.send("answer"));
  // The first send let go of the shared state, so this one fails without touching the value
  // waiting there.
  EXPECT_FALSE(tx.send("again"));
  EXPECT_EQ(rx.wait_for(milliseconds(0)), "answer");
  // The sender is done and the value taken, so this returns without blocking.
  EXPECT_EQ(rx.wait().error(), OneShotError::Closed);
}

TEST(OneShot, DroppedSenderWakesTheReceiver) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread dropper([sender = std::move(tx)]() mutable { auto gone = std::move(sender); });
  EXPECT_EQ(rx.wait().error(), OneShotError::Closed);  // no time-out needed to find out
  dropper.join();
}

TEST(OneShot, DroppedReceiverRefusesTheValue) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

TEST(OneShot, AnswerFromAnotherThread) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread answerer([sender = std::move(tx)]() mutable { sender.send(42); });
  EXPECT_EQ(rx.wait(), 42);
  answerer.join();
}

}  // namespace
}  // namespace zorvane::base
