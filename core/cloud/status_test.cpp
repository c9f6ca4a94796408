/*
 * Checks the status board and the retry delays through their public calls, without threads or a
 * server. A table of step sequences covers the ranking of states, and further tests watch the
 * publication counters, the run epochs and the age of pause reports. The delay tests use the
 * default settings except where they force saturation.
 */
#include "core/cloud/status.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zc = zorvane::cloud;
using namespace std::chrono_literals;
using Kind = zc::SyncStatus::Kind;

namespace {

zc::SyncStatus error(std::string text) { return zc::SyncStatus{Kind::Error, std::move(text)}; }
zc::SyncStatus plain(Kind k) { return zc::SyncStatus{k, {}}; }

}  // namespace

// Each case sets up states that compete and names the one that must show. The steps run on a fresh
// board, so most begin with reset() to get past Offline, which outranks everything else.
TEST(SyncStatusBoard, FirstApplicableRuleDecidesTheStatus) {
  struct Case {
    const char* name;
    std::function<void(zc::SyncStatusBoard&)> steps;
    zc::SyncStatus want;
  };
  const std::vector<Case> cases = {
      {"new board", [](zc::SyncStatusBoard&) {}, plain(Kind::Offline)},
      {"reset: syncing until a step went through", [](zc::SyncStatusBoard& b) { b.reset(); }, plain(Kind::Syncing)},
      {"synced once", [](zc::SyncStatusBoard& b) { b.reset(); b.mark_synced(); }, plain(Kind::Idle)},
      {"stream live", [](zc::SyncStatusBoard& b) { b.reset(); b.set_stream_live(true); }, plain(Kind::Idle)},
      {"a notice shows offline",
       [](zc::SyncStatusBoard& b) {
         // mark_synced alone would give Idle; the notice ranks above it and its text does not
         // appear in the status.
         b.reset();
         b.mark_synced();
         b.set_notice("connection refused");
       },
       plain(Kind::Offline)},
      {"the stream clears the notice",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         b.set_notice("connection refused");
         // Going live drops the notice, so the board reaches Idle although no step was marked as
         // synced.
         b.set_stream_live(true);
       },
       plain(Kind::Idle)},
      {"activity beats a notice",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         b.set_notice("x");
         b.begin_activity();
       },
       plain(Kind::Syncing)},
      {"two activities, one ended",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         b.mark_synced();
         b.begin_activity();
         b.begin_activity();
         // One of two activities is left, so the count is 1 and Syncing still hides the Idle that
         // mark_synced earned.
         b.end_activity();
       },
       plain(Kind::Syncing)},
      {"an error beats activity",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         b.begin_activity();
         b.set_error("server answered 500 (Internal)");
       },
       error("server answered 500 (Internal)")},
      {"paused beats an error",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         b.set_error("boom");
         // The error "boom" stays stored, but the fixed pause text is shown in its place.
         b.set_paused();
       },
       error("this device is paused")},
      {"revoked beats paused",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         b.set_paused();
         b.set_revoked();
       },
       plain(Kind::Revoked)},
      {"revoked while not online is offline",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         // Offline is tested first, so the revocation that follows is recorded without being
         // shown.
         b.set_offline();
         b.set_revoked();
       },
       plain(Kind::Offline)},
      {"mark_synced clears the error", [](zc::SyncStatusBoard& b) { b.reset(); b.set_error("e"); b.mark_synced(); },
       plain(Kind::Idle)},
      {"a notice leaves the error", [](zc::SyncStatusBoard& b) { b.reset(); b.set_error("e"); b.set_notice("n"); },
       error("e")},
      {"outcomes: Offline is a notice",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         b.mark_synced();
         // The earlier mark_synced matters: without it the board would be Syncing before the
         // outcome, not Idle.
         b.apply_outcome(zc::StepOutcome::offline("down"));
       },
       plain(Kind::Offline)},
      {"outcomes: LocalFailed is an error",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         b.apply_outcome(zc::StepOutcome::local_failed("disk"));
       },
       error("disk")},
      {"outcomes: Paused and Stop change nothing",
       [](zc::SyncStatusBoard& b) {
         b.reset();
         b.mark_synced();
         // The delay of a paused outcome is for the caller's wait; the board's own paused flag
         // stays off.
         b.apply_outcome(zc::StepOutcome::paused(1s));
         b.apply_outcome(zc::StepOutcome::stop());
       },
       plain(Kind::Idle)},
  };
  for (const auto& c : cases) {
    // A new board per case keeps errors and flags from leaking into the next one.
    zc::SyncStatusBoard board;
    c.steps(board);
    EXPECT_EQ(board.status(), c.want) << c.name;
  }
}

