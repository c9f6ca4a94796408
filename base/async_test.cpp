#include "base/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/broadcast.hpp"
#include "base/run_task_test_support.hpp"

namespace zorvane::base {
namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

using testing::run_async;

TEST(AsyncCancel, WaitEndsOnCancelFromAnotherThreadAndChildrenFollow) {
  run_async([]() -> Task<void> {
    CancelToken parent;
    CancelToken child = parent.child();
    CancelToken grandchild = child.child();
    std::thread t([parent] {
      std::this_thread::sleep_for(milliseconds(5));
      parent.cancel();
    });
    co_await wait_cancelled(grandchild);
    EXPECT_TRUE(child.is_cancelled());
    t.join();
    // Already cancelled: at once.
    co_await wait_cancelled(parent);
  });
  // A child cancelled alone leaves its parent running.
  CancelToken parent;
  CancelToken child = parent.child();
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  int calls = 0;
  auto reg = parent.on_cancel([&] { ++calls; });
  reg.reset();
  parent.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(AsyncCancel, UntilCancelledAbandonsTheTask) {
  run_async([]() -> Task<void> {
    CancelToken token;
    token.cancel();
    auto r = co_await until_cancelled(token, []() -> Task<int> {
      co_await sleep_for(std::chrono::hours(1));
      co_return 1;
    }());
    EXPECT_FALSE(r);
    CancelToken live;
    auto r2 = co_await until_cancelled(live, []() -> Task<int> { co_return 7; }());
    CO_ASSERT(r2);
    EXPECT_EQ(*r2, 7);
  });
}

TEST(AsyncNotify, KeepsOnePermit) {
  run_async([]() -> Task<void> {
    AsyncNotify n(co_await asio::this_coro::executor);
    n.notify();
    n.notify();
    co_await n.wait();  // the kept permit
    EXPECT_FALSE(n.try_take());
    // No permit: the wait loses against a short timer.
    auto r = co_await (n.wait() || sleep_for(milliseconds(5)));
    EXPECT_EQ(r.index(), 1u);
    std::thread t([&] { n.notify(); });
    co_await n.wait();
    t.join();
  });
}

// One thread sleeping on one Signal that a broadcast and a channel both notify, as a reader of
// several sources does: it reads everything each source sends, in each source's order, without a
// timer, sleeps while neither has anything, ends when the broadcast closes, and at once on a stop.
TEST(SignalFedBySeveralSources, OneThreadReadsABroadcastAndAChannelInTheirOrder) {
  struct Case {
    const char* name;
    int broadcast;        // values sent on the broadcast, 0, 1, 2...
    int channel;          // values sent on the channel
    bool from_threads;    // each sent from a thread of its own, racing the reader
    bool close_broadcast; // closed after everything was sent: the reader reads it all and ends
  };
  const Case cases[] = {
      {"the broadcast alone", 50, 0, false, false},
      {"the channel alone", 0, 50, false, false},
      {"both, taking turns", 50, 50, false, false},
      {"both at once from their own threads", 2000, 2000, true, false},
      {"the broadcast closes after its last value", 20, 20, false, true},
      {"nothing: only the stop ends it", 0, 0, false, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Broadcast<int> broadcast(static_cast<std::size_t>(c.broadcast) + 1);  // room for all: no lag here
    UnboundedChannel<int> channel(io.get_executor());
    auto ready = std::make_shared<Signal>();
    auto events = broadcast.subscribe();
    auto hooks = std::make_pair(events.notify_on_send(ready), channel.notify_on_send(ready));
    std::mutex mu;
    std::condition_variable read_more;
    std::vector<int> from_broadcast;
    std::vector<int> from_channel;
    bool closed = false;
    std::jthread reader([&](std::stop_token stop) {
      while (ready->wait(stop)) {
        for (bool more = true; more;) {
          more = false;
          auto got = events.try_recv();
          std::lock_guard lock(mu);
          if (got) {
            from_broadcast.push_back(*got);
            more = true;
          } else if (got.error().kind == BroadcastRecvError::Kind::Closed) {
            while (auto v = channel.try_recv()) from_channel.push_back(*v);
            closed = true;
            read_more.notify_all();
            return;
          }
          while (auto v = channel.try_recv()) from_channel.push_back(*v);
          read_more.notify_all();
        }
      }
    });
    auto send_broadcast = [&] {
      for (int i = 0; i < c.broadcast; ++i) broadcast.send(i);
      if (c.close_broadcast) broadcast.close();
    };
    auto send_channel = [&] {
      for (int i = 0; i < c.channel; ++i) channel.send(i);
    };
    if (c.from_threads) {
      std::jthread a(send_channel);
      std::jthread b(send_broadcast);
    } else {
      for (int i = 0; i < std::max(c.broadcast, c.channel); ++i) {
        if (i < c.broadcast) broadcast.send(i);
        if (i < c.channel) channel.send(i);
      }
      if (c.close_broadcast) broadcast.close();
    }
    {
      std::unique_lock lock(mu);
      read_more.wait(lock, [&] {
        return from_broadcast.size() == static_cast<std::size_t>(c.broadcast) &&
               from_channel.size() == static_cast<std::size_t>(c.channel) && closed == c.close_broadcast;
      });
    }
    reader.request_stop();
    reader.join();
    std::vector<int> want_broadcast(static_cast<std::size_t>(c.broadcast));
    std::vector<int> want_channel(static_cast<std::size_t>(c.channel));
    for (int i = 0; i < c.broadcast; ++i) want_broadcast[static_cast<std::size_t>(i)] = i;
    for (int i = 0; i < c.channel; ++i) want_channel[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(from_broadcast, want_broadcast);
    EXPECT_EQ(from_channel, want_channel);
    // Nothing was left for it: every send it had not read yet had notified the signal.
    EXPECT_EQ(events.try_recv().error().kind,
              c.close_broadcast ? BroadcastRecvError::Kind::Closed : BroadcastRecvError::Kind::TimedOut);
    EXPECT_EQ(channel.try_recv(), std::nullopt);
  }
}

TEST(AsyncChannel, CapacityOneMakesTheSenderWaitAndCloseDrains) {
  run_async([]() -> Task<void> {
    AsyncChannel<std::string> ch(co_await asio::this_coro::executor);
    EXPECT_TRUE(co_await ch.send("a"));
    EXPECT_FALSE(ch.try_send("b"));  // full
    auto r = co_await (ch.send("b") || sleep_for(milliseconds(5)));
    EXPECT_EQ(r.index(), 1u);  // still full: the send waited and was cancelled
    EXPECT_EQ(co_await ch.recv(), "a");
    EXPECT_TRUE(ch.try_send("c"));
    ch.close();
    EXPECT_FALSE(co_await ch.send("d"));
    EXPECT_EQ(co_await ch.recv(), "c");
    EXPECT_EQ(co_await ch.recv(), std::nullopt);
  });
}

TEST(UnboundedChannel, KeepsOrderAcrossManySendersAndDrainsAfterClose) {
  run_async([]() -> Task<void> {
    UnboundedChannel<int> ch(co_await asio::this_coro::executor);
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&ch, s] {
        for (int i = 0; i < 250; ++i) ch.send(s * 1000 + i);
      });
    }
    std::vector<int> last(4, -1);
    for (int n = 0; n < 1000; ++n) {
      auto v = co_await ch.recv();
      EXPECT_TRUE(v);
      if (!v) break;
      EXPECT_GT(*v % 1000, last[*v / 1000]);  // each sender's values in its order
      last[*v / 1000] = *v % 1000;
    }
    for (auto& t : senders) t.join();
    ch.send(5);
    ch.close();
    EXPECT_FALSE(ch.send(6));
    EXPECT_EQ(co_await ch.recv(), 5);
    EXPECT_EQ(co_await ch.recv(), std::nullopt);
  });
}

TEST(AsyncSemaphore, FirstComeFirstServedAndCancelledWaitersPassThePermitOn) {
  run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    CO_ASSERT(held);
    EXPECT_FALSE(sem.try_acquire());
    std::vector<int> order;
    std::mutex mu;
    std::atomic<int> done{0};
    AsyncNotify finished(ex);
    for (int i = 0; i < 3; ++i) {
      base::spawn(ex, [&, i]() -> Task<void> {
        auto p = co_await sem.acquire();
        {
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        if (++done == 3) finished.notify();
      }, asio::detached);
      co_await sleep_for(milliseconds(2));  // queue them in order
    }
    // A waiter that gives up does not take a permit with it.
    auto r = co_await (sem.acquire() || sleep_for(milliseconds(2)));
    EXPECT_EQ(r.index(), 1u);
    // No new comer overtakes the queue.
    EXPECT_FALSE(sem.try_acquire());
    held.reset();
    co_await finished.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sem.available(), 1u);
  }, 1);  // one thread, so that the waiters queue in the order they were started
}

