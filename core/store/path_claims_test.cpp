#include "core/store/path_claims.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace zorvane::store {
namespace {

// Whether a claim of `other` made on another thread gets through while `held` is claimed here.
bool passes_while_held(const std::filesystem::path& held, const std::filesystem::path& other) {
  PathClaim first(held);
  std::promise<void> got;
  auto done = got.get_future();
  std::thread t([&] {
    PathClaim second(other);
    got.set_value();
  });
  const bool passed = done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  {
    PathClaim released = std::move(first);  // dropped here: a waiting claim goes on
  }
  t.join();
  return passed;
}

TEST(PathClaimTest, TheSamePathWaitsOthersGoOn) {
  struct Case {
    const char* held;
    const char* other;
    bool passes;
  };
  const Case cases[] = {
      {"/data/zorvane", "/data/zorvane", false},
      {"/data/zorvane", "/data//zorvane", false},  // the same components
      {"/data/zorvane", "/data/Zorvane", true},    // letter case counts
      {"/data/zorvane", "/data/zorvane2", true},
      {"/data/zorvane", "/data", true},
  };
  for (const Case& c : cases) EXPECT_EQ(passes_while_held(c.held, c.other), c.passes) << c.held << " / " << c.other;
}

TEST(PathClaimTest, ADroppedClaimWakesEveryWaiter) {
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  {
    PathClaim first("/data/zorvane");
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        PathClaim again("/data/zorvane");
        ++through;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(through.load(), 0);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), 4);
}

}  // namespace
}  // namespace zorvane::store