TEST(SyncStatusBoard, PublishesOnlyChanges) {
  zc::SyncStatusBoard board;
  board.reset();
  auto& status = board.status_watch();
  auto& pause = board.pause_watch();
  // Read after reset(), because reset itself publishes the move from Offline to Syncing.
  const auto v0 = status.version();
  const auto p0 = pause.version();
  board.set_notice("a");
  const auto v1 = status.version();
  EXPECT_EQ(v1, v0 + 1);
  board.set_notice("b");  // still offline: no publication
  // The flag is false already, so neither channel may move.
  board.set_cloud_full(false);
  EXPECT_EQ(status.version(), v1);
  EXPECT_EQ(pause.version(), p0);
  board.set_error("one");
  board.set_error("two");  // another text is another status
  // "one" and "two" each count as a publication, hence two more than v1; the repeated "two" below
  // adds none.
  EXPECT_EQ(status.version(), v1 + 2);
  board.set_error("two");
  EXPECT_EQ(status.version(), v1 + 2);
  board.set_cloud_full(true);
  board.set_cloud_full(true);
  // Two identical calls make one publication on the pause channel.
  EXPECT_EQ(pause.version(), p0 + 1);
  EXPECT_EQ(board.pause_flags(), (zc::PauseFlags{false, true}));
}

TEST(SyncStatusBoard, StopOfAnEarlierRunLeavesTheNewRunOnline) {
  zc::SyncStatusBoard board;
  const auto first = board.reset();
  // The second reset stands for a new start that overtakes the stop of the first run.
  const auto second = board.reset();
  EXPECT_NE(first, second);
  // The refused stop must leave the status at Syncing, not merely return false.
  EXPECT_FALSE(board.set_offline_for(first));
  EXPECT_EQ(board.status().kind, Kind::Syncing);
  EXPECT_TRUE(board.set_offline_for(second));
  EXPECT_EQ(board.status().kind, Kind::Offline);
}

TEST(SyncStatusBoard, PauseReportsOlderThanTheLastChangeAreIgnored) {
  zc::SyncStatusBoard board;
  board.reset();
  // Taken ahead of the pause, so it plays a report that was already outdated when the pause was
  // set.
  const auto before = std::chrono::steady_clock::now();
  board.set_paused();
  ASSERT_TRUE(board.pause_changed_at().has_value());
  EXPECT_FALSE(board.clear_paused_reported_at(before));
  EXPECT_TRUE(board.pause_flags().paused);
  // The steady clock never runs backwards, so this instant is not older than the pause and the
  // report is accepted.
  EXPECT_TRUE(board.clear_paused_reported_at(std::chrono::steady_clock::now()));
  EXPECT_FALSE(board.pause_flags().paused);
  // Refused because the flag is off, not because of the report's age.
  EXPECT_FALSE(board.clear_paused_reported_at(std::chrono::steady_clock::now()));  // already off
}

TEST(Backoff, DoublesFromTheBaseUpToTheCap) {
  const zc::SyncConfig config;
  struct Case {
    std::uint32_t attempt;
    zc::Duration want;
  };
  // Attempt 6 is the first to hit the cap, 64 s becoming 60 s; the last entries check that huge
  // attempts neither wrap nor shift too far.
  for (const auto& c : std::vector<Case>{{0, 1s}, {1, 2s}, {5, 32s}, {6, 60s}, {20, 60s}, {40, 60s}, {UINT32_MAX, 60s}}) {
    EXPECT_EQ(zc::backoff_delay(config, c.attempt), c.want) << c.attempt;
  }
  zc::SyncConfig huge;
  // With nanosecond ticks, a hundred years of 365 days are about 3.15e18, and a signed 64-bit
  // count ends near 9.22e18, so even two doublings would overflow. The cap is raised to the
  // maximum so that it does not hide the saturation.
  huge.backoff_base = std::chrono::hours(24 * 365 * 100);
  huge.backoff_cap = zc::Duration::max();
  EXPECT_EQ(zc::backoff_delay(huge, 40), zc::Duration::max());  // saturates instead of wrapping
  EXPECT_EQ(zc::backoff_delay(huge, 40), zc::backoff_delay(huge, 20));
}

TEST(Backoff, FailureWaitIsTheLongerOfOutcomeDelayAndBackoff) {
  const zc::SyncConfig config;
  // The back-off of attempt 0 is 1 s and beats the shorter 500 ms.
  EXPECT_EQ(zc::failure_wait(config, zc::StepOutcome::offline("renewing", 500ms), 0), 1s);
  // The outcome's own delay wins and may exceed the 60 s cap, which limits the back-off alone.
  EXPECT_EQ(zc::failure_wait(config, zc::StepOutcome::failed("retry", 120s), 0), 120s);
  // No delay of its own counts as zero, leaving 1 s × 2^3 = 8 s.
  EXPECT_EQ(zc::failure_wait(config, zc::StepOutcome::local_failed("disk"), 3), 8s);
}