TEST(AsyncMutex, SerialisesCoroutinesOnManyThreads) {
  run_async([](asio::any_io_executor io) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mu;
    int inside = 0, max_inside = 0, total = 0;
    AsyncNotify finished(ex);
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
      // Each on a strand of its own (not this one's), so that they run on the io_context's threads at once.
      base::spawn(io, [&]() -> Task<void> {
        auto g = co_await mu.lock();
        max_inside = std::max(max_inside, ++inside);
        co_await sleep_for(std::chrono::microseconds(100));
        ++total;
        --inside;
        g.reset();
        if (++done == 20) finished.notify();
      }, asio::detached);
    }
    co_await finished.wait();
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(total, 20);
  }, 4);
}

TEST(AsyncWatch, WakesOnChangeAndEndsOnClose) {
  run_async([]() -> Task<void> {
    Watch<int> w(1);
    // Already changed since version 0 was seen: at once.
    w.set(2);
    auto snap = co_await wait_changed(w, 0);
    EXPECT_TRUE(snap && snap->value == 2);
    std::thread t([&] {
      std::this_thread::sleep_for(milliseconds(3));
      w.set(3);
    });
    snap = co_await wait_changed(w, 1);
    EXPECT_TRUE(snap && snap->value == 3 && snap->version == 2);
    t.join();
    auto r = co_await (wait_changed(w, 2) || sleep_for(milliseconds(2)));
    EXPECT_EQ(r.index(), 1u);
    w.close();
    EXPECT_EQ(co_await wait_changed(w, 2), std::nullopt);
  });
}

