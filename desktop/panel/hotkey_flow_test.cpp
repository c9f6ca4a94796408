/*
 * Starts the desktop program quietly and sends triggers through the whole flow, from the calling
 * thread through the trigger worker to the toggle on the main thread. The fixture puts recorders
 * in place of the show and the hide, so the tests compare the calls that arrive there, the log
 * lines and the status record left behind. Since the flow runs on other threads, a test first
 * polls for a log line, a recorded call or a queue length, and then drains the main thread before
 * it reads the status. Where the time between trigger and toggle matters, a gate holds the main
 * thread so that toggles pile up behind it.
 */
#include "desktop/panel/hotkey_flow.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/store/history/delete.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/internal/delete.hpp"
#include "desktop/app/desktop_fixture.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/app/seams.hpp"

namespace zorvane::desktop {
namespace {

using testing::Desktop;
using testing::eventually;
using testing::ProcessLog;
using testing::TempDir;

// One call of the replaced show with its arguments, so that a test can compare the whole call at
// once.
struct ShowCall {
  std::uint64_t epoch = 0;
  PanelAnchor anchor;
  PanelShowSource source = PanelShowSource::Other;
  bool was_visible = false;
  friend bool operator==(const ShowCall&, const ShowCall&) = default;
};
struct HideCall {
  PanelHideReason reason = PanelHideReason::Close;
  std::uint64_t epoch = 0;
  friend bool operator==(const HideCall&, const HideCall&) = default;
};

// The panel's window as the tests see it: every show succeeds unless told otherwise.
struct PanelWindow {
  // Guards the recorded lists: the main thread appends to them while the test thread polls.
  std::mutex mutex;
  std::vector<ShowCall> shows;
  std::vector<HideCall> hides;
  std::vector<std::int64_t> items_at_show;
  // Empty except in the history test. While it is set, a show also counts the stored items.
  std::shared_ptr<store::Store> store;

  // Hands out a copy, so the caller can compare it without holding the lock.
  std::vector<ShowCall> show_calls() {
    std::lock_guard g(mutex);
    return shows;
  }
  std::vector<HideCall> hide_calls() {
    std::lock_guard g(mutex);
    return hides;
  }
};

// The program started quietly, with the panel's window stood in for.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<Desktop>(tmp_, std::vector<std::string>{"zorvane", "--autostart"});
    // Registered before start. The lambdas share ownership of the recorder through `w`, so it
    // stays valid for as long as the panel keeps the overrides.
    desktop_->on_built([w = window_](const shell::AppHandle&, const ipc::Services& services) {
      auto o = std::make_shared<SeamOverrides>();
      o->place_and_show_panel = [w](std::uint64_t epoch, const PanelAnchor& anchor, PanelShowSource source,
                                    bool was_visible) -> tl::expected<void, std::string> {
        std::lock_guard g(w->mutex);
        w->shows.push_back({epoch, anchor, source, was_visible});
        // Counted inside the show itself: the number is what the panel would find on opening, not
        // what arrived a moment later.
        if (w->store) w->items_at_show.push_back(*store::count_items(*zorvane::store::StoreAccess::read(*w->store)));
        // An empty result means success, so the flow treats the panel as shown and does not roll
        // back.
        return {};
      };
      o->spawn_panel_hide = [w](PanelHideReason reason, std::uint64_t epoch) {
        std::lock_guard g(w->mutex);
        w->hides.push_back({reason, epoch});
      };
      services.panel.get()->set_overrides(o);
    });
    ASSERT_TRUE(desktop_->start());
    // A true result means failure here, not readiness.
    ASSERT_FALSE(desktop_->ready()) << "start-up failed";
    app_ = desktop_->app();
    flow_panel_ = desktop_->panel();
    panel_ = flow_panel_->status();
    ASSERT_TRUE(panel_);
  }
  void TearDown() override {
    // A test that ended early may have left the main thread held; it has to run again before stop
    // can end the program.
    gate_.open();
    // The fixture's own references go before the stop, so that they do not keep the panel or the
    // application alive through it.
    panel_.reset();
    flow_panel_.reset();
    app_.reset();
    EXPECT_EQ(desktop_->stop(), 0);
  }

