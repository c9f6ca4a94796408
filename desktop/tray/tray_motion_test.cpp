/*
 * Tests the tray picture from the state machine up to the worker, and the decoding of its frames.
 * Timelines drive the state with invented moments, so no test of it waits for real time. The
 * worker tests run the real loop on its own thread over a manual clock and wait after each step
 * until it sleeps again, which makes the counts of wakeups and frames exact. The last tests cover
 * the health at the start and the PNG decoder.
 */
#include "desktop/tray/tray_motion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/store/test_support.hpp"
#include "desktop/lan_runtime/peer_test_support.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/shell/test_support.hpp"
#include "desktop/tray/tray_frames.hpp"

namespace zorvane::desktop {
namespace {

using std::chrono::milliseconds;
using testing::eventually;

// One moment of a timeline: at `at_ms` the event (if any) arrives, then the picture must be `frame`.
struct Step {
  int at_ms;
  // Without an event the step only lets time pass and asks for the picture again.
  std::optional<TrayMotionEvent> event;
  TrayFrame frame;
};

// The start state and its steps. The steps must be in rising time order, since they all feed one
// state object.
struct Timeline {
  const char* name;
  bool paused;
  std::uint8_t health;
  std::vector<Step> steps;
};

// Steps often sit on both sides of a limit, such as 1199 and 1200 ms, to fix which side the exact
// moment belongs to: pulses and transfers are over at their limit, and a deferred pulse starts at
// it.
TEST(TrayMotionState, EdgeCases) {
  const std::vector<Timeline> cases = {
      {"a remote change 1 s after another is deferred to 3 s after the first, then pulses once",
       false, kPeerHealthOk,
       {{0, RemoteChange{}, TrayFrame::ReceiveCalm},
        {1000, RemoteChange{}, TrayFrame::ReceiveCalm},
        {1200, RemoteChange{}, TrayFrame::ReceiveCalm},
        {1500, std::nullopt, TrayFrame::Rest},
        {2999, std::nullopt, TrayFrame::Rest},
        {3000, std::nullopt, TrayFrame::ReceiveCalm},
        {4499, std::nullopt, TrayFrame::ReceiveCalm},
        {4500, std::nullopt, TrayFrame::Rest},
        {9000, std::nullopt, TrayFrame::Rest}}},
      {"a local pulse wanted within 3 s of the last is dropped, not deferred", false, kPeerHealthOk,
       {{0, LocalInsert{}, TrayFrame::SendCalm},
        {1000, LocalInsert{}, TrayFrame::SendCalm},
        {1500, std::nullopt, TrayFrame::Rest},
        {3500, std::nullopt, TrayFrame::Rest},
        {3600, LocalInsert{}, TrayFrame::SendCalm}}},
      {"a local capture while the group has no peers shows no pulse", false, kPeerHealthNoPeers,
       {{0, LocalInsert{}, TrayFrame::Offline}, {100, std::nullopt, TrayFrame::Offline}}},
      {"a local capture during a transfer shows no pulse", false, kPeerHealthOk,
       {{0, Transfer{"a", true}, TrayFrame::SyncCalm}, {100, LocalInsert{}, TrayFrame::SyncCalm},
        {5000, std::nullopt, TrayFrame::SyncCalm}}},
      {"a transfer that ends after 0.5 s keeps the picture until 1.2 s", false, kPeerHealthOk,
       {{0, Transfer{"a", true}, TrayFrame::SyncCalm}, {500, Transfer{"a", false}, TrayFrame::SyncCalm},
        {1199, std::nullopt, TrayFrame::SyncCalm}, {1200, std::nullopt, TrayFrame::Rest}}},
      {"a transfer that ends after 1.3 s keeps the picture until 2.4 s", false, kPeerHealthOk,
       {{0, Transfer{"a", true}, TrayFrame::SyncCalm}, {1300, Transfer{"a", false}, TrayFrame::SyncCalm},
        {2399, std::nullopt, TrayFrame::SyncCalm}, {2400, std::nullopt, TrayFrame::Rest}}},
      {"a transfer ends only with its last key; a restart within the cycle keeps it running", false, kPeerHealthOk,
       {{0, Transfer{"a", true}, TrayFrame::SyncCalm}, {100, Transfer{"b", true}, TrayFrame::SyncCalm},
        {200, Transfer{"a", false}, TrayFrame::SyncCalm}, {300, Transfer{"b", false}, TrayFrame::SyncCalm},
        {1000, Transfer{"c", true}, TrayFrame::SyncCalm}, {1300, std::nullopt, TrayFrame::SyncCalm},
        {1400, Transfer{"c", false}, TrayFrame::SyncCalm}, {2400, std::nullopt, TrayFrame::Rest}}},
      {"pausing during a pulse shows Paused at once; resuming shows the health's picture", false,
       kPeerHealthProblem,
       {{0, RemoteChange{}, TrayFrame::ReceiveCalm}, {200, SetPaused{true}, TrayFrame::Paused},
        {300, SetPaused{false}, TrayFrame::Attention}}},
      {"a remote change while paused is forgotten", true, kPeerHealthOk,
       {{0, RemoteChange{}, TrayFrame::Paused}, {100, SetPaused{false}, TrayFrame::Rest},
        {5000, std::nullopt, TrayFrame::Rest}}},
      {"without LAN sync local captures show nothing and remote changes still pulse", false, kPeerHealthUnknown,
       {{0, LocalInsert{}, TrayFrame::Rest}, {10, RemoteChange{}, TrayFrame::ReceiveCalm}}},
      {"a health problem ends transfers and a local pulse", false, kPeerHealthOk,
       {{0, LocalInsert{}, TrayFrame::SendCalm}, {100, PeerHealth{kPeerHealthNoPeers}, TrayFrame::Offline},
        {5000, Transfer{"a", true}, TrayFrame::Offline}, {5100, PeerHealth{kPeerHealthOk}, TrayFrame::Rest}}},
      {"a transfer is not counted while paused", true, kPeerHealthOk,
       {{0, Transfer{"a", true}, TrayFrame::Paused}, {10, SetPaused{false}, TrayFrame::Rest}}},
  };
  // A start far from the clock's zero, so that a state using absolute times instead of differences
  // would fail.
  const auto origin = shell::WaitClock::time_point(std::chrono::hours(5));
  for (const auto& c : cases) {
    // A fresh state for each case, so no pulse or spacing leaks into the next one.
    TrayMotionState state(c.paused, c.health);
    for (const auto& step : c.steps) {
      const auto now = origin + milliseconds(step.at_ms);
      // The event goes first and the choice follows at the same moment, the order the worker's
      // loop keeps.
      if (step.event) state.apply(*step.event, now);
      // Names are compared instead of enum values so that a failure prints readable frames.
      EXPECT_EQ(tray_frame_name(state.choose(now)), tray_frame_name(step.frame)) << c.name << " at " << step.at_ms;
    }
  }
}

TEST(TrayMotionState, SleepsWithoutATimerWhenNothingMoves) {
  const auto t0 = shell::WaitClock::time_point(std::chrono::hours(5));
  TrayMotionState state(false, kPeerHealthOk);
  // No value means no timer at all, which differs from a wait of zero, an immediate wake.
  EXPECT_FALSE(state.next_wake(t0));
  state.apply(RemoteChange{}, t0);
  (void)state.choose(t0);
  EXPECT_EQ(state.next_wake(t0), std::chrono::duration_cast<shell::WaitClock::duration>(milliseconds(1500)));
  state.apply(RemoteChange{}, t0 + milliseconds(1000));  // deferred to t0 + 3 s
  // Two moments are pending, the pulse's end at 1500 ms and the deferred pulse at 3000 ms. From
  // 1000 ms that leaves 500 and 2000 ms, and the nearer one wins.
  EXPECT_EQ(state.next_wake(t0 + milliseconds(1000)),
            std::chrono::duration_cast<shell::WaitClock::duration>(milliseconds(500)));
  (void)state.choose(t0 + milliseconds(2000));  // the worker always chooses before it sleeps
  // The choice above ended the first pulse, so only the deferred one is left: 3000 - 2000 = 1000
  // ms.
  EXPECT_EQ(state.next_wake(t0 + milliseconds(2000)),
            std::chrono::duration_cast<shell::WaitClock::duration>(milliseconds(1000)));
  (void)state.choose(t0 + milliseconds(3000));
  (void)state.choose(t0 + milliseconds(4500));
  // The deferred pulse ran from 3000 to 4500 ms; with it over and nothing else waiting, the timer
  // is gone.
  EXPECT_FALSE(state.next_wake(t0 + milliseconds(4500)));
  state.apply(Transfer{"a", true}, t0 + milliseconds(5000));
  EXPECT_FALSE(state.next_wake(t0 + milliseconds(5000))) << "a running transfer has no end to wake for";
  state.apply(SetPaused{true}, t0 + milliseconds(5100));
  // Pausing cleared the transfer, and a paused state asks for no wake in any case.
  EXPECT_FALSE(state.next_wake(t0 + milliseconds(5100)));
}

// The worker over a manual clock: the frames it hands on, and how often it wakes.
class Worker {
 public:
  // Returns only once the loop sleeps on the clock, so a test starts from a settled worker and its
  // first advance cannot come too early.
  explicit Worker(bool paused = false) {
    thread_ = std::thread([this, paused] {
      queue_.run(clock_, TrayMotionState(paused, kPeerHealthOk), paused ? TrayFrame::Paused : TrayFrame::Rest,
                 [this](TrayFrame f) {
                   std::lock_guard g(mutex_);
                   shown_.push_back(f);
                 });
    });
    EXPECT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
  }
  // Closing comes first: it makes the loop return, and without it the join would wait forever.
  ~Worker() {
    queue_.close();
    thread_.join();
  }
  // Sends and waits until the worker sleeps again.
  void send(TrayMotionEvent e) {
    // Both counters are read before sending; read later, they could already include this event,
    // and the wait below would never see them rise.
    const auto before = queue_.wakeups();
    const auto calls = clock_.wait_calls();
    ASSERT_TRUE(queue_.send(std::move(e)));
    ASSERT_TRUE(eventually([&] {
      // The wakeup shows that the event was taken, the new wait call that the loop went through
      // its round, and the waiter that it sleeps again. Only then are the frames complete.
      return queue_.wakeups() > before && clock_.wait_calls() > calls && clock_.waiters() == 1;
    }));
  }
  void advance(int ms) {
    // The worker either re-checks and sleeps on, or wakes; either way it waits once more.
    const auto calls = clock_.wait_calls();
    // The count is taken before the clock moves, for the same reason as in send.
    clock_.advance(milliseconds(ms));
    ASSERT_TRUE(eventually([&] { return clock_.wait_calls() > calls && clock_.waiters() == 1; }));
  }
  std::vector<TrayFrame> shown() {
    // The worker's thread appends to this list, so readers take the same lock and get a copy.
    std::lock_guard g(mutex_);
    return shown_;
  }
  TrayMotionQueue& queue() { return queue_; }