TEST(BlockingPool, RunsOffTheIoThreadAndFailsAfterShutdown) {
  BlockingPool pool(2);
  run_async([&]() -> Task<void> {
    const auto io_thread = std::this_thread::get_id();
    auto r = co_await pool.run([&] { return std::this_thread::get_id() != io_thread; });
    EXPECT_TRUE(r && *r);
    auto v = co_await pool.run([] {});
    EXPECT_TRUE(v);
    // Work queued behind a blocked function is dropped by shutdown with the fixed error.
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> started{0};
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::optional<tl::expected<int, BlockingError>>> results(4);
    AsyncNotify finished(ex);
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
      base::spawn(ex, [&, i]() -> Task<void> {
        results[i] = co_await pool.run([&, i] {
          ++started;
          gate.wait();
          return i;
        });
        if (++done == 4) finished.notify();
      }, asio::detached);
    }
    while (started < 2) co_await sleep_for(milliseconds(1));
    std::thread stopper([&] { pool.shutdown(); });
    // The gate opens only once shutdown has taken the pool (a post is refused from then on), so
    // the two queued functions never get a free thread, however late the stopper runs.
    while (pool.post([] {})) co_await sleep_for(milliseconds(1));
    release.set_value();
    stopper.join();
    co_await finished.wait();
    int ran = 0, cancelled = 0;
    for (auto& r2 : results) {
      CO_ASSERT(r2);
      if (*r2) ++ran;
      else if (r2->error() == BlockingError::Cancelled) ++cancelled;
    }
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(cancelled, 2);
    auto after = co_await pool.run([] { return 1; });
    CO_ASSERT(!(after));
    EXPECT_EQ(blocking_error_message(after.error()), "blocking task cancelled (runtime shut down)");
  });
}