  // Puts the status straight into a state, with no show or hide behind it. The epoch mirror
  // follows the update, so a trigger made without an epoch sees the new value.
  void set_panel(std::uint64_t epoch, bool visible) {
    (void)panel_->update([&](PanelStatusRecord& r) {
      r.epoch = epoch;
      r.visible = visible;
    });
  }
  // Until every task posted to the main thread so far has run.
  void drain_main_thread() { ASSERT_TRUE(run_on_main_thread_wait(*app_, [] {})); }
  // The messages since `mark` once `last` has been logged.
  std::vector<std::string> messages_until(std::uintmax_t mark, const std::string& last) {
    // EXPECT and not ASSERT, since the method returns a value. After a timeout the messages so far
    // are still returned, and the caller's comparison shows what came instead.
    EXPECT_TRUE(eventually([&] { return ProcessLog::contains(mark, last); })) << last;
    return ProcessLog::messages_since(mark);
  }

  TempDir tmp_;
  std::shared_ptr<PanelWindow> window_ = std::make_shared<PanelWindow>();
  std::unique_ptr<Desktop> desktop_;
  shell::AppHandle app_;
  std::shared_ptr<Panel> flow_panel_;
  std::shared_ptr<PanelStatus> panel_;
  testing::MainThreadGate gate_;
};

// ShowInPlace is a show of a panel that is already visible: it gets a new epoch like any show, but
// `was_visible` tells the window side not to place it again.
enum class Outcome { Show, ShowInPlace, Close, Stale };

