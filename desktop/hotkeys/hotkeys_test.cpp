/*
 * Drives hotkey registration through an in-memory backend inside a running desktop application:
 * how specs are normalised, what start-up registers, and how probes and updates behave when posted
 * to the main thread. The timing tests use a manual clock and hold the main thread up in two ways:
 * a closed MainThreadGate keeps a posted step from starting, while GatedHotkeys stops a step
 * already inside its registration. Such a test starts the call on another thread, waits until that
 * call sits on the clock, and only then advances the time. Both gates have to be open again before
 * the application is stopped.
 */
#include "desktop/hotkeys/hotkeys.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "desktop/app/desktop_fixture.hpp"
#include "core/store/fs_checks.hpp"
#include "base/text.hpp"
#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/app/seams.hpp"

namespace zorvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Desktop;
using testing::eventually;
using testing::ProcessLog;
using testing::TempDir;

// Registrations that wait at a gate the test opens: keeps the main thread inside a step.
class GatedHotkeys final : public platform::HotkeyBackend {
 public:
  explicit GatedHotkeys(std::shared_ptr<platform::MemoryHotkeys> inner) : inner_(std::move(inner)) {}
  // The attempt is counted before the wait, so a test that sees entered() rise knows that the step
  // is running and not merely queued. The inner grab runs after the lock is dropped, and probes
  // pass through here as well as updates.
  tl::expected<std::unique_ptr<platform::HotkeyGrab>, std::string> grab(std::uint32_t id,
                                                                       platform::HotkeySpec spec) override {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      cv_.notify_all();
      // Waiting gives up the mutex, which lets entered() and release() in while the main thread is
      // stuck here. With the gate open the predicate is true at once and nothing waits.
      cv_.wait(lock, [&] { return !held_; });
    }
    return inner_->grab(id, spec);
  }
  // Stops grabs that come later; one already past its wait carries on.
  void hold() {
    std::lock_guard g(mutex_);
    held_ = true;
  }
  void release() {
    {
      // The flag changes under the lock so that a grab which has just checked it cannot miss the
      // notification and sleep on.
      std::lock_guard g(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  unsigned entered() {
    std::lock_guard g(mutex_);
    return entered_;
  }

 private:
  std::shared_ptr<platform::MemoryHotkeys> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  // Never reset, and registrations made before a test's own step count too, so tests compare it
  // with a value read beforehand.
  unsigned entered_ = 0;
};

// Both functions get the same specs, and their results part in two places: "Alt+Backquote" is
// rewritten to "Ctrl+`" for the shell only, and a spec that does not parse stays as trimmed text
// for the shell but is an error for the user.
TEST(Hotkeys, TheSpecIsNormalisedForTheShellAndValidatedForTheUser) {
  struct Case {
    std::string spec;
    std::string normalized;
    tl::expected<std::string, std::string> validated;
  };
  // A doubled plus can be valid: in "Ctrl++" the second one is the key and comes out as "=", while
  // in "Ctrl++V" it stands where a key should and the spec is refused. Modifiers come out in a
  // fixed order, whatever order they were typed in.
  const std::vector<Case> cases = {
      {"  Alt+Backquote ", "Ctrl+`", "Alt+`"},
      {" ctrl + shift + v ", "Ctrl+Shift+V", "Ctrl+Shift+V"},
      {"Shift+Ctrl+Meta+KeyA", "Ctrl+Shift+Meta+A", "Ctrl+Shift+Meta+A"},
      {"Ctrl++", "Ctrl+=", "Ctrl+="},
      {"F9", "F9", "F9"},
      {" Ctrl+Foo ", "Ctrl+Foo",
       tl::unexpected(std::string("INVALID_HOTKEY:invalid hotkey spec: unrecognized hotkey token 'Foo' in 'Ctrl+Foo'"))},
      {"   ", "", tl::unexpected(std::string("INVALID_HOTKEY:invalid hotkey spec: hotkey spec is empty"))},
      {"Ctrl++V", "Ctrl++V", tl::unexpected(std::string("INVALID_HOTKEY:invalid hotkey spec: unexpected '+' in 'Ctrl++V'"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(normalize_hotkey(c.spec), c.normalized);
    // Taken after normalize_hotkey, so the messages compared below are those of the validation
    // alone.
    const auto mark = ProcessLog::mark();
    EXPECT_EQ(validate_settings_hotkey(c.spec, "set_settings"), c.validated);
    if (!c.validated) {
      // The log carries the parse error without the prefix that the page gets, so the prefix is
      // cut off before comparing.
      const std::string detail = c.validated.error().substr(std::string("INVALID_HOTKEY:").size());
      EXPECT_EQ(ProcessLog::messages_since(mark),
                std::vector<std::string>{"WARN set_settings rejected invalid hotkey '" +
                                         std::string(base::trim_white_space(c.spec)) + "': " + detail});
    } else {
      EXPECT_TRUE(ProcessLog::messages_since(mark).empty());
    }
  }
}

store::SettingsPatch hotkey_patch(std::string spec) {
  store::SettingsPatch patch;
  patch.hotkey = std::move(spec);
  return patch;
}

// Puts `spec` into the settings of the data directory before the program starts.
void store_hotkey_setting(const std::filesystem::path& data, const std::string& spec) {
  // The spec is stored as given, so a test can plant one that validate_settings_hotkey would
  // refuse. A failed ASSERT in here leaves only this helper; the calling test goes on.
  auto s = store::open_store(data, store::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "T", "linux"},
                             [](const std::filesystem::path& p) { return store::dir_probe(p); });
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->update_settings(hotkey_patch(spec)));
}

// The `settings_changed` events the panel's page has been sent.
std::size_t settings_events(Desktop& desktop) {
  // Without an application, or with a window of another kind, the pointer is null and the count 0,
  // so this can be polled at any stage of start-up.
  auto* w = dynamic_cast<shell::MemoryWindow*>(desktop.app() ? desktop.app()->window("panel").get() : nullptr);
  if (!w) return 0;
  std::size_t n = 0;
  for (const auto& [name, payload] : w->page_events()) n += name == "settings_changed" ? 1 : 0;
  return n;
}

// Crosses a free or taken hotkey with a data directory that is or is not overridden. Start-up has
// to go on in all four cases and send the panel's page one `settings_changed`; the override
// matters only for whether a failure is recorded as the hotkey error.
TEST(Hotkeys, StartUpRegistersTheSummonHotkeyOrWarnsAndGoesOn) {
  struct Case {
    std::string name;
    bool override_dir;
    bool occupied;
  };
  for (const auto& c : std::vector<Case>{{"registered", true, false},
                                         {"taken, override", true, true},
                                         {"taken, no override", false, true},
                                         {"registered, no override", false, false}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    MapEnvironment env;
    if (!c.override_dir) env.set("ZORVANE_DATA_DIR", "");
    Desktop desktop(tmp, {"zorvane", "--autostart"}, env);
    // Has to come before start(), which makes the registration that is meant to be refused.
    if (c.occupied) desktop.hotkeys().occupy("Ctrl+`");
    const auto mark = ProcessLog::mark();
    ASSERT_TRUE(desktop.start());
    // ready() tells of a failed start-up, so false is the good outcome.
    ASSERT_FALSE(desktop.ready()) << "start-up failed";
    auto summon = desktop.summon_hotkey();
    const std::string refusal =
        "hotkey registration failed: RegisterHotKey(Ctrl+`) failed (may be occupied by another app): " +
        std::string(platform::MemoryHotkeys::kOccupiedText);
    // Pages opened before the registration had its outcome (the tour's setup step, the settings'
    // banner) learn it: `settings_changed` follows the outcome, whichever it is.
    EXPECT_TRUE(eventually([&] { return settings_events(desktop) == 1; })) << settings_events(desktop);
    if (c.occupied) {
      // The log keeps the system's reason; the pages' text leaves it out.
      EXPECT_TRUE(ProcessLog::contains(mark, "WARN failed to register initial hotkey 'Ctrl+`': " + refusal));
      EXPECT_FALSE(summon->registered());
      EXPECT_EQ(summon->hotkey_error(),
                c.override_dir ? std::nullopt
                               : std::optional<std::string>(
                                     "Ctrl+`: hotkey registration failed: RegisterHotKey(Ctrl+`) failed (may be occupied by another app)"));
      EXPECT_TRUE(ProcessLog::contains(mark, "INFO quiet launch; staying in the tray"));  // start-up went on
    } else {
      EXPECT_TRUE(ProcessLog::contains(mark, "INFO global hotkey registered: Ctrl+`"));
      EXPECT_TRUE(summon->registered());
      EXPECT_EQ(summon->hotkey_error(), std::nullopt);
      EXPECT_EQ(desktop.hotkeys().registered(), std::vector<std::string>{"Ctrl+`"});
      // A press starts the hotkey flow.
      const auto press = ProcessLog::mark();
      // The log is checked without polling, so the flow's message has to be written by the time
      // press() returns.
      ASSERT_TRUE(desktop.hotkeys().press("Ctrl+`"));
      EXPECT_TRUE(ProcessLog::contains(press, "INFO hotkey flow triggered (source=hotkey)"));
    }
    // Holds for the refused cases too: the spec is set when the summon hotkey is created, not when
    // it registers.
    EXPECT_EQ(summon->registered_spec(), "Ctrl+`");
    // The test's share has to go before stop(): kept, it could hold the hotkey alive, and so
    // registered, beyond the end of the application.
    summon.reset();
    EXPECT_EQ(desktop.stop(), 0);
    EXPECT_TRUE(desktop.hotkeys().registered().empty());  // the hotkey ends with the application
  }
}

// The stored text is trimmed but otherwise kept, since it does not parse; the parse error comes up
// only at registration. It therefore appears without the "INVALID_HOTKEY:" prefix, which belongs
// to the user-facing validation.
TEST(Hotkeys, AnInvalidStoredHotkeyIsKeptAsTextAndFailsToRegister) {
  TempDir tmp;
  store_hotkey_setting(tmp.path() / "data", "  Ctrl+Foo ");
  Desktop desktop(tmp, {"zorvane", "--autostart"});
  const auto mark = ProcessLog::mark();
  ASSERT_TRUE(desktop.start());
  EXPECT_TRUE(ProcessLog::contains(
      mark, "WARN failed to register initial hotkey 'Ctrl+Foo': invalid hotkey spec: unrecognized hotkey token 'Foo' in 'Ctrl+Foo'"));
  EXPECT_EQ(desktop.summon_hotkey()->registered_spec(), "Ctrl+Foo");
  EXPECT_EQ(desktop.stop(), 0);
}

// The running program on a manual clock, with its registrations behind a gate.
class HotkeyStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<Desktop>(tmp_, std::vector<std::string>{"zorvane", "--autostart"}, MapEnvironment{},
                                         clock_);
    gated_ = std::make_shared<GatedHotkeys>(desktop_->shared_hotkeys());
    // Has to precede start(): the summon hotkey keeps the backend it was created with for good, so
    // a later swap would leave its registrations outside the gate.
    desktop_->use_hotkey_backend(gated_);
    ASSERT_TRUE(desktop_->start());
    ASSERT_FALSE(desktop_->ready());
    app_ = desktop_->app();
    ASSERT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+`"});
    // The pending-delete timer, the automatic clipboard worker and the tray motion worker wait on
    // the clock for good.
    ASSERT_TRUE(eventually([&] { return clock_->waiters() == kIdleWaiters; })) << clock_->waiters();
  }
  // Runs after a failed assertion too, when a gate may still be shut. Both are opened first
  // because the application cannot wind down while its main thread is held in a step.
  void TearDown() override {
    gated_->release();
    gate_.open();
    app_.reset();
    EXPECT_EQ(desktop_->stop(), 0);
  }
  platform::MemoryHotkeys& hotkeys() { return desktop_->hotkeys(); }

  // Waits for a waiter beyond the idle ones before moving the clock. Time advanced before the
  // caller has begun to wait would not count towards its limit, and the call would then never time
  // out.
  void advance_when_waiting(std::chrono::milliseconds d) {
    ASSERT_TRUE(eventually([&] { return clock_->waiters() > kIdleWaiters; }));
    clock_->advance(d);
  }
  // Advances the clock in small steps until `f` is ready; the time advanced in all.
  template <class T>
  std::chrono::milliseconds advance_until_ready(std::future<T>& f) {
    std::chrono::milliseconds total{0};
    // The cap is in manual time and keeps a call that never answers from hanging the test: 60 s in
    // steps of 250 ms is 240 rounds, each waiting up to 5 ms of real time, so about 1.2 s.
    while (f.wait_for(5ms) != std::future_status::ready && total < 60s) {
      clock_->advance(250ms);
      total += 250ms;
    }
    return total;
  }

  // The baseline for telling that a step's caller waits: any waiter above it is taken for one. A
  // further thread that waits on the clock for good has to be counted here, or SetUp fails.
  static constexpr std::size_t kIdleWaiters = 3;

  // Declared before the application and so destroyed after it: the directory outlasts the program
  // that uses it.
  TempDir tmp_;
  std::shared_ptr<shell::ManualWaitClock> clock_ = std::make_shared<shell::ManualWaitClock>();
  std::unique_ptr<Desktop> desktop_;
  std::shared_ptr<GatedHotkeys> gated_;
  shell::AppHandle app_;
  testing::MainThreadGate gate_;
};

TEST_F(HotkeyStepTest, AProbeAnswersWhetherTheSpecIsFreeAndLeavesNothingRegistered) {
  hotkeys().occupy("Ctrl+Alt+H");
  struct Case {
    std::string hotkey;
    bool answer;
  };
  for (const auto& c : std::vector<Case>{{"ctrl+`", false},  // the summon hotkey itself
                                         {"Ctrl+`", false},
                                         {"Ctrl+Shift+Y", true},
                                         {"Ctrl+Alt+H", false},  // another program holds it
                                         {"", false},
                                         {"Ctrl+Foo", false}}) {
    SCOPED_TRACE(c.hotkey);
    const auto mark = ProcessLog::mark();
    // Comparing with a plain bool also demands success: a spec that does not parse has to give the
    // value false, not an error. The test's own thread plays the worker that waits for the main
    // thread.
    EXPECT_EQ(probe_hotkey(app_, desktop_->hotkey_links(), c.hotkey), c.answer);
    // Checked straight after the answer, so a free spec such as "Ctrl+Shift+Y", registered on
    // trial, has to be released before the probe replies.
    EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+`"});
    if (c.hotkey == "Ctrl+Foo") {
      // The log names the command that ran.
      EXPECT_TRUE(ProcessLog::contains(mark, "WARN probe_hotkey rejected invalid hotkey 'Ctrl+Foo': invalid hotkey spec: "
                                             "unrecognized hotkey token 'Foo' in 'Ctrl+Foo'"));
    }
  }
}

// The updates build on each other, each passing as the old spec what the one before left behind:
// "Ctrl+`", then "Ctrl+Shift+V", which outlives two refusals, then "Ctrl+Alt+J". Reordering them
// breaks the expectations further down.
TEST_F(HotkeyStepTest, AnUpdateReplacesTheSummonHotkeyOrPutsTheOldOneBack) {
  auto summon = desktop_->summon_hotkey();
  // The same spec: the old hotkey is stopped first, so it registers again.
  auto mark = ProcessLog::mark();
  EXPECT_TRUE(update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+`", "Ctrl+`"));
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO re-registered global hotkey: Ctrl+`"));

  EXPECT_TRUE(update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+`", "Ctrl+Shift+V"));
  EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+Shift+V"});
  EXPECT_EQ(summon->registered_spec(), "Ctrl+Shift+V");

  // Taken by another program: the old one works again, the caller gets the refusal.
  hotkeys().occupy("Ctrl+Alt+K");
  mark = ProcessLog::mark();
  const std::string refusal =
      "hotkey registration failed: RegisterHotKey(Ctrl+Alt+K) failed (may be occupied by another app): " +
      std::string(platform::MemoryHotkeys::kOccupiedText);
  EXPECT_EQ(update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+Shift+V", "Ctrl+Alt+K"), tl::unexpected(refusal));
  EXPECT_TRUE(ProcessLog::contains(mark, "WARN failed to register hotkey 'Ctrl+Alt+K': " + refusal +
                                             "; restoring 'Ctrl+Shift+V'"));
  EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+Shift+V"});
  EXPECT_EQ(summon->registered_spec(), "Ctrl+Shift+V");
  mark = ProcessLog::mark();
  // Being listed as registered is not enough; the restored hotkey must also have its press handler
  // again.
  ASSERT_TRUE(hotkeys().press("Ctrl+Shift+V"));
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO hotkey flow triggered (source=hotkey)"));

  // Both fail: no summon hotkey, the registered spec unchanged.
  hotkeys().fail_next_registrations(2);
  EXPECT_FALSE(update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+Shift+V", "Ctrl+Alt+J"));
  EXPECT_TRUE(hotkeys().registered().empty());
  EXPECT_FALSE(summon->registered());
  EXPECT_EQ(summon->registered_spec(), "Ctrl+Shift+V");
  // From none: the stop is skipped.
  EXPECT_TRUE(update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+Shift+V", "Ctrl+Alt+J"));
  EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+Alt+J"});
}

TEST_F(HotkeyStepTest, AStepTheBusyMainThreadHasNotStartedInThreeSecondsNeverRuns) {
  auto summon = desktop_->summon_hotkey();
  // Counting attempts also catches a late probe, which would register and release again and so
  // leave no trace in registered().
  const auto attempts = hotkeys().registration_attempts();
  gate_.close(*app_);
  auto probe = std::async(std::launch::async, [&] { return probe_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+Shift+Y"); });
  advance_when_waiting(3s);
  EXPECT_EQ(probe.get(), tl::unexpected(std::string("hotkey probe timed out")));
  auto update = std::async(std::launch::async, [&] { return update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+`", "Ctrl+Shift+U"); });
  // Pins the limit to the millisecond: after 2999 ms the caller still waits, and the one more that
  // makes 3000 ends it.
  advance_when_waiting(2999ms);
  EXPECT_EQ(update.wait_for(0s), std::future_status::timeout);
  clock_->advance(1ms);
  EXPECT_EQ(update.get(), tl::unexpected(std::string("hotkey registration timed out")));
  gate_.open();
  // Posted after both abandoned steps, so once this empty one has run, they have had their turn
  // and the counts below are final.
  ASSERT_TRUE(run_on_main_thread_wait(*app_, [] {}));
  // Neither step ran late: the hotkey and the stored spec still agree.
  EXPECT_EQ(hotkeys().registration_attempts(), attempts);
  EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+`"});
  EXPECT_EQ(summon->registered_spec(), "Ctrl+`");
}

TEST_F(HotkeyStepTest, AStartedStepGetsThreeSecondsMoreForItsReply) {
  // Answered after the first three seconds: the step's reply counts.
  gated_->hold();
  const auto entered = gated_->entered();
  auto update = std::async(std::launch::async, [&] { return update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+`", "Ctrl+Shift+U"); });
  // The step has to be inside the backend before the clock moves; one not yet started would be
  // abandoned at three seconds and get no extra time.
  ASSERT_TRUE(eventually([&] { return gated_->entered() == entered + 1; }));
  advance_when_waiting(3s);
  // The 50 ms are real time, in which the manual clock stands still: the caller has used up its
  // first limit and is now in the extra one.
  EXPECT_EQ(update.wait_for(50ms), std::future_status::timeout);
  gated_->release();
  EXPECT_TRUE(update.get());
  EXPECT_EQ(desktop_->summon_hotkey()->registered_spec(), "Ctrl+Shift+U");

  // No reply within the three seconds more: a time-out, though the step ends later all the same.
  gated_->hold();
  auto late = std::async(std::launch::async, [&] { return update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+Shift+U", "Ctrl+Shift+W"); });
  ASSERT_TRUE(eventually([&] { return gated_->entered() == entered + 2; }));
  ASSERT_TRUE(eventually([&] { return clock_->waiters() > kIdleWaiters; }));
  // The first limit and the extra time make 6 s, or at least 24 steps of 250 ms. Small steps are
  // needed because the second wait begins only when the first has ended, so a single jump could be
  // over before it starts.
  EXPECT_GE(advance_until_ready(late), 6s);
  EXPECT_EQ(late.get(), tl::unexpected(std::string("hotkey registration timed out")));
  gated_->release();
  ASSERT_TRUE(run_on_main_thread_wait(*app_, [] {}));
  // The caller was told of a time-out, yet the new hotkey is the one in force.
  EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+Shift+W"});
}

// The probe waits at most three seconds for its answer in all: the time the main thread takes to
// start it counts, and a started probe gets no time beyond those three seconds.
TEST_F(HotkeyStepTest, AProbeWaitsThreeSecondsInAllHoweverLateItStarts) {
  for (const auto started_after : {0ms, 2000ms, 2999ms}) {
    SCOPED_TRACE(started_after.count());
    gated_->hold();  // the started probe never answers
    const auto entered = gated_->entered();
    // With no delay the gate stays open and the probe starts at once; otherwise it sits in the
    // queue while the first part of its time runs out.
    if (started_after > 0ms) gate_.close(*app_);
    auto probe = std::async(std::launch::async, [&] { return probe_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+Shift+Y"); });
    if (started_after > 0ms) {
      advance_when_waiting(started_after);
      gate_.open();
    }
    ASSERT_TRUE(eventually([&] { return gated_->entered() == entered + 1; }));
    ASSERT_TRUE(eventually([&] { return clock_->waiters() > kIdleWaiters; }));
    // Brings the total to 3000 ms: a probe started after 2000 ms gets 1000 more, one started after
    // 2999 ms just 1. A probe given a fresh three seconds at its start would still be waiting.
    clock_->advance(3000ms - started_after);
    const bool answered = eventually([&] { return probe.wait_for(0s) == std::future_status::ready; });
    EXPECT_TRUE(answered) << "still waiting after three seconds in all";
    // Nothing else moves the clock, so without this an overlong probe would leave get() below
    // blocked for good instead of failing the test.
    if (!answered) advance_until_ready(probe);
    EXPECT_EQ(probe.get(), tl::unexpected(std::string("hotkey probe timed out")));
    gated_->release();
    // Lets the released probe finish its trial registration before the check, and before the next
    // round holds the gate again.
    ASSERT_TRUE(run_on_main_thread_wait(*app_, [] {}));
    EXPECT_EQ(hotkeys().registered(), std::vector<std::string>{"Ctrl+`"}) << "the late probe left nothing registered";
  }
}

TEST_F(HotkeyStepTest, AShellThatRefusesThePostIsReportedAtOnce) {
  desktop_->probe().request_exit_from_system();
  // The request only sets the exit going. A step posted before the main loop has ended could still
  // be accepted, so the test waits for the end, reading the flag under its mutex.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(desktop_->probe().mutex);
    return desktop_->probe().ended;
  }));
  auto probe = probe_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+Shift+Y");
  ASSERT_FALSE(probe);
  // Searching back from position 0 matches only at the very start, so this checks the prefix and
  // leaves the shell's own reason open.
  EXPECT_EQ(probe.error().rfind("failed to dispatch hotkey probe to main thread: ", 0), 0u) << probe.error();
  auto update = update_hotkey_on_main_thread(app_, desktop_->hotkey_links(), "Ctrl+`", "Ctrl+Shift+Y");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().rfind("failed to dispatch hotkey update to main thread: ", 0), 0u) << update.error();
}

}  // namespace
}  // namespace zorvane::desktop