TEST(Runtime, RunsTasksAndShutsDown) {
  Runtime rt(2, 1);
  std::promise<int> result;
  base::spawn(rt.executor(), [&]() -> Task<void> {
    auto r = co_await rt.blocking().run([] { return 41; });
    result.set_value(r ? *r + 1 : -1);
  }, asio::detached);
  EXPECT_EQ(result.get_future().get(), 42);
  rt.shutdown();
  rt.shutdown();
}

}  // namespace
}  // namespace zorvane::base

namespace zorvane::base {
namespace {

// A task whose resumption is still queued behind a busy io thread when the run-time shuts down:
// the draining shutdown runs it to its end instead of destroying it with the io_context.
TEST(RuntimeShutdown, DrainingLetsAQueuedTaskEndNormally) {
  for (const bool draining : {false, true}) {
    auto rt = std::make_unique<Runtime>(1, 1);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> busy;
    asio::post(rt->executor(), [&busy] {
      busy.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    busy.get_future().wait();
    auto task = [ended]() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ended->store(true);
    };
    base::spawn(rt->executor(), task(), asio::detached);
    if (draining) {
      rt->shutdown_draining(std::chrono::milliseconds(500));
    } else {
      rt->shutdown();
    }
    EXPECT_EQ(ended->load(), draining) << (draining ? "draining" : "plain");
    rt.reset();
  }
}

}  // namespace
}  // namespace zorvane::base

namespace zorvane::base {
namespace {

// A task of one run-time waits for a function on another run-time's pool, and its own run-time
// ends first: the function's end then finds nobody to answer and touches nothing of the run-time
// that has gone (the address sanitizer of the test build sees it otherwise).
struct HeldWork {
  std::shared_future<void> gate;
  std::shared_ptr<std::atomic<int>> ran;
  std::promise<void>* started = nullptr;
  int operator()() const {
    if (started != nullptr) started->set_value();
    gate.wait();
    return ++*ran;
  }
};

// `asking` is told just before the function is handed to the pool, in the same stretch of the
// caller's thread: once told, a shut-down of the caller's run-time comes after the hand-over.
Task<void> wait_on_the_other_pool(Runtime& pools, HeldWork work, std::promise<void>* asking) {
  asking->set_value();
  (void)co_await pools.blocking().run(std::move(work));
  ADD_FAILURE() << "the caller's run-time ended before the answer";
}

// A function whose caller's run-time ends while it runs holds that end up until it has ended: it
// may read the caller's frame, which goes with the run-time (as a sign-in's commit job reads the
// plan in its caller's frame). A function still queued then never runs, and the end does not wait
// for it.
TEST(BlockingPool, ACallersRunTimeEndsOnlyAfterTheFunctionItStartedOnAnotherPool) {
  Runtime pools(1, 1);
  for (const bool queued : {false, true}) {
    auto callers = std::make_unique<Runtime>(1, 1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::promise<void> started;
    auto ran = std::make_shared<std::atomic<int>>(0);
    // With `queued`, the caller's function waits behind another that holds the pool's one thread.
    if (queued) {
      (void)pools.blocking().post([gate, &started] {
        started.set_value();
        gate.wait();
      });
    }
    std::promise<void> asking;
    base::spawn(callers->executor(),
                wait_on_the_other_pool(pools, HeldWork{gate, ran, queued ? nullptr : &started}, &asking),
                asio::detached);
    asking.get_future().wait();
    started.get_future().wait();
    std::atomic<bool> ended{false};
    std::thread ender([&] {
      callers->shutdown();
      callers.reset();
      ended.store(true);
    });
    if (!queued) {
      // The function runs: the run-time's end waits for it.
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_FALSE(ended.load()) << "the caller's run-time ended while its function ran";
    } else {
      // The function is queued: the end is not held, and the function is dropped unrun.
      for (int i = 0; i < 2500 && !ended.load(); ++i) std::this_thread::sleep_for(milliseconds(2));
      EXPECT_TRUE(ended.load()) << "the end waited for a function that had not started";
    }
    release.set_value();
    ender.join();
    if (queued) {
      std::promise<void> turn;  // the pool's one thread takes its functions in order
      ASSERT_TRUE(pools.blocking().post([&turn] { turn.set_value(); }));
      turn.get_future().wait();
    }
    EXPECT_EQ(ran->load(), queued ? 0 : 1) << (queued ? "queued" : "running");
  }
}

// The two-run-time case with the caller's own locals: the function reads a string of the frame
// after the caller's run-time was told to end. The address sanitizer reports the read of freed
// memory when the end does not wait.
Task<void> read_a_local_on_the_other_pool(Runtime& pools, std::promise<void>* started, std::shared_future<void> release,
                                          std::string* copied) {
  const std::string account = "ACCOUNT-0123456789abcdef-with-a-long-enough-name";
  (void)co_await pools.blocking().run([&] {
    started->set_value();
    release.wait();
    *copied = account + "/commit";
  });
}

TEST(BlockingPool, AFunctionReadingItsCallersFrameOutlivesNoneOfIt) {
  Runtime pools(1, 1);
  auto callers = std::make_unique<Runtime>(2, 1);
  std::promise<void> started;
  std::promise<void> release;
  std::string copied;
  base::spawn(callers->executor(), read_a_local_on_the_other_pool(pools, &started, release.get_future().share(), &copied),
              asio::detached);
  started.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(30));
    release.set_value();
  });
  callers.reset();  // shuts down and frees the frames
  releaser.join();
  pools.shutdown();
  EXPECT_EQ(copied, "ACCOUNT-0123456789abcdef-with-a-long-enough-name/commit");
}

}  // namespace
}  // namespace zorvane::base