// Runs seven sources against four panel states, 28 rounds in all, and checks the log, the recorded
// calls and the status after each one.
TEST_F(FlowTest, EachSourceShowsClosesOrIsStaleByThePanelAndTheEpochItFinds) {
  struct Source {
    std::string text;
    PanelShowSource code;
    PanelAnchor::Kind anchor;
  };
  const std::vector<Source> sources = {
      {"hotkey", PanelShowSource::Hotkey, PanelAnchor::Kind::Mouse},
      {"tray", PanelShowSource::Tray, PanelAnchor::Kind::Center},
      {"launch", PanelShowSource::Launch, PanelAnchor::Kind::Center},
      {"single_instance", PanelShowSource::Launch, PanelAnchor::Kind::Center},
      {"favorites", PanelShowSource::Favorites, PanelAnchor::Kind::Mouse},
      {"debug_env", PanelShowSource::Other, PanelAnchor::Kind::Mouse},
      {"Hotkey", PanelShowSource::Other, PanelAnchor::Kind::Mouse},  // exact bytes: not the hotkey
  };
  // `current` says whether the trigger's epoch is the panel's. An old epoch makes a trigger stale,
  // with one exception: the tray still shows a hidden panel.
  struct Case {
    bool visible;
    bool current;
    Outcome hotkey, tray, other;
  };
  const std::vector<Case> table = {
      {false, true, Outcome::Show, Outcome::Show, Outcome::Show},
      {false, false, Outcome::Stale, Outcome::Show, Outcome::Stale},
      {true, true, Outcome::Close, Outcome::ShowInPlace, Outcome::ShowInPlace},
      {true, false, Outcome::Stale, Outcome::Stale, Outcome::Stale},
  };
  // Above 0, so that the old epoch, kCur - 1, does not wrap: a current job carries 10 and an old
  // one 9.
  constexpr std::uint64_t kCur = 10;
  for (const auto& c : table) {
    for (const auto& s : sources) {
      SCOPED_TRACE(s.text + (c.visible ? " visible" : " hidden") + (c.current ? " current" : " old"));
      const Outcome want = s.text == "hotkey" ? c.hotkey : s.text == "tray" ? c.tray : c.other;
      // Set again in each round, because a show in the round before has moved the epoch to 11.
      set_panel(kCur, c.visible);
      const std::uint64_t job_epoch = c.current ? kCur : kCur - 1;
      // The recorders keep the calls of earlier rounds, so a round is judged by what it adds to
      // these counts.
      const auto shows = window_->show_calls().size();
      const auto hides = window_->hide_calls().size();
      const auto mark = ProcessLog::mark();
      start_hotkey_flow(app_, *flow_panel_, s.text, job_epoch);

      std::string last;
      switch (want) {
        case Outcome::Show:
        case Outcome::ShowInPlace: last = "INFO " + s.text + ": panel shown"; break;
        case Outcome::Close: last = "INFO " + s.text + ": toggling the visible panel closed"; break;
        case Outcome::Stale:
          last = "INFO " + s.text + ": stale request (epoch " + std::to_string(job_epoch) + " is over); ignored";
          break;
      }
      // The exact list: an extra line fails as much as a missing one. No window has the focus in
      // this test, hence the unavailable target.
      const std::vector<std::string> expected = {
          "INFO hotkey flow triggered (source=" + s.text + ")",
          "INFO hotkey flow step 1: target unavailable (paste will copy only) (source=" + s.text + ")",
          last,
      };
      EXPECT_EQ(messages_until(mark, last), expected);
      // The toggle that wrote the line may still be at work; a task queued behind it returns once
      // it is done.
      drain_main_thread();

      const auto after = panel_->copy();
      const auto show_calls = window_->show_calls();
      const auto hide_calls = window_->hide_calls();
      if (want == Outcome::Show || want == Outcome::ShowInPlace) {
        ASSERT_EQ(show_calls.size(), shows + 1);
        // The window side is given the new epoch, 11, and not the 10 the trigger was made for.
        EXPECT_EQ(show_calls.back(),
                  (ShowCall{kCur + 1, PanelAnchor{s.anchor, {}}, s.code, want == Outcome::ShowInPlace}));
        EXPECT_EQ(after.epoch, kCur + 1);
        EXPECT_TRUE(after.visible);
        EXPECT_EQ(panel_->epoch_mirror(), kCur + 1);
      } else {
        // A close leaves the record at epoch 10 and visible as well: the hide that would change it
        // is merely recorded here.
        EXPECT_EQ(show_calls.size(), shows);
        EXPECT_EQ(after.epoch, kCur);
        EXPECT_EQ(after.visible, c.visible);
      }
      if (want == Outcome::Close) {
        ASSERT_EQ(hide_calls.size(), hides + 1);
        EXPECT_EQ(hide_calls.back(), (HideCall{PanelHideReason::Hotkey, job_epoch}));
      } else {
        EXPECT_EQ(hide_calls.size(), hides);
      }
    }
  }
}

// Starts from a visible panel that is unfocused, pinned and in the middle of a fade, and shows it
// again from the tray.
TEST_F(FlowTest, AShowClearsTheFocusAndFadeButKeepsThePinAndTheLastFade) {
  (void)panel_->update([](PanelStatusRecord& r) {
    r.epoch = 4;
    r.visible = true;
    r.unfocused = true;
    r.pinned = true;
    // A fade of epoch 4 is under way. The show must take this mark away, or a later hide would
    // join a fade that no longer counts.
    r.hiding = 4;
    r.last_fade_hide = 2;
  });
  start_hotkey_flow(app_, *flow_panel_, "tray", std::nullopt);
  ASSERT_TRUE(eventually([&] { return window_->show_calls().size() == 1; }));
  drain_main_thread();
  const auto r = panel_->copy();
  EXPECT_EQ(r.epoch, 5u);
  EXPECT_TRUE(r.visible);
  EXPECT_FALSE(r.unfocused);
  EXPECT_TRUE(r.pinned);
  EXPECT_EQ(r.hiding, std::nullopt);
  // Kept, so that a late second finish of fade 2 is still recognised as one already carried out.
  EXPECT_EQ(r.last_fade_hide, std::optional<std::uint64_t>(2));
}

