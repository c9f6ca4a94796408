#include "desktop/panel/panel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/panel/panel_test_support.hpp"
#include "desktop/app/seams.hpp"

namespace zorvane::desktop {
namespace {

using namespace std::chrono_literals;
using shell::WindowEventKind;
using testing::eventually;
using testing::PanelApp;
using testing::ProcessLog;
using Events = std::vector<std::pair<std::string, std::string>>;

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = std::make_unique<PanelApp>(dir_.path());
    ASSERT_TRUE(init_panel(p_->app_, *p_->panel_));
    install_panel_window_handler(p_->app_, *p_->panel_);
    // The pending-delete timer waits on the clock for the whole test.
    ASSERT_TRUE(eventually([&] { return p_->clock_->waiters() == 1; }));
    mark_ = ProcessLog::mark();
  }
  void TearDown() override { p_.reset(); }

  PanelApp& p() { return *p_; }
  PanelStatusRecord status() { return p().status_->copy(); }

  // The main-thread toggle, as the hotkey flow posts it.
  void toggle(const std::string& source, std::optional<std::uint64_t> epoch = std::nullopt) {
    TriggerJob job;
    job.app = p().app_;
    job.panel = p().panel_;
    job.source = source;
    job.is_hotkey = source == "hotkey";
    job.epoch = epoch.value_or(p().status_->epoch_mirror());
    job.anchor = PanelAnchor{PanelAnchor::Kind::Mouse, {}};
    p().on_main([job]() mutable { toggle_panel(std::move(job)); });
  }
  // Moves the clock by `d` once `n` threads beside the pending-delete timer wait on it.
  void advance_when_waiting(std::chrono::milliseconds d, std::size_t n = 1) {
    ASSERT_TRUE(eventually([&] { return p().clock_->waiters() >= 1 + n; }));
    p().clock_->advance(d);
  }
  // Moves the clock in 10 ms steps until `done` holds (a worker may be between two waits on the
  // clock, so one big step could land before its next wait begins); false after 2 s of clock.
  bool advance_until(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      p().clock_->advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  std::future<bool> hide_async(PanelHideReason reason, std::uint64_t epoch) {
    return std::async(std::launch::async, [app = p().app_, panel = p().panel_, reason, epoch] { return run_panel_hide(app, *panel, reason, epoch); });
  }
  Events panel_events() { return p().memory_window_->page_events(); }
  Events settings_events() { return p().settings_window_->page_events(); }
  void fire(WindowEventKind kind) {
    p().on_main([&] { (void)p().memory_window_->fire(kind); });
  }
  void set_focus(bool focus) {
    auto k = p().memory_window_->knobs();
    k.focus = focus;
    p().memory_window_->set_knobs(k);
  }
  bool logged(const std::string& line) { return ProcessLog::contains(mark_, line); }
  // The tray release worker has let go of what it held.
  bool hold_released() {
    std::lock_guard g(p().panel_state_->tray.mutex);
    return !p().panel_state_->tray.blur_held && !p().panel_state_->tray.outside_click_pending;
  }

  testing::TempDir dir_;
  std::unique_ptr<PanelApp> p_;
  std::uintmax_t mark_ = 0;
};

TEST_F(PanelTest, AShowAndAFadingHideAdvanceTheEpochOnceEachWithTheirEvents) {
  toggle("hotkey");
  EXPECT_EQ(status().epoch, 1u);
  EXPECT_TRUE(status().visible);
  EXPECT_FALSE(status().unfocused);
  EXPECT_EQ(p().memory_window_->ops().back(), "show activate");
  EXPECT_EQ(settings_events(), (Events{{"panel_shown", R"({"seq":1,"passive":false,"source":"hotkey","epoch":1})"}}))
      << "panel_shown goes to every window";

  p().memory_window_->clear_page_events();
  p().settings_window_->clear_page_events();
  auto hide = hide_async(PanelHideReason::Escape, 1);
  ASSERT_TRUE(eventually([&] { return !panel_events().empty(); }));
  EXPECT_EQ(panel_events()[0], (Events::value_type{"panel_will_hide", R"({"seq":1,"reason":"escape","delayMs":90,"epoch":1})"}));
  EXPECT_TRUE(settings_events().empty()) << "panel_will_hide goes to the panel only";
  EXPECT_TRUE(status().visible) << "still fading";
  ASSERT_TRUE(advance_until([&] { return !status().visible; }));
  EXPECT_FALSE(hide.get());
  EXPECT_EQ(status().epoch, 2u);
  EXPECT_FALSE(status().visible);
  EXPECT_EQ(status().last_fade_hide, 1u);
  EXPECT_EQ(panel_events().back(),
            (Events::value_type{"panel_hidden", R"({"forPaste":false,"seq":1,"transient":false,"epoch":2})"}));
  EXPECT_EQ(p().memory_window_->ops().back(), "hide");

  // Hiding a hidden panel answers "hidden" (not cancelled) and changes nothing.
  EXPECT_FALSE(run_panel_hide(p().app_, *p().panel_, PanelHideReason::Escape, 2));
  EXPECT_EQ(status().epoch, 2u);
}

TEST_F(PanelTest, WithAnimationsOffEscapeBlurAndHotkeyHideAtOnce) {
  p().screen().set_animations(false);
  for (auto reason : {PanelHideReason::Escape, PanelHideReason::Blur, PanelHideReason::Hotkey}) {
    toggle("tray");
    p().memory_window_->clear_page_events();
    EXPECT_FALSE(run_panel_hide(p().app_, *p().panel_, reason, status().epoch));
    EXPECT_FALSE(status().visible);
    ASSERT_EQ(panel_events().size(), 1u);
    EXPECT_EQ(panel_events()[0].first, "panel_hidden");
  }
}

// The window fades itself (its page draws no fade of the whole panel): up from 0.6 on an active
// show, down on a fading hide; at full strength at once with animations off, and back to full
// when a fading hide cannot hide the window.
TEST_F(PanelTest, TheWindowFadesInOnAnActiveShowAndOutOnAFadingHide) {
  struct Case {
    const char* name;
    bool animations;
    bool window_lost_while_fading;
    std::vector<std::string> on_show;
    std::vector<std::string> on_hide;
  };
  const Case cases[] = {
      {"a show and a fading hide", true, false, {"0.6->0.6 0", "0.6->1.0 120"}, {"1.0->0.0 85"}},
      {"animations off", false, false, {"1.0->1.0 0"}, {}},
      {"the window gone while it fades", true, true, {"0.6->0.6 0", "0.6->1.0 120"}, {"1.0->0.0 85", "1.0->1.0 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p().screen().set_animations(c.animations);
    const auto before = p().memory_window_->fades().size();
    toggle("hotkey");
    ASSERT_TRUE(status().visible);
    auto fades = p().memory_window_->fades();
    EXPECT_EQ(std::vector<std::string>(fades.begin() + static_cast<std::ptrdiff_t>(before), fades.end()), c.on_show);
    auto k = p().memory_window_->knobs();
    auto hide = hide_async(PanelHideReason::Escape, status().epoch);
    if (c.animations) {
      ASSERT_TRUE(eventually([&] { return status().hiding.has_value(); }));
    }
    if (c.window_lost_while_fading) {
      k.native = false;
      p().memory_window_->set_knobs(k);
    }
    ASSERT_TRUE(advance_until([&] { return hide.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(hide.get(), c.window_lost_while_fading);
    const auto shown = before + c.on_show.size();
    ASSERT_TRUE(eventually([&] { return p().memory_window_->fades().size() >= shown + c.on_hide.size(); }));
    fades = p().memory_window_->fades();
    EXPECT_EQ(std::vector<std::string>(fades.begin() + static_cast<std::ptrdiff_t>(shown), fades.end()), c.on_hide);
    k.native = true;
    p().memory_window_->set_knobs(k);
    if (status().visible) {
      EXPECT_FALSE(run_panel_hide(p().app_, *p().panel_, PanelHideReason::Close, status().epoch));
    }
  }
}

TEST_F(PanelTest, StaleRequestsAreDroppedAndOvertakenFadesCancelled) {
  toggle("hotkey");
  // A hide made for an epoch that is over.
  EXPECT_TRUE(run_panel_hide(p().app_, *p().panel_, PanelHideReason::Escape, 0));
  EXPECT_TRUE(logged("INFO hide request is stale (the panel was shown or hidden since); dropped"));
  EXPECT_TRUE(status().visible);
  EXPECT_TRUE(run_panel_hide(p().app_, *p().panel_, PanelHideReason::Close, 0)) << "an immediate hide that is stale";
  EXPECT_TRUE(status().visible);
}

TEST_F(PanelTest, AShowDuringAFadeCancelsItAndTwoFadesOfOneEpochHideOnce) {
  toggle("hotkey");
  auto first = hide_async(PanelHideReason::Escape, 1);
  ASSERT_TRUE(eventually([&] { return status().hiding == 1u; }));
  auto second = hide_async(PanelHideReason::Blur, 1);
  ASSERT_TRUE(advance_until([&] { return first.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(first.get());
  ASSERT_TRUE(advance_until([&] { return second.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(second.get()) << "the earlier finish of the same epoch hid it";
  EXPECT_EQ(status().epoch, 2u);
  int will = 0, hidden = 0;
  for (const auto& [e, payload] : panel_events()) {
    will += e == "panel_will_hide";
    hidden += e == "panel_hidden";
  }
  EXPECT_EQ(will, 1);
  EXPECT_EQ(hidden, 1);

  // A tray click shows the panel while it fades: the fade is cancelled.
  toggle("hotkey");
  EXPECT_EQ(status().epoch, 3u);
  auto fade = hide_async(PanelHideReason::Escape, 3);
  ASSERT_TRUE(eventually([&] { return status().hiding == 3u; }));
  toggle("tray");
  EXPECT_EQ(status().epoch, 4u);
  EXPECT_EQ(status().hiding, std::nullopt);
  ASSERT_TRUE(advance_until([&] { return fade.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(fade.get());
  EXPECT_EQ(panel_events().back(), (Events::value_type{"panel_hide_cancelled", R"({"epoch":3})"}));
  EXPECT_TRUE(status().visible);
}

TEST_F(PanelTest, AShowWithoutAWindowRollsBackAndAShowWithoutTheFocusWatchesOutsideClicks) {
  auto k = p().memory_window_->knobs();
  k.native = false;
  p().memory_window_->set_knobs(k);
  toggle("hotkey");
  EXPECT_EQ(status(), (PanelStatusRecord{2, false, false, false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(logged("ERROR hotkey: show failed: panel HWND unavailable"));
  EXPECT_TRUE(panel_events().empty());

  k.native = true;
  k.activation = false;
  p().memory_window_->set_knobs(k);
  toggle("hotkey");
  EXPECT_TRUE(status().visible);
  EXPECT_TRUE(status().unfocused);
  EXPECT_TRUE(logged("WARN panel shown without activation (the foreground lock held); click it to focus"));
  EXPECT_TRUE(p().screen().watch_armed());
  EXPECT_TRUE(logged("INFO outside-click hook installed"));

  // Inside, the wheel and a side button: nothing. Outside: right and middle buttons hide.
  const auto rect = p().window_->last_outer_rect().value();
  EXPECT_TRUE(p().screen().press(rect.x + 5, rect.y + 5, 1));
  EXPECT_TRUE(p().screen().press(rect.x - 5, rect.y, 4));
  EXPECT_TRUE(p().screen().press(rect.x - 5, rect.y, 8));
  EXPECT_EQ(p().clock_->waiters(), 1u);
  EXPECT_TRUE(status().visible);
  EXPECT_TRUE(p().screen().press(rect.x + rect.w, rect.y, 3));  // the right edge is outside
  ASSERT_TRUE(advance_until([&] { return !status().visible; }));
  ASSERT_TRUE(eventually([&] { return !p().screen().watch_armed(); }));
  EXPECT_TRUE(logged("INFO outside-click hook removed"));
}

TEST_F(PanelTest, APinnedPanelStaysOnBlurAndUnpinningArmsTheWatch) {
  toggle("hotkey");
  const auto e = status().epoch;
  EXPECT_FALSE(p().on_main([&] { return apply_panel_pin(*p().app_, *p().panel_, e - 1, true); }));
  EXPECT_TRUE(logged("INFO pin request is stale; dropped"));
  EXPECT_TRUE(p().on_main([&] { return apply_panel_pin(*p().app_, *p().panel_, e, true); }));
  EXPECT_TRUE(logged("INFO panel pinned = true"));
  set_focus(false);
  fire(WindowEventKind::FocusLost);
  EXPECT_TRUE(logged("INFO panel lost focus; staying (collapse_on_blur=true)"));
  EXPECT_TRUE(status().unfocused);
  EXPECT_FALSE(p().screen().watch_armed());
  EXPECT_TRUE(p().on_main([&] { return apply_panel_pin(*p().app_, *p().panel_, e, false); }));
  EXPECT_TRUE(p().screen().watch_armed());
  fire(WindowEventKind::FocusGained);
  EXPECT_FALSE(status().unfocused);
  EXPECT_FALSE(p().screen().watch_armed());

  // Unpinned, a focus loss hides (reason blur).
  fire(WindowEventKind::FocusLost);
  EXPECT_TRUE(logged("INFO panel lost focus; hiding"));
  ASSERT_TRUE(advance_until([&] { return !status().visible; }));
}

TEST_F(PanelTest, WithoutCollapseOnBlurThePanelStaysAndNoClicksAreWatched) {
  {
    std::lock_guard g(p().state_->pause_state()->mutex);
    p().state_->pause_state()->collapse_on_blur = false;
  }
  post_hook_resync(p().app_, *p().panel_);
  toggle("hotkey");
  set_focus(false);
  fire(WindowEventKind::FocusLost);
  EXPECT_TRUE(logged("INFO panel lost focus; staying (collapse_on_blur=false)"));
  EXPECT_TRUE(status().unfocused);
  EXPECT_TRUE(status().visible);
  EXPECT_FALSE(p().screen().watch_armed());
  // The setting comes back on: the next resync arms the watch.
  {
    std::lock_guard g(p().state_->pause_state()->mutex);
    p().state_->pause_state()->collapse_on_blur = true;
  }
  post_hook_resync(p().app_, *p().panel_);
  p().on_main([] {});
  EXPECT_TRUE(p().screen().watch_armed());
}

TEST_F(PanelTest, HidingForThePaste) {
  toggle("hotkey");
  ASSERT_TRUE(p().state_->pending_deletes()->schedule({"A"}, 60'000));
  EXPECT_TRUE(p().on_main([&] { return apply_panel_pin(*p().app_, *p().panel_, 1, true); }));

  // Transient: the pin stays, nothing is committed, the page keeps its state.
  auto hidden = hide_panel_for_paste(p().app_, *p().panel_, 1, true);
  ASSERT_TRUE(std::holds_alternative<PasteHide::Hidden>(hidden.outcome));
  EXPECT_EQ(std::get<PasteHide::Hidden>(hidden.outcome).epoch, 2u);
  EXPECT_TRUE(status().pinned);
  EXPECT_EQ(panel_events().back(),
            (Events::value_type{"panel_hidden", R"({"forPaste":true,"seq":1,"transient":true,"epoch":2})"}));
  EXPECT_EQ(p().deleted_->load(), 0);

  // Stale and already hidden: not performed.
  EXPECT_TRUE(std::holds_alternative<PasteHide::NotPerformed>(hide_panel_for_paste(p().app_, *p().panel_, 1, false).outcome));
  EXPECT_TRUE(std::holds_alternative<PasteHide::NotPerformed>(hide_panel_for_paste(p().app_, *p().panel_, 2, false).outcome));

  // The passive re-show after the paste: without the focus, source paste.
  EXPECT_EQ(passive_reshow_panel(p().app_, *p().panel_, 1), std::nullopt);
  EXPECT_TRUE(logged("INFO passive re-show is stale; dropped"));
  EXPECT_EQ(passive_reshow_panel(p().app_, *p().panel_, 2), 3u);
  EXPECT_EQ(p().memory_window_->ops().back(), "show");
  EXPECT_EQ(panel_events().back(), (Events::value_type{"panel_shown", R"({"seq":2,"passive":true,"source":"paste","epoch":3})"}));
  EXPECT_TRUE(status().unfocused);

  // Not transient: unpinned, the pending deletes are committed.
  hidden = hide_panel_for_paste(p().app_, *p().panel_, 3, false);
  ASSERT_TRUE(std::holds_alternative<PasteHide::Hidden>(hidden.outcome));
  EXPECT_FALSE(status().pinned);
  ASSERT_TRUE(eventually([&] { return p().deleted_->load() == 1; }));

  // The native hide fails: the record is restored, no panel_hidden.
  EXPECT_EQ(passive_reshow_panel(p().app_, *p().panel_, 4), 5u);
  auto k = p().memory_window_->knobs();
  k.native = false;
  p().memory_window_->set_knobs(k);
  const auto before = status();
  const auto events = panel_events().size();
  hidden = hide_panel_for_paste(p().app_, *p().panel_, 5, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(hidden.outcome));
  EXPECT_EQ(std::get<std::string>(hidden.outcome), "native hide failed: panel HWND unavailable");
  EXPECT_TRUE(logged("ERROR native hide failed (panel HWND unavailable); state rolled back=true; no panel_hidden sent"));
  EXPECT_EQ(status(), before);
  EXPECT_EQ(panel_events().size(), events);

  // A passive re-show that cannot show: hidden, unpinned, one epoch further.
  k.native = true;
  p().memory_window_->set_knobs(k);
  hidden = hide_panel_for_paste(p().app_, *p().panel_, 5, true);
  ASSERT_TRUE(std::holds_alternative<PasteHide::Hidden>(hidden.outcome));
  k.native = false;
  p().memory_window_->set_knobs(k);
  EXPECT_EQ(passive_reshow_panel(p().app_, *p().panel_, 6), std::nullopt);
  EXPECT_TRUE(logged("ERROR passive re-show failed: panel HWND unavailable"));
  EXPECT_EQ(status().epoch, 8u);
  EXPECT_FALSE(status().visible);
}

TEST_F(PanelTest, TheMainThreadsThreeFailuresReachThePaste) {
  toggle("hotkey");
  // Started but never confirmed: the step fails hard.
  auto k = p().memory_window_->knobs();
  k.hide_throws = true;
  p().memory_window_->set_knobs(k);
  auto r = hide_panel_for_paste(p().app_, *p().panel_, 1, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(r.outcome));
  EXPECT_EQ(std::get<std::string>(r.outcome), "the main thread started the request but did not confirm it in time");
  k.hide_throws = false;
  p().memory_window_->set_knobs(k);

  // Not started within 300 ms: cancelled for good.
  std::latch release(1);
  (void)p().app_->run_on_main_thread([&] { release.wait(); });
  auto late = std::async(std::launch::async, [&] { return hide_panel_for_paste(p().app_, *p().panel_, 2, false); });
  advance_when_waiting(300ms);
  r = late.get();
  release.count_down();
  ASSERT_TRUE(std::holds_alternative<std::string>(r.outcome));
  EXPECT_EQ(std::get<std::string>(r.outcome), "the main thread did not respond in time (cancelled)");

  // The loop has ended.
  p().stop();
  r = hide_panel_for_paste(p().app_, *p().panel_, 2, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(r.outcome));
  EXPECT_EQ(std::get<std::string>(r.outcome), "could not reach the main thread: the event loop has ended");
  EXPECT_EQ(passive_reshow_panel(p().app_, *p().panel_, 2), std::nullopt);
  EXPECT_TRUE(logged("WARN passive re-show not performed: could not reach the main thread: the event loop has ended"));
}

TEST_F(PanelTest, ThePanelStatusForThePaste) {
  EXPECT_EQ(p().on_main([&] { return read_panel_for_paste(*p().panel_, std::nullopt); }), std::nullopt);
  toggle("hotkey");
  const platform::PasteTarget target{42, 7, 9};
  p().status_->update([&](PanelStatusRecord& r) { r.paste_target = target; });
  EXPECT_EQ(p().on_main([&] { return read_panel_for_paste(*p().panel_, std::nullopt); }),
            (PanelForPaste{1, target, false}));
  EXPECT_EQ(p().on_main([&] { return read_panel_for_paste(*p().panel_, 1); }), (PanelForPaste{1, target, false}));
  EXPECT_EQ(p().on_main([&] { return read_panel_for_paste(*p().panel_, 0); }), std::nullopt);

  struct Case {
    std::uint64_t epoch;
    std::optional<platform::PasteTarget> expected;
    std::optional<std::string> refusal;
  } cases[] = {
      {1, target, std::nullopt},
      {0, target, "the panel was shown again before the paste"},
      {1, platform::PasteTarget{42, 7, 10}, "the paste target changed while the paste was being prepared"},
      {1, std::nullopt, "the paste target changed while the paste was being prepared"},
  };
  for (const auto& c : cases) {
    auto r = check_paste_against_panel(*p().panel_, c.epoch, c.expected);
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.refusal);
  }
}

TEST_F(PanelTest, ATrayClickHoldsTheBlurItCausesAndTheReleaseWorkerFindsThePanelFocused) {
  toggle("hotkey");
  tray_press_started(p().app_, *p().panel_);
  set_focus(false);
  fire(WindowEventKind::FocusLost);
  EXPECT_TRUE(logged("INFO panel lost focus during a tray click; held until the click is over"));
  EXPECT_TRUE(status().visible);
  p().clock_->advance(100ms);
  tray_press_released(p().app_, *p().panel_);
  toggle("tray");  // the tray click shows the panel with the focus
  EXPECT_EQ(status().epoch, 2u);
  ASSERT_TRUE(advance_until([&] { return hold_released(); }));
  p().on_main([] {});
  EXPECT_TRUE(status().visible);
  EXPECT_EQ(status().epoch, 2u);
}

TEST_F(PanelTest, AHeldBlurIsReplayedWhenThePanelHasNoFocusAfterTheClick) {
  toggle("hotkey");
  tray_press_started(p().app_, *p().panel_);
  set_focus(false);
  fire(WindowEventKind::FocusLost);
  tray_press_released(p().app_, *p().panel_);
  ASSERT_TRUE(advance_until([&] { return !status().visible; }));
  EXPECT_TRUE(logged("INFO blur held during a tray click: the panel has no focus now"));
  EXPECT_TRUE(logged("INFO panel lost focus; hiding"));
}

TEST_F(PanelTest, AnOutsideClickHeldDuringAPressIsReplayedOnlyForItsOwnPress) {
  auto k = p().memory_window_->knobs();
  k.activation = false;
  p().memory_window_->set_knobs(k);
  toggle("hotkey");
  ASSERT_TRUE(status().unfocused);
  tray_press_started(p().app_, *p().panel_);
  handle_outside_click(p().app_, *p().panel_, 1);
  EXPECT_TRUE(logged("INFO outside click during a tray click; held until the click is over"));
  tray_press_started(p().app_, *p().panel_);  // a second press: the held click was not its own
  tray_press_released(p().app_, *p().panel_);
  ASSERT_TRUE(advance_until([&] { return hold_released(); }));
  p().on_main([] {});
  p().on_main([] {});  // the posted release has run
  EXPECT_TRUE(status().visible);

  tray_press_started(p().app_, *p().panel_);
  handle_outside_click(p().app_, *p().panel_, 1);
  tray_press_released(p().app_, *p().panel_);
  ASSERT_TRUE(advance_until([&] { return !status().visible; }));
  EXPECT_TRUE(logged("INFO outside click held during a tray click; hiding"));
}

TEST_F(PanelTest, TheCursorOverTheTrayIconHoldsABlurWithoutAPress) {
  toggle("hotkey");
  set_cursor_over_tray_icon(*p().panel_, [] { return true; });
  EXPECT_FALSE(hold_for_tray_click(p().app_, *p().panel_, HoldKind::OutsideClick)) << "held, without a worker";
  EXPECT_FALSE(hold_for_tray_click(p().app_, *p().panel_, HoldKind::Blur)) << "within 600 ms of the last hold";
  set_cursor_over_tray_icon(*p().panel_, [] { return false; });
  advance_when_waiting(600ms);  // the release worker of the held blur waits too
  EXPECT_TRUE(hold_for_tray_click(p().app_, *p().panel_, HoldKind::OutsideClick));
}

TEST_F(PanelTest, CloseHidesAtOnceAndTeardownStopsTheWatch) {
  toggle("hotkey");
  auto e = p().on_main([&] { return p().memory_window_->fire(WindowEventKind::CloseRequested); });
  EXPECT_TRUE(e.close_prevented());
  ASSERT_TRUE(eventually([&] { return !status().visible; }));
  for (const auto& [name, payload] : panel_events()) EXPECT_NE(name, "panel_will_hide") << "no fade for close";

  p().on_main([&] { panel_teardown(p().app_, *p().panel_); });
  EXPECT_TRUE(logged("INFO panel monitors torn down"));
  EXPECT_TRUE(p().screen().watch_stopped() || p().screen().watches_started() == 0);
  auto k = p().memory_window_->knobs();
  k.activation = false;
  p().memory_window_->set_knobs(k);
  toggle("hotkey");
  EXPECT_TRUE(status().unfocused);
  EXPECT_FALSE(p().screen().watch_armed()) << "no watch after teardown";
}

}  // namespace
}  // namespace zorvane::desktop