namespace zorvane::base {
namespace {

using std::chrono::milliseconds;

// A caller whose function reads the caller's own locals, as most jobs do (closures that capture
// by reference). Cancelled while the function runs, the caller must not leave before it ends:
// its frame, and what the function reads of it, goes with it.
Task<std::string> name_the_entry(BlockingPool& pool, std::promise<void>* started, std::shared_future<void> release,
                                 std::atomic<bool>* ended) {
  const std::string account = "ACCOUNT-0123456789abcdef";
  auto r = co_await pool.run([&] {
    started->set_value();
    release.wait();
    std::string entry = account + "/device-credential";
    ended->store(true);
    return entry;
  });
  co_return r ? *r : std::string();
}

TEST(BlockingPoolCancel, ACallerCancelledWhileItsFunctionRunsWaitsForItsEnd) {
  BlockingPool pool(1);
  std::promise<void> started;
  auto started_f = started.get_future();
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::atomic<bool> ended{false};
  CancelToken cancel;
  std::thread canceller([&] {
    started_f.wait();
    cancel.cancel();
    // Long enough for a caller that left at the cancel to have freed its frame.
    std::this_thread::sleep_for(milliseconds(100));
    release.set_value();
  });
  bool ended_when_the_caller_left = false;
  std::optional<std::string> got;
  run_async([&]() -> Task<void> {
    got = co_await until_cancelled(cancel, name_the_entry(pool, &started, release_f, &ended));
    ended_when_the_caller_left = ended.load();
  });
  canceller.join();
  EXPECT_FALSE(got.has_value()) << "the cancel wins: the caller answers none";
  EXPECT_TRUE(ended_when_the_caller_left);
}

TEST(BlockingPoolCancel, AFunctionWhoseCallerIsCancelledWhileQueuedNeverRuns) {
  BlockingPool pool(1);
  std::promise<void> blocker_started;
  std::promise<void> release_blocker;
  auto release_f = release_blocker.get_future().share();
  ASSERT_TRUE(pool.post([&blocker_started, release_f] {
    blocker_started.set_value();
    release_f.wait();
  }));
  blocker_started.get_future().wait();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  CancelToken cancel;
  bool answered_before_the_pool_was_free = false;
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer later(ex, milliseconds(20));
    later.async_wait([&](boost::system::error_code) { cancel.cancel(); });
    const bool finished = co_await until_cancelled(cancel, [&]() -> Task<void> {
      // Named: GCC 12 copies a closure made inside the co_await bytewise and drops its handles twice.
      auto job = [ran] { ran->store(true); };
      (void)co_await pool.run(std::move(job));
    }());
    EXPECT_FALSE(finished);
    answered_before_the_pool_was_free = true;
    release_blocker.set_value();
    // Whatever was queued behind the blocker has had its turn once this one runs.
    auto after = co_await pool.run([] { return 1; });
    EXPECT_TRUE(after.has_value());
  });
  EXPECT_TRUE(answered_before_the_pool_was_free);
  EXPECT_FALSE(ran->load());
}