// The main thread is held, so the four triggers all read epoch 0. The first one shows the panel
// and moves it to 1, which leaves the other three stale; the tray is no exception here, as the
// panel is visible by then.
TEST_F(FlowTest, TriggersAreHandledInOrderAndAPressMadeBeforeTheShowRanIsStale) {
  gate_.close(*app_);
  const auto mark = ProcessLog::mark();
  start_hotkey_flow(app_, *flow_panel_, "hotkey", std::nullopt);
  start_hotkey_flow(app_, *flow_panel_, "hotkey", std::nullopt);
  start_hotkey_flow(app_, *flow_panel_, "tray", std::nullopt);
  start_hotkey_flow(app_, *flow_panel_, "favorites", std::nullopt);
  // Waits until the worker has posted all four toggles, so that the drain's task is queued behind
  // them.
  ASSERT_TRUE(eventually([&] { return desktop_->probe().queued() == 4; }));
  gate_.open();
  drain_main_thread();
  std::vector<std::string> decisions;
  for (const auto& m : ProcessLog::messages_since(mark)) {
    // Leaves out the lines of the first stage, which come from the triggering thread, and keeps
    // the main thread's decisions.
    if (m.find("hotkey flow") == std::string::npos) decisions.push_back(m);
  }
  EXPECT_EQ(decisions, (std::vector<std::string>{
                           "INFO hotkey: panel shown",
                           "INFO hotkey: stale request (epoch 0 is over); ignored",
                           "INFO tray: stale request (epoch 0 is over); ignored",
                           "INFO favorites: stale request (epoch 0 is over); ignored",
                       }));
  EXPECT_EQ(panel_->copy().epoch, 1u);
  // Made after the show: closes it.
  start_hotkey_flow(app_, *flow_panel_, "hotkey", std::nullopt);
  ASSERT_TRUE(eventually([&] { return window_->hide_calls().size() == 1; }));
  EXPECT_EQ(window_->hide_calls()[0], (HideCall{PanelHideReason::Hotkey, 1}));
}

