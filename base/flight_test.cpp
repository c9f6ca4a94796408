#include "base/async.hpp"
#include "base/flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/run_task_test_support.hpp"

namespace zorvane::base {
namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

using testing::run_async;

// Ends with `value` once `gate` is opened (cancelled); throws instead when `value` is empty.
Task<std::string> after(CancelToken gate, std::string value) {
  co_await wait_cancelled(std::move(gate));
  if (value.empty()) throw std::runtime_error("task failed");
  co_return value;
}

// A wait that gives up after a long while, so that a missed end fails the test instead of hanging.
Task<std::optional<std::optional<std::string>>> bounded(Task<std::optional<std::string>> wait) {
  auto r = co_await (std::move(wait) || sleep_for(std::chrono::seconds(20)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

TEST(Flight, EndsWithTheResultOrNone) {
  struct Case {
    const char* name;
    std::string value;  // empty: the task throws
    bool cancel;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"result", "seven", false, "seven"},
      {"cancelled", "seven", true, std::nullopt},
      {"threw", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async(
        [&c](asio::any_io_executor ex) -> Task<void> {
          CancelToken gate;
          CancelToken cancel;
          auto f = Flight<std::string>::start(ex, cancel, after(gate, c.value));
          co_await sleep_for(milliseconds(1));
          EXPECT_FALSE(f.ended());
          EXPECT_FALSE(f.take());
          if (c.cancel) {
            cancel.cancel();
          } else {
            gate.cancel();
          }
          auto got = co_await bounded(f.wait());
          CO_ASSERT(got);
          EXPECT_EQ(*got, c.want);
          EXPECT_TRUE(f.ended());
          // Taken once: later looks say it ended, with nothing left in it.
          auto again = f.take();
          CO_ASSERT(again);
          EXPECT_FALSE(*again);
        },
        3);
  }
}

TEST(Flight, AWaitLosingARaceLeavesItRunningForALaterWait) {
  run_async(
      [](asio::any_io_executor ex) -> Task<void> {
        CancelToken gate;
        auto f = Flight<std::string>::start(ex, CancelToken(), after(gate, "late"));
        auto lost = co_await (f.wait() || sleep_for(milliseconds(5)));
        EXPECT_EQ(lost.index(), 1u);
        EXPECT_FALSE(f.ended());
        gate.cancel();
        auto got = co_await bounded(f.wait());
        CO_ASSERT(got && *got);
        EXPECT_EQ(**got, "late");
      },
      3);
}

TEST(Flight, SharedSignalTellsEachEndToItsOwnWait) {
  // Two flights on one signal end in either order; each wait returns only for its own flight.
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "first ends first" : "second ends first");
    run_async(
        [first_ends_first](asio::any_io_executor ex) -> Task<void> {
          auto signal = std::make_shared<Signal>();
          CancelToken gate_a;
          CancelToken gate_b;
          auto a = Flight<std::string>::start(ex, CancelToken(), after(gate_a, "a"), signal);
          auto b = Flight<std::string>::start(ex, CancelToken(), after(gate_b, "b"), signal);
          (first_ends_first ? gate_a : gate_b).cancel();
          Flight<std::string>& earlier = first_ends_first ? a : b;
          Flight<std::string>& later = first_ends_first ? b : a;
          for (int i = 0; i < 2000 && !earlier.ended(); ++i) co_await sleep_for(milliseconds(5));
          CO_ASSERT(earlier.ended());
          EXPECT_FALSE(later.ended());
          // The wait for the one still running sees the other's end (the permit it left) and
          // goes on waiting.
          int looks = 0;
          auto count = [&looks] { ++looks; };
          auto early = co_await (later.wait(count) || sleep_for(milliseconds(5)));
          EXPECT_EQ(early.index(), 1u);
          EXPECT_GE(looks, 2);
          (first_ends_first ? gate_b : gate_a).cancel();
          auto got_a = co_await bounded(a.wait());
          auto got_b = co_await bounded(b.wait());
          CO_ASSERT(got_a && *got_a && got_b && *got_b);
          EXPECT_EQ(**got_a, "a");
          EXPECT_EQ(**got_b, "b");
        },
        3);
  }
}

TEST(Flight, NoEndIsMissedWhenAnotherWaiterTakesTheSharedPermit) {
  // One thread, so the order is fixed: the wait for `b` is woken first by the end of `a`, takes
  // the signal's permit and sleeps again; the wait for `a` must still see that `a` has ended.
  run_async(
      [](asio::any_io_executor ex) -> Task<void> {
        auto signal = std::make_shared<Signal>();
        CancelToken gate_a;
        CancelToken gate_b;
        auto a = Flight<std::string>::start(ex, CancelToken(), after(gate_a, "a"), signal);
        auto b = Flight<std::string>::start(ex, CancelToken(), after(gate_b, "b"), signal);
        std::optional<std::optional<std::optional<std::string>>> got_b;
        std::optional<std::optional<std::optional<std::string>>> got_a;
        auto wait_b = [&]() -> Task<void> { got_b = co_await bounded(b.wait()); };
        auto wait_a = [&]() -> Task<void> { got_a = co_await bounded(a.wait()); };
        base::spawn(ex, wait_b(), asio::detached);
        co_await sleep_for(milliseconds(1));
        base::spawn(ex, wait_a(), asio::detached);
        co_await sleep_for(milliseconds(1));
        gate_a.cancel();
        for (int i = 0; i < 200 && !got_a; ++i) co_await sleep_for(milliseconds(5));
        CO_ASSERT(got_a && *got_a && **got_a);
        EXPECT_EQ(***got_a, "a");
        EXPECT_FALSE(got_b);
        gate_b.cancel();
        for (int i = 0; i < 200 && !got_b; ++i) co_await sleep_for(milliseconds(5));
        CO_ASSERT(got_b && *got_b && **got_b);
        EXPECT_EQ(***got_b, "b");
      },
      1);
}

// A waiter that loses a race fires the flight's token and lets the race end only once the flight
// has ended: nothing the flight does is still going on when the waiter's owner goes on.
TEST(Flight, AWaiterCancelledWaitsToTheEnd) {
  run_async(
      [](asio::any_io_executor ex) -> Task<void> {
        CancelToken stop;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // Ends only when dropped, and takes a moment over its end (a request cut where it stands).
        auto slow_end = [](std::shared_ptr<std::atomic<bool>> done) -> Task<std::string> {
          struct Mark {
            std::shared_ptr<std::atomic<bool>> done;
            ~Mark() { done->store(true); }
          } mark{done};
          co_await sleep_for(std::chrono::hours(1));
          co_return std::string("never");
        };
        auto flight = Flight<std::string>::start(ex, stop, slow_end(ended));
        auto waiter = wait_to_the_end(flight, stop);
        auto r = co_await (std::move(waiter) || sleep_for(milliseconds(20)));
        CO_ASSERT(r.index() == 1);
        CO_ASSERT(stop.is_cancelled());
        CO_ASSERT(ended->load());
        CO_ASSERT(flight.ended());
      },
      2);
}

}  // namespace
}  // namespace zorvane::base