// The variant for functions that own all they touch lets its caller go at the cancel, and the
// function still runs to its end.
TEST(BlockingPoolCancel, AnAbandonableFunctionLetsItsCallerGoAtOnce) {
  BlockingPool pool(1);
  std::promise<void> started;
  auto started_f = started.get_future();
  std::promise<void> release;
  auto release_f = release.get_future().share();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  CancelToken cancel;
  std::thread canceller([&] {
    started_f.wait();
    cancel.cancel();
  });
  bool ended_when_the_caller_left = true;
  run_async([&]() -> Task<void> {
    (void)co_await until_cancelled(cancel, [&]() -> Task<void> {
      auto job = [&started, release_f, ended] {
        started.set_value();
        release_f.wait();
        ended->store(true);
      };
      (void)co_await pool.run_abandonable(std::move(job));
    }());
    ended_when_the_caller_left = ended->load();
  });
  canceller.join();
  release.set_value();
  pool.shutdown();
  EXPECT_FALSE(ended_when_the_caller_left);
  EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace zorvane::base

namespace zorvane::base {
namespace {

// A cancel that crosses the function's end, again and again: each caller still ends once its
// function has, however the two fall (a fire that met the cancelled receive was once lost, and its
// caller waited for ever).
TEST(BlockingPoolCancel, ACancelThatCrossesTheFunctionsEndStillLetsTheCallerGo) {
  BlockingPool pool(2);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  for (int i = 0; i < 300; ++i) {
    CancelToken cancel;
    const auto work = std::chrono::microseconds(i % 7 * 50);
    auto caller = [](BlockingPool& p, CancelToken c, std::chrono::microseconds w) -> Task<bool> {
      auto job = [w] { std::this_thread::sleep_for(w); };
      auto run = [](BlockingPool& p2, decltype(job) j) -> Task<void> { (void)co_await p2.run(std::move(j)); };
      co_return co_await until_cancelled(std::move(c), run(p, std::move(job)));
    };
    auto done = base::spawn(io, caller(pool, cancel, work), asio::use_future);
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 60));
    cancel.cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << i;
    (void)done.get();
  }
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace zorvane::base

namespace zorvane::base {
namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// A fire that comes after a wait was cancelled is kept for the next wait, however the wait was
// cancelled; the Asio channel the wake once was lost it until the next wait had started.
TEST(AsyncNotify, AFireAfterACancelledWaitIsKeptForTheNextWait) {
  struct Case {
    const char* name;
    bool from_another_thread;
  };
  for (const Case c : {Case{"notified on the waiter's thread", false}, Case{"notified from a thread", true}}) {
    SCOPED_TRACE(c.name);
    const auto took = testing::run_task([](bool from_thread) -> Task<milliseconds> {
      AsyncNotify n(co_await asio::this_coro::executor);
      // The wait loses a race against a timer: cancelled.
      auto lost = co_await (n.wait() || sleep_for(milliseconds(5)));
      EXPECT_EQ(lost.index(), 1u);
      if (from_thread) {
        std::thread t([&n] { n.notify(); });
        t.join();
      } else {
        n.notify();
      }
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await (n.wait() || sleep_for(std::chrono::seconds(2)));
      EXPECT_EQ(r.index(), 0u) << "the fire was lost";
      co_return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    }(c.from_another_thread));
    EXPECT_LT(took, milliseconds(1000));
  }
}

// Notifies from a thread that land anywhere around waits cancelled by short timers: each is taken
// by a later wait, none is lost (a lost one leaves its round waiting for the 2 s bound).
TEST(AsyncNotify, NoFireIsLostWhateverCancelsTheWaitsAroundIt) {
  run_async([]() -> Task<void> {
    AsyncNotify n(co_await asio::this_coro::executor);
    for (int round = 0; round < 400; ++round) {
      std::thread notifier([&n, round] {
        std::this_thread::sleep_for(std::chrono::microseconds(round % 9 * 40));
        n.notify();
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      bool woken = false;
      while (!woken && std::chrono::steady_clock::now() < until) {
        auto r = co_await (n.wait() || sleep_for(std::chrono::microseconds(round % 5 * 30 + 10)));
        woken = r.index() == 0;
      }
      notifier.join();
      CO_ASSERT(woken);
    }
  });
}

// Callers raced against their cancels on an executor run by two threads: every coroutine spawned
// through base::spawn runs on a strand, so the branches of its races never run on two threads at
// once (on the bare executor this crashed in most runs: a double free inside the race).
TEST(Spawn, RacesOnAnExecutorOfSeveralThreadsRunOnAStrand) {
  Runtime rt(2, 2);
  std::atomic<int> ended{0};
  constexpr int kRounds = 3000;
  std::vector<std::future<void>> done;
  done.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    CancelToken cancel;
    const auto work = std::chrono::microseconds(i % 4 * 20);
    auto caller = [](BlockingPool& pool, CancelToken c, std::chrono::microseconds w, std::atomic<int>* n) -> Task<void> {
      auto job = [w] { std::this_thread::sleep_for(w); };
      auto run = [](BlockingPool& p, decltype(job) j) -> Task<void> { (void)co_await p.run(std::move(j)); };
      (void)co_await until_cancelled(std::move(c), run(pool, std::move(job)));
      ++*n;
    };
    done.push_back(spawn(rt.executor(), caller(rt.blocking(), cancel, work, &ended), asio::use_future));
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 10));
    cancel.cancel();
  }
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    d.get();
  }
  EXPECT_EQ(ended.load(), kRounds);
}

bool is_a_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

TEST(Spawn, GivesEachCoroutineAStrandUnlessItIsOnOneAlready) {
  asio::io_context io;
  const asio::any_io_executor bare = io.get_executor();
  const asio::any_io_executor own = strand_for(bare);
  EXPECT_TRUE(is_a_strand(own));
  EXPECT_FALSE(strand_for(bare) == own) << "each gets a strand of its own";
  EXPECT_TRUE(strand_for(own) == own) << "a strand is kept, so that children share their parent's";
  const asio::any_io_executor typed = asio::make_strand(io);
  EXPECT_TRUE(strand_for(typed) == typed);
  bool ran_on_a_strand = false;
  bool child_shares_it = false;
  spawn(io, [&]() -> Task<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    ran_on_a_strand = is_a_strand(ex);
    co_await spawn(ex, [&]() -> Task<void> {
      child_shares_it = (co_await asio::this_coro::executor) == ex;
    }, asio::use_awaitable);
  }, asio::detached);
  io.run();
  EXPECT_TRUE(ran_on_a_strand);
  EXPECT_TRUE(child_shares_it);
}