// A target found at the toggle replaces the one from the trigger: 50 then 51 keeps 51, while 50
// then no window keeps 50. Window 52 carries the program's own process id and does not become a
// target.
TEST_F(FlowTest, ThePasteTargetIsTheWindowFocusedAtTheToggleElseTheOneAtTheTrigger) {
  auto& windows = desktop_->windows();
  windows.add_window(50, platform::WindowFacts{777, 5, true, false});
  windows.add_window(51, platform::WindowFacts{778, 6, true, false});
  windows.add_window(52, platform::WindowFacts{platform::MemoryWindows::kOwnProcessId, 7, true, false});
  struct Case {
    std::string name;
    platform::WindowId at_trigger;
    platform::WindowId at_toggle;
    bool captured;
    std::optional<platform::PasteTarget> kept;
  };
  const std::vector<Case> cases = {
      {"focus moved", 50, 51, true, platform::PasteTarget{51, 778, 6}},
      {"focus lost", 50, 0, true, platform::PasteTarget{50, 777, 5}},
      {"own window", 52, 52, false, std::nullopt},
      {"nothing focused", 0, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the panel visible at epoch 1; hiding it makes this trigger a plain show
    // again.
    set_panel(0, false);
    windows.set_active(c.at_trigger);
    gate_.close(*app_);
    const auto mark = ProcessLog::mark();
    start_hotkey_flow(app_, *flow_panel_, "favorites", std::nullopt);
    // Checked without waiting, since the first stage logs this before start_hotkey_flow returns.
    EXPECT_TRUE(ProcessLog::contains(mark, std::string("INFO hotkey flow step 1: target ") +
                                               (c.captured ? "captured" : "unavailable (paste will copy only)") +
                                               " (source=favorites)"));
    ASSERT_TRUE(eventually([&] { return desktop_->probe().queued() == 1; }));
    // The focus moves after the job has been queued and before the toggle can run, so the two
    // captures see different windows.
    windows.set_active(c.at_toggle);
    gate_.open();
    drain_main_thread();
    EXPECT_EQ(panel_->copy().paste_target, c.kept);
  }
}

TEST_F(FlowTest, AShowThatFailsIsRolledBackAndLogged) {
  auto overrides = flow_panel_->overrides();
  overrides->place_and_show_panel = nullptr;  // the real show, whose native window is gone
  drain_main_thread();
  auto panel_window = desktop_->probe().windows->window("panel");
  ASSERT_TRUE(panel_window);
  auto knobs = panel_window->knobs();
  knobs.native = false;
  panel_window->set_knobs(knobs);
  const auto mark = ProcessLog::mark();
  start_hotkey_flow(app_, *flow_panel_, "hotkey", std::nullopt);
  messages_until(mark, "ERROR hotkey: show failed: panel HWND unavailable");
  drain_main_thread();
  const auto r = panel_->copy();
  // The epoch goes on to 2 and not back to 0, so a request made for the failed show cannot match
  // the panel later.
  EXPECT_FALSE(r.visible);
  EXPECT_EQ(r.epoch, 2u);  // shown at 1, rolled back to 2
  EXPECT_EQ(panel_->epoch_mirror(), 2u);
  EXPECT_EQ(panel_->snapshot(), (PanelSnapshot{2, false, false, false}));
}

TEST_F(FlowTest, ATriggerDuringShutDownOnlyLogsItsTwoLines) {
  set_panel(3, false);
  gate_.close(*app_);
  // Set while the toggle waits in the queue: the toggle itself has to notice it and leave the
  // panel and the log alone.
  desktop_->state()->closing.store(true);
  const auto mark = ProcessLog::mark();
  start_hotkey_flow(app_, *flow_panel_, "hotkey", std::nullopt);
  ASSERT_TRUE(eventually([&] { return desktop_->probe().queued() == 1; }));
  gate_.open();
  drain_main_thread();
  EXPECT_EQ(ProcessLog::messages_since(mark),
            (std::vector<std::string>{"INFO hotkey flow triggered (source=hotkey)",
                                      "INFO hotkey flow step 1: target unavailable (paste will copy only) (source=hotkey)"}));
  EXPECT_TRUE(window_->show_calls().empty());
  EXPECT_EQ(panel_->copy().epoch, 3u);
  // Put back, so that TearDown stops the program from the same state as in the other tests.
  desktop_->state()->closing.store(false);
}

// Copies and triggers with no wait in between. The counts 1 to 5 come out right because the worker
// has the watcher take in the copy before it posts the toggle.
TEST_F(FlowTest, TheItemCopiedJustBeforeTheTriggerIsInTheHistoryWhenThePanelShows) {
  window_->store = desktop_->state()->core();
  for (int i = 0; i < 5; ++i) {
    desktop_->copy("copied before the trigger " + std::to_string(i), testing::kXclipWindow);
    // Hidden again for each round; a hotkey press would otherwise close the panel that the last
    // round left visible.
    set_panel(0, false);
    start_hotkey_flow(app_, *flow_panel_, "hotkey", std::nullopt);
    ASSERT_TRUE(eventually([&] { return window_->show_calls().size() == static_cast<std::size_t>(i + 1); }));
  }
  std::lock_guard g(window_->mutex);
  EXPECT_EQ(window_->items_at_show, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // Ends the counting and gives up the recorder's share of the store before the program stops.
  window_->store.reset();
}

// Moving the status to epoch 7 must show in the mirror at once, and a trigger without an epoch
// must then count as current and not as stale.
TEST_F(FlowTest, ThePanelEpochMirrorIsWhatATriggerWithoutAnEpochUses) {
  EXPECT_EQ(current_panel_epoch(*flow_panel_), std::optional<std::uint64_t>(0));
  set_panel(7, true);
  EXPECT_EQ(current_panel_epoch(*flow_panel_), std::optional<std::uint64_t>(7));
  start_hotkey_flow(app_, *flow_panel_, "hotkey", std::nullopt);  // epoch 7, visible: closes
  ASSERT_TRUE(eventually([&] { return window_->hide_calls().size() == 1; }));
  EXPECT_EQ(window_->hide_calls()[0], (HideCall{PanelHideReason::Hotkey, 7}));
}

}  // namespace
}  // namespace zorvane::desktop
