/*
 * Checks the retry delays derived from a SyncConfig and the life of a download guard: begin()
 * yields one only while that id is not running, leaving the guard's scope ends the run, and the
 * registry keeps the last failure text afterwards.
 */
#include "core/sync/release_guards.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorvane::sync {
namespace {

using std::chrono::milliseconds;

TEST(SyncConfig, DefaultsAndBackOff) {
  SyncConfig c;
  EXPECT_EQ(c.batch_size, 100u);
  EXPECT_EQ(c.idle_wait, milliseconds(60000));
  EXPECT_EQ(c.stream_ping_interval, milliseconds(30000));
  EXPECT_EQ(c.stream_silence_limit, milliseconds(90000));
  EXPECT_EQ(c.stream_open_deadline, milliseconds(30000));
  std::vector<long> secs;
  // The delay doubles from 1 s: n = 5 gives 32 s, while n = 6 would give 64 s and is held to the
  // 60 s cap.
  for (std::uint32_t n = 0; n < 9; ++n) secs.push_back(static_cast<long>(backoff_delay(c, n).count() / 1000));
  EXPECT_EQ(secs, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(backoff_delay(c, 4000000000u), milliseconds(60000));
  SyncConfig huge;
  huge.retry_base = milliseconds(std::numeric_limits<milliseconds::rep>::max() / 2);
  huge.retry_cap = milliseconds(std::numeric_limits<milliseconds::rep>::max());
  // Doubling this base 20 times would overflow the count, so the result must settle at the cap.
  EXPECT_EQ(backoff_delay(huge, 20), huge.retry_cap);
  c.batch_size = 0;
  EXPECT_EQ(c.effective_batch_size(), 1u);
}

TEST(TransferGuard, DropRecordsFailureAndLeavesOlderOnes) {
  auto reg = DownloadRegistry::create();
  {
    auto g = reg->begin("i");
    ASSERT_TRUE(g);
    EXPECT_TRUE(reg->running("i"));
    EXPECT_FALSE(reg->begin("i"));
    g->set_failure("not enough disk space");
  }
  EXPECT_FALSE(reg->running("i"));
  EXPECT_EQ(reg->last_failure("i"), "not enough disk space");
  {
    auto g = reg->begin("i");  // a successful attempt
    ASSERT_TRUE(g);
    // No failure is set on this guard, so ending it must not clear the earlier text.
    auto moved = std::move(*g);
  }
  EXPECT_FALSE(reg->running("i"));
  EXPECT_EQ(reg->last_failure("i"), "not enough disk space");
  EXPECT_EQ(reg->last_failure("other"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::sync