// ---- Task scope ----

// A child that reads its parent's local, ending a little after the parent's body has; cancelled,
// it reads it on its way out.
Task<void> read_later(const std::string& text, std::string* out, milliseconds after) {
  try {
    co_await sleep_for(after);
  } catch (const boost::system::system_error&) {
    *out = "cancelled, " + text;
    throw;
  }
  *out = text + "!";
}

TEST(TaskScope, TheParentGoesOnOnlyOnceEveryChildHasEndedOnEveryPath) {
  enum class Path { Returns, Throws, IsCancelled };
  struct Case {
    const char* name;
    Path path;
    bool child_runs_to_its_end;  // else it is cancelled by the scope
  };
  for (const Case c : {Case{"the body returns", Path::Returns, true},
                       Case{"the body throws: the children are cancelled", Path::Throws, false},
                       Case{"the parent is cancelled: its body throws, the children are cancelled", Path::IsCancelled,
                            false}}) {
    SCOPED_TRACE(c.name);
    std::string out;
    bool child_ended_first = false;
    run_async([&]() -> Task<void> {
      auto parent = [&]() -> Task<int> {
        const std::string local = "read by the child";
        co_return co_await with_task_scope([&](TaskScope& scope) -> Task<int> {
          scope.spawn(read_later(local, &out, milliseconds(40)));
          if (c.path == Path::Throws) throw std::runtime_error("body failed");
          if (c.path == Path::IsCancelled) co_await sleep_for(std::chrono::seconds(30));
          co_return 1;
        });
      };
      try {
        if (c.path == Path::IsCancelled) {
          auto r = co_await (parent() || sleep_for(milliseconds(5)));
          EXPECT_EQ(r.index(), 1u);
        } else {
          EXPECT_EQ(co_await parent(), 1);
        }
      } catch (const std::runtime_error&) {
        EXPECT_EQ(c.path, Path::Throws);
      }
      // A child still running here would read a freed local.
      child_ended_first = true;
    });
    EXPECT_TRUE(child_ended_first);
    EXPECT_EQ(out, c.child_runs_to_its_end ? "read by the child!" : "cancelled, read by the child");
  }
}

