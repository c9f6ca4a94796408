#include "core/store/path_claims.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/store/test_support.hpp"

namespace zorvane::store {
namespace {

// Whether a claim of `other` made on another thread gets through while `held` is claimed here.
bool passes_while_held(const std::shared_ptr<PathClaims>& held_in, const std::filesystem::path& held,
                       const std::shared_ptr<PathClaims>& other_in, const std::filesystem::path& other) {
  PathClaim first(held_in, held);
  std::promise<void> got;
  auto done = got.get_future();
  std::thread t([&] {
    PathClaim second(other_in, other);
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
  const auto claims = std::make_shared<PathClaims>();
  for (const Case& c : cases) {
    EXPECT_EQ(passes_while_held(claims, c.held, claims, c.other), c.passes) << c.held << " / " << c.other;
  }
}

TEST(PathClaimTest, ADroppedClaimWakesEveryWaiter) {
  const auto claims = std::make_shared<PathClaims>();
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  {
    PathClaim first(claims, "/data/zorvane");
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        PathClaim again(claims, "/data/zorvane");
        ++through;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(through.load(), 0);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), 4);
}

TEST(PathClaimTest, TryingFailsAtOnceWhileTheSamePathIsHeld) {
  const auto claims = std::make_shared<PathClaims>();
  const std::filesystem::path p = "/data/peer-partial/x.part";
  auto first = PathClaim::try_claim(claims, p);
  ASSERT_TRUE(first);
  EXPECT_FALSE(PathClaim::try_claim(claims, "/data//peer-partial/x.part")) << "the same path spelt differently";
  EXPECT_TRUE(PathClaim::try_claim(claims, "/data/peer-partial/y.part"));
  first.reset();
  EXPECT_TRUE(PathClaim::try_claim(claims, p));
}

// Two stores in one process (as the two-device tests run them) keep their own claims: a path held
// in one does not hold up the other, in either form of the claim.
TEST(PathClaimTest, TwoStoresDoNotShareClaims) {
  testing::TempDir one, two;
  const auto a = testing::open_test_store(one.path());
  const auto b = testing::open_test_store(two.path());
  ASSERT_TRUE(a && b);
  const std::filesystem::path p = "/data/zorvane";
  EXPECT_TRUE(passes_while_held(a->path_claims(), p, b->path_claims(), p));
  const auto held = PathClaim::try_claim(a->path_claims(), p);
  ASSERT_TRUE(held);
  EXPECT_TRUE(PathClaim::try_claim(b->path_claims(), p));
  EXPECT_FALSE(PathClaim::try_claim(a->path_claims(), p));
}

}  // namespace
}  // namespace zorvane::store