 private:
  shell::ManualWaitClock clock_;
  TrayMotionQueue queue_;
  std::mutex mutex_;
  std::vector<TrayFrame> shown_;
  std::thread thread_;
};

TEST(TrayMotionWorker, ShowsOnlyChangesAndWakesOnlyWhenThePictureMustChange) {
  Worker worker;
  // Moving the clock makes the worker re-check its deadline, but it stays inside its wait loop,
  // which does not count as a wakeup.
  for (int i = 0; i < 10; ++i) worker.advance(1000);
  EXPECT_EQ(worker.queue().wakeups(), 0U) << "10 s idle";
  EXPECT_TRUE(worker.shown().empty());

  worker.send(RemoteChange{});
  worker.send(LocalInsert{});  // dropped: within 3 s
  worker.advance(1499);
  // Two wakeups for the two events. The dropped one still wakes the worker, though it changes no
  // picture, and 1499 ms is 1 ms short of the pulse's end.
  EXPECT_EQ(worker.queue().wakeups(), 2U);
  worker.advance(1);  // the pulse's end
  EXPECT_EQ(worker.queue().wakeups(), 3U);
  for (int i = 0; i < 10; ++i) worker.advance(1000);
  // After the pulse no deadline is left, so ten more seconds add nothing.
  EXPECT_EQ(worker.queue().wakeups(), 3U);
  EXPECT_EQ(worker.shown(), (std::vector<TrayFrame>{TrayFrame::ReceiveCalm, TrayFrame::Rest}));

  worker.send(SetPaused{true});
  worker.send(SetPaused{true});  // no change, no icon call
  EXPECT_EQ(worker.shown().back(), TrayFrame::Paused);
  // ReceiveCalm, Rest and Paused: the second pause event woke the worker but chose the frame
  // already shown, so it was not handed on.
  EXPECT_EQ(worker.shown().size(), 3U);
}

// No thread is needed: a closed queue refuses the event by itself.
TEST(TrayMotionWorker, EndsWhenTheQueueClosesAndRefusesLaterEvents) {
  TrayMotionQueue queue;
  queue.close();
  EXPECT_FALSE(queue.send(RemoteChange{}));
}

TEST(TrayMotionStart, PeerHealthFollowsTheGroupStatesProblemAlone) {
  const PeerGroupState group{"host", "h", 1, 0, "none"};
  struct Case {
    const char* name;
    PeerState state;
    std::uint8_t want;
  };
  // Only no_peers has a health of its own; any other problem text ends as a general problem, and
  // no problem at all counts as healthy, with or without a group.
  const Case cases[] = {
      {"no group open (yet)", {}, kPeerHealthOk},
      {"a group without problem", {group, std::nullopt}, kPeerHealthOk},
      {"no peers", {group, "no_peers"}, kPeerHealthNoPeers},
      {"listening failed", {group, "listen_failed"}, kPeerHealthProblem},
      {"removed", {group, "removed"}, kPeerHealthProblem},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_health_at_start(c.state), c.want) << c.name;
}

// The LAN runtime whose group never opens, as while the keyring does not answer: a local copy
// still pulses from the start; without the LAN runtime it does not.
TEST(TrayMotionStart, ALocalCopyPulsesWhileTheGroupNeverOpened) {
  testing::TempDir dir;
  const auto t0 = shell::WaitClock::time_point(std::chrono::hours(5));
  // Repeats the start on a new state: the health is read, one local item arrives and the picture
  // is chosen at the same moment.
  auto local_copy_shows = [&](const PeerRuntime* peer) {
    TrayMotionState state(false, peer_health_at_start(peer));
    state.apply(LocalInsert{}, t0);
    return state.choose(t0);
  };
  // Health is unknown here, and a local pulse needs it to be Ok, so the item is ignored.
  EXPECT_EQ(tray_frame_name(local_copy_shows(nullptr)), tray_frame_name(TrayFrame::Rest)) << "no LAN runtime";

  auto runtime = std::make_shared<PeerRuntime>();
  runtime->runtime = std::make_shared<base::Runtime>(1, 1);
  auto keyring = std::make_shared<platform::MemoryCredentialStore>();
  // Set before the runtime is loaded, so the group cannot open at any point of the test.
  keyring->fail_always(true);
  auto parts = testing::loopback_lan_parts(dir.path(), store::testing::open_test_store(dir.path()), *runtime->runtime);
  parts.keychain = keyring;
  runtime->lan = PeerLan::load(std::move(parts));
  // The result is awaited here, so the health below is read after the failed attempt and not
  // during it.
  auto opened = base::spawn(runtime->runtime->executor(), runtime->lan->ensure_peer_runtime(),
                            boost::asio::use_future)
                    .get();
  ASSERT_FALSE(opened) << "the keyring does not answer";
  // The failed opening leaves no problem in the group state, so the health reads as Ok and the
  // item pulses.
  EXPECT_EQ(tray_frame_name(local_copy_shows(runtime.get())), tray_frame_name(TrayFrame::SendCalm));
}

TEST(TrayFrames, EveryFrameDecodesTo64By64AndTheyDiffer) {
  std::vector<std::vector<std::uint8_t>> seen;
  // Runs over the raw enum values, so it also covers the order and length of the embedded tables
  // up to kTrayFrameCount.
  for (std::size_t i = 0; i < kTrayFrameCount; ++i) {
    auto image = decode_tray_frame(static_cast<TrayFrame>(i));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(image->height, 64);
    // Pixels are compared, not files: two frames that look the same would fail even if their PNG
    // bytes differed.
    for (const auto& other : seen) EXPECT_NE(other, image->rgba);
    seen.push_back(image->rgba);
  }
}

TEST(TrayFrames, TheDecoderRefusesBrokenAndOversizedPictures) {
  const auto png = tray_frame_png(TrayFrame::Rest);
  // The file itself is valid; 64 pixels a side against a limit of 32 is refused after the header,
  // before any pixel is read.
  EXPECT_FALSE(decode_png_rgba(png, 32)) << "larger than the limit";
  // A PNG's header comes first, so half a file can pass the header read and fail only while its
  // pixels are read.
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  EXPECT_FALSE(decode_png_rgba(cut, 64));
  // These bytes lack the PNG signature, so reading the header already fails.
  const std::vector<std::uint8_t> junk(100, 7);
  EXPECT_FALSE(decode_png_rgba(junk, 64));
  // An empty span, with no bytes to read, must come back as an error too.
  EXPECT_FALSE(decode_png_rgba({}, 64));
}

}  // namespace
}  // namespace zorvane::desktop