TEST(TaskScope, AChildsFailureReachesTheParentAfterTheOthersEnd) {
  std::string out;
  bool failed = false;
  run_async([&]() -> Task<void> {
    const std::string local = "kept";
    try {
      co_await with_task_scope([&](TaskScope& scope) -> Task<void> {
        scope.spawn([]() -> Task<void> {
          co_await sleep_for(milliseconds(1));
          throw std::runtime_error("child failed");
        }());
        scope.spawn(read_later(local, &out, milliseconds(20)));
        co_return;
      });
    } catch (const std::runtime_error& e) {
      failed = std::string(e.what()) == "child failed";
    }
  });
  EXPECT_TRUE(failed);
  EXPECT_EQ(out, "kept!");
}

// ---- Owners ending on their own threads ----

struct SlowOwner {
  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>(1, 1);
  std::atomic<bool>* ended;
  explicit SlowOwner(std::atomic<bool>* e) : ended(e) {}
  ~SlowOwner() {
    rt->shutdown();
    std::this_thread::sleep_for(milliseconds(300));
    ended->store(true);
  }
};

// The last holder lets go on the owner's own run-time thread: the owner ends on a thread of its
// own, which the process's end then waits for, beyond a shorter wait of its own.
TEST(RuntimeOwner, TheProcessEndWaitsForAnOwnerEndingOnItsOwnThread) {
  std::atomic<bool> ended{false};
  {
    auto owner = share_runtime_owner(std::make_unique<SlowOwner>(&ended), [](SlowOwner& o) { return o.rt.get(); });
    const auto ex = owner->rt->executor();
    std::promise<void> posted;
    std::promise<void> let_go;
    // The last reference goes on the owner's own thread, once the post that took it there is over
    // (the run-time the post touches goes with the owner).
    asio::post(ex, [last = std::move(owner), done = posted.get_future().share(), &let_go]() mutable {
      done.wait();
      last.reset();
      let_go.set_value();
    });
    posted.set_value();
    let_go.get_future().wait();
  }
  EXPECT_FALSE(wait_for_owner_endings(milliseconds(20))) << "it cannot have ended yet";
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(wait_for_owner_endings(std::chrono::seconds(10)));
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace zorvane::base
