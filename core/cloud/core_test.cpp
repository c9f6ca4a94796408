/*
 * Exercises the core facade on the base fixture's store and an in-memory credential store: the
 * session lock's queue, the reset of the sync session, and the two kinds of listener. The lock
 * test runs as one coroutine that holds the lock while others queue behind it, with short sleeps
 * that let each spawned flow reach its place first. The other tests are plain calls that count or
 * record what the callbacks received.
 */
#include "core/cloud/core.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "core/store/test_support.hpp"
#include "base/run_task_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zc = zorvane::cloud;
namespace zst = zorvane::store::testing;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

class CoreTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    // The core's constructor reads the reset generation from `store_` at once, so the base fixture
    // is set up first.
    zst::StoreTest::SetUp();
    core_ = std::make_unique<zc::Core>(store_, std::make_shared<zorvane::platform::MemoryCredentialStore>());
  }
  std::unique_ptr<zc::Core> core_;
};

}  // namespace

// Flows are served in the order they asked; one that gives up while waiting never holds the lock,
// and one that fails while holding it leaves it free.
TEST_F(CoreTest, SessionLockIsFifoAndSurvivesCancelledWaitersAndFailures) {
  std::vector<std::string> order;
  zu::testing::run_task([&]() -> zu::Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Held by the test itself, so that the flows below have to queue.
    auto first = co_await core_->lock_session();
    zu::AsyncNotify finished(ex);
    int done = 0;
    auto flow = [&](std::string name) -> zu::Task<void> {
      auto guard = co_await core_->lock_session();
      order.push_back(name);
      // Keeps the guard across a suspension, so the next flow can enter only through a real
      // release.
      co_await zu::sleep_for(1ms);
      if (++done == 2) finished.notify();
    };
    zu::spawn(ex, flow("second"), asio::detached);
    co_await zu::sleep_for(2ms);
    // Gives up before the lock is free.
    auto gave_up = co_await (core_->lock_session() || zu::sleep_for(2ms));
    EXPECT_EQ(gave_up.index(), 1u);
    zu::spawn(ex, flow("third"), asio::detached);
    co_await zu::sleep_for(2ms);
    EXPECT_TRUE(order.empty());
    first.reset();
    // The flows use this frame's locals by reference, so the test waits for both before it goes
    // on.
    co_await finished.wait();

    auto failing = [&]() -> zu::Task<void> {
      auto guard = co_await core_->lock_session();
      throw std::runtime_error("flow failed");
    };
    bool threw = false;
    try {
      co_await failing();
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    // Index 0 means the lock was won within 100 ms: unwinding the exception destroyed the guard
    // and freed it.
    auto after = co_await (core_->lock_session() || zu::sleep_for(100ms));
    EXPECT_EQ(after.index(), 0u);
    co_return true;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"second", "third"}));
}

TEST_F(CoreTest, ResetEndsTheSyncSessionAndMovesTheGeneration) {
  const auto before = core_->session_snapshot();
  // Stands in for an engine run: a child taken before the reset has to be cancelled along with its
  // parent.
  auto run_stop = before.sync_session_token.child();
  {
    // One writer spans the replacement and the reset, as `reset_sync_session` requires; the scope
    // releases it before the next writer is taken below.
    auto w = zorvane::store::StoreAccess::writer(*store_);
    w.replace_reset_generation();
    core_->reset_sync_session(w.reset_generation());
  }
  const auto after = core_->session_snapshot();
  EXPECT_TRUE(run_stop.is_cancelled());
  EXPECT_FALSE(after.sync_session_token.is_cancelled());
  EXPECT_NE(before.generation, after.generation);
  auto w = zorvane::store::StoreAccess::writer(*store_);
  EXPECT_EQ(after.generation, w.reset_generation());
}

TEST_F(CoreTest, PausedReportsReachOnlyTheInstalledListener) {
  int calls = 0;
  core_->report_device_paused(std::chrono::steady_clock::now());
  core_->set_device_paused_listener([&](std::chrono::steady_clock::time_point) { ++calls; });
  core_->report_device_paused(std::chrono::steady_clock::now());
  core_->set_device_paused_listener(nullptr);
  core_->report_device_paused(std::chrono::steady_clock::now());
  EXPECT_EQ(calls, 1);
}

// Listeners hear every text in registration order; one that removes itself while being called
// finishes that call and hears nothing more; an unknown id removes nothing.
TEST_F(CoreTest, PairingListenersAddRemoveAndSelfRemoval) {
  std::vector<std::string> heard;
  EXPECT_NO_THROW(core_->notify_text("nobody listens"));
  // Declared before the registration because the closure captures it by reference and reads the id
  // only when called.
  zc::Core::ListenerId self = 0;
  self = core_->add_listener([&](const std::string& t) {
    heard.push_back("self:" + t);
    core_->remove_listener(self);
  });
  const auto other = core_->add_listener([&](const std::string& t) { heard.push_back("other:" + t); });
  EXPECT_NE(self, other);
  // With the counter starting at 1 the ids are 1 and 2, so this asks for 102, which was never
  // given out.
  core_->remove_listener(other + 100);
  core_->notify_text("p1");
  core_->notify_text("p2");
  core_->remove_listener(other);
  core_->notify_text("p3");
  // The self-removing listener hears only p1, the other one p1 and p2, and by p3 both are gone.
  EXPECT_EQ(heard, (std::vector<std::string>{"self:p1", "other:p1", "other:p2"}));
}
