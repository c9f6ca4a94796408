// Every page event as the real emitters build it, checked against its table (event_shapes.hpp).
// With ZORVANE_PAGE_EVENTS_OUT set, the payloads are also written there, as
// {"events":[{"event":name,"label":window,"payload":value},...]}, for the pages' own test to feed
// to the real page stores.
#include "desktop/bridge/event_shapes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "desktop/devices/device_names.hpp"
#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/bridge/events.hpp"
#include "desktop/bridge/paste_records.hpp"
#include "desktop/bridge/settings_records.hpp"
#include "desktop/panel/panel.hpp"
#include "desktop/panel/panel_test_support.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/ipc/store_notices.hpp"
#include "desktop/windows/settings_window.hpp"
#include "desktop/windows/window_requests.hpp"
#include "desktop/cloud/sync_runtime.hpp"

namespace zorvane::desktop::ipc {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::PanelApp;

// Feeds the checker hand-written payloads with known departures, so that an empty fault list in
// the emitter test below carries weight.
TEST(PayloadShape, TellsEachDepartureFromTheTable) {
  const ValueShape shown = *event_payload_shape("panel_shown");
  struct Case {
    const char* what;
    const char* json;
    std::vector<std::string> faults;
  };
  // Faults are listed in the order they are met. In the last case passive is found at place 1
  // while place 0 is due, so seq is reported missing; when seq then turns up behind that point it
  // is reported again as out of order. One displaced key thus gives two faults.
  const std::vector<Case> cases = {
      {"as written", R"({"seq":1,"passive":false,"source":"favorites","epoch":2})", {}},
      {"the show code as a number", R"({"seq":1,"passive":false,"source":4,"epoch":2})",
       {"source: a number where a string is written"}},
      {"a word outside the list", R"({"seq":1,"passive":false,"source":"Hotkey","epoch":2})",
       {"source: \"Hotkey\" is none of its words"}},
      {"a key missing, one unknown", R"({"seq":1,"passive":false,"source":"tray","Epoch":2})",
       {"Epoch: a key the table does not have", "epoch: missing"}},
      {"out of order", R"({"passive":false,"seq":1,"source":"tray","epoch":2})",
       {"seq: missing", "seq: out of the table's order, or written twice"}},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ(shape_faults(*v, shown), c.faults) << c.what;
  }
  // A key the table lacks is reported once and not entered, so the number in devices[0].id adds no
  // fault of its own.
  auto sync = json::parse(R"({"state":"idle","pendingOps":0,"paused":false,"devices":[{"id":1}]})");
  EXPECT_EQ(shape_faults(*sync, *event_payload_shape("sync_status")),
            (std::vector<std::string>{"paused: written only when true", "devices: a key the table does not have"}));
  // Checking goes on after a fault, so both bad keys of the same row are reported, each with its
  // index in the path.
  auto rows = json::parse(R"({"devices":[{"id":"a","name":"n","platform":"p","isSelf":1,"isHost":false,"link":"up"}]})");
  EXPECT_EQ(shape_faults(*rows, *event_payload_shape("devices_changed")),
            (std::vector<std::string>{"devices[0].isSelf: a number where a boolean is written",
                                      "devices[0].link: \"up\" is none of its words"}));
}

// One page event as a window received it; payload is JSON text, parsed for the check and pasted
// unchanged into the output file.
struct Sent {
  std::string event;
  std::string label;
  std::string payload;
};

// Runs a panel app on in-memory windows and a clock the test moves by hand, and gathers what the
// windows were sent. The tests act through toggle and hide_async, move time with advance_until and
// read the outcome with sent.
class PageEventPayloads : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = std::make_unique<PanelApp>(dir_.path());
    ASSERT_TRUE(init_panel(p_->app_, *p_->panel_));
    install_panel_window_handler(p_->app_, *p_->panel_);
    // Waits until something is waiting on the test clock, so the test body does not start moving
    // time before that wait is registered.
    ASSERT_TRUE(eventually([&] { return p_->clock_->waiters() == 1; }));
    onboarding_ = p_->on_main([&] {
      // The listener holds its own share of the script list rather than a pointer to the fixture,
      // so a late script still has a live list and mutex to write to.
      p_->app_->window("onboarding")->add_script_listener([scripts = scripts_](std::string_view s) {
        std::lock_guard g(scripts->mutex);
        scripts->texts.emplace_back(s);
      });
      return p_->probe_->windows->window("onboarding");
    });
  }

  PanelStatusRecord status() { return p_->status_->copy(); }
  // Only "hotkey" sets is_hotkey; "favorites" and "tray" do not. The epoch is read before the job
  // goes to the main thread, and the lambda is mutable because the job is moved out of its
  // captured copy.
  void toggle(const std::string& source) {
    TriggerJob job;
    job.app = p_->app_;
    job.panel = p_->panel_;
    job.source = source;
    job.is_hotkey = source == "hotkey";
    job.epoch = p_->status_->epoch_mirror();
    job.anchor = PanelAnchor{PanelAnchor::Kind::Mouse, {}};
    p_->on_main([job]() mutable { toggle_panel(std::move(job)); });
  }
  // Moves the clock by at most 200 steps of 10 ms, two seconds of test time, with a 1 ms real
  // pause after each so that other threads can react. The condition is tested before each step, so
  // one that already holds moves no time, and once more after the last step.
  bool advance_until(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      p_->clock_->advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // The hide runs on its own thread so that the test thread stays free to advance the clock it
  // fades by. Keep the returned future: one from std::async waits for its task when destroyed, so
  // dropping it would block at once.
  std::future<bool> hide_async(PanelHideReason reason, std::uint64_t epoch) {
    return std::async(std::launch::async, [app = p_->app_, panel = p_->panel_, reason, epoch] { return run_panel_hide(app, *panel, reason, epoch); });
  }

  // What each window was sent: the panel's events (every window's and the panel's own), the
  // settings window's own, the onboarding page's `paste_finished` scripts.
  std::vector<Sent> sent() {
    // An empty task through the main thread first, as a barrier before the windows' lists are
    // read.
    p_->on_main([] {});
    std::vector<Sent> out;
    for (auto& [e, payload] : p_->memory_window_->page_events()) out.push_back({e, "panel", payload});
    // Events meant for every window are already taken from the panel's list, so only those
    // targeted at the settings window are added; otherwise they would be counted twice.
    for (auto& [e, payload] : p_->settings_window_->page_events()) {
      if (find_event(e) && find_event(e)->target == EventTarget::Settings) out.push_back({e, "settings", payload});
    }
    // Both pieces must match the text built by paste_finished_script; a change there has to be
    // repeated here.
    constexpr std::string_view head = "window.dispatchEvent(new CustomEvent('paste_finished', {detail: ";
    constexpr std::string_view tail = "}));";
    std::lock_guard g(scripts_->mutex);
    for (const auto& s : scripts_->texts) {
      EXPECT_TRUE(s.starts_with(head) && s.ends_with(tail)) << s;
      // The expectation above does not stop the loop, so the length is checked again: for a script
      // shorter than head and tail together the subtraction would wrap around.
      if (s.size() >= head.size() + tail.size())
        out.push_back({"paste_finished", "onboarding", s.substr(head.size(), s.size() - head.size() - tail.size())});
    }
    return out;
  }

  // Declared before p_ and therefore destroyed after it, so the app is gone before its directory
  // object is.
  testing::TempDir dir_;
  std::unique_ptr<PanelApp> p_;
  std::shared_ptr<shell::MemoryWindow> onboarding_;
  struct Scripts {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  // Created with the fixture, before SetUp copies the pointer into the listener.
  std::shared_ptr<Scripts> scripts_ = std::make_shared<Scripts>();
};

// Drives the emitters first, then checks both ways: each payload sent must fit its table, and each
// table must have been used. A new entry in kEventShapes therefore needs a step here that emits
// it.
TEST_F(PageEventPayloads, EveryEventTheEmittersBuildFitsItsTable) {
  shell::App& app = *p_->app_;
  // The panel's cycle: opened by the favourites hotkey, a fading hide, a hide called off by a
  // show, the hide for a paste and the passive re-show after it.
  toggle("favorites");
  auto fade = hide_async(PanelHideReason::Escape, status().epoch);
  ASSERT_TRUE(advance_until([&] { return !status().visible; }));
  // False means that the hide was carried out; the one below, called off by a show, returns true.
  EXPECT_FALSE(fade.get());
  toggle("hotkey");
  // Kept in a variable because the hide is recognised by this epoch below.
  const std::uint64_t fading = status().epoch;
  auto called_off = hide_async(PanelHideReason::Escape, fading);
  // The hide must be under way before the next show, or there would be nothing for that show to
  // call off.
  ASSERT_TRUE(eventually([&] { return status().hiding == fading; }));
  toggle("tray");
  // A zero wait only asks whether the hide has returned, so the clock keeps moving meanwhile.
  ASSERT_TRUE(advance_until([&] { return called_off.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(called_off.get());
  auto for_paste = hide_panel_for_paste(p_->app_, *p_->panel_, status().epoch, true);
  // Has to stop the test on failure, since std::get on the next line throws for another outcome.
  // The epoch it yields ties the re-show to this hide.
  ASSERT_TRUE(std::holds_alternative<PasteHide::Hidden>(for_paste.outcome));
  ASSERT_TRUE(passive_reshow_panel(p_->app_, *p_->panel_, std::get<PasteHide::Hidden>(for_paste.outcome).epoch));

  // The history, the settings and the onboarding.
  emit_items_changed(p_->app_, store::ItemsChanged{"new", std::nullopt, "top"});
  // A notice that names no item, next to the full one above, so the table must accept both.
  emit_items_changed(p_->app_, store::ItemsChanged{});
  emit_settings_changed(p_->app_, Services{}, store::Settings{});
  ASSERT_TRUE(emit_event(app, "settings_navigate", SettingsPageRequest{1, "sync"}));
  OnboardingPhase onboarding;
  store_onboarding_phase(p_->app_, &onboarding, std::string("summon"));
  // Clears the phase, so the event is built for a set and for a cleared phase.
  store_onboarding_phase(p_->app_, &onboarding, std::nullopt);
  ASSERT_TRUE(emit_event(app, "export_progress", ExportProgressDto{0, 3}));
  // Three outcomes cover the optional parts of the detail: a result with an epoch, a result with a
  // refusal, and an error with no requested epoch.
  emit_paste_finished(app, paste_finished_detail("t1", 2, PasteResult{PasteStatus::Ok, std::nullopt, "sent", 3}));
  emit_paste_finished(app, paste_finished_detail("t1", 2,
                                                 PasteResult{PasteStatus::Rejected, PasteReject{FileMissing{{"a.txt"}, 1}},
                                                             std::nullopt, std::nullopt}));
  emit_paste_finished(app, paste_finished_detail("t1", std::nullopt,
                                                 tl::unexpected(PasteFailure{FailInternal{"boom"}})));

  // Cloud sync and the updater.
  SyncStatusDto idle;
  idle.state = "idle";
  idle.pending_ops = 2;
  idle.last_sync_transferred = 1;
  emit_sync_status(app, idle);
  // A failed status read also goes to the page and has to fit the same table as a good one.
  emit_sync_status(app, tl::unexpected(CommandError::internal("no account")));
  ASSERT_TRUE(emit_event(app, "pairing_changed", PairingChangedPayload{"01J"}));
  const UpdateStatusDto::Common common{UpdateChannel::Stable, "0.1.28", std::nullopt};
  ASSERT_TRUE(emit_event(app, "update_status_changed", UpdateStatusDto::ready("0.2.0", std::nullopt, "restart", common)));
  ASSERT_TRUE(emit_event(app, "update_status_changed", UpdateStatusDto::unsupported(InstallKind::DevelopmentBuild, common)));

  // LAN sync, through the runtime's forwarding.
  const auto names = std::make_shared<DeviceNames>();
  const std::weak_ptr<shell::App> weak = p_->app_;
  forward_peer_events(weak, names, {}, {}, peer_ui::GroupChanged{PeerState{PeerGroupState{"host", "a", 2, 9, "none"}, "no_peers"}});
  // A default state, so the event is also built without a group.
  forward_peer_events(weak, names, {}, {}, peer_ui::GroupChanged{PeerState{}});
  forward_peer_events(weak, names, {}, {}, peer_ui::DevicesChanged{{{.id = "a", .name = "Me", .platform = "linux", .is_self = true, .is_host = true},
                                                     {.last_seen = 7, .id = "b", .name = "Pad", .platform = "ios"}}});
  forward_peer_events(weak, names, {}, {}, peer_ui::PairingChanged{"01K"});
  forward_peer_events(weak, names, {}, {}, peer_ui::NearbyHostsChanged{{{"h", "Desk", "linux"}}, 1});
  forward_peer_events(weak, names, {}, {}, peer_ui::JoinRequestsChanged{{{"r", "d", "Tab", "android", "1234", 5}}});

  const auto events = sent();
  std::set<std::string, std::less<>> seen;
  for (const auto& s : events) {
    const ValueShape* shape = event_payload_shape(s.event);
    ASSERT_NE(shape, nullptr) << s.event << " has no table";
    auto value = json::parse(s.payload);
    ASSERT_TRUE(value) << s.event << ": " << s.payload;
    EXPECT_EQ(shape_faults(*value, *shape), std::vector<std::string>{}) << s.event << ": " << s.payload;
    seen.insert(s.event);
  }
  // The reverse check: a table that no payload used means that an emitter was not run, or did not
  // send.
  for (const auto& e : shapes::kEventShapes) EXPECT_TRUE(seen.contains(e.event)) << e.event << " was never built";
  // No toggle above uses "paste"; that word has to come from the re-show after the paste hide.
  for (const char* source : {"favorites", "hotkey", "tray", "paste"}) {
    const std::string word = std::string(R"("source":")") + source + '"';
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const Sent& s) { return s.payload.find(word) != std::string::npos; }))
        << source;
  }

  // Unset and empty both mean that no file is wanted, and the test ends here having checked
  // everything else.
  const char* out = std::getenv("ZORVANE_PAGE_EVENTS_OUT");
  if (out == nullptr || *out == '\0') return;
  std::string text = "{\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) text += ",\n";
    // The payload goes in unquoted because it is JSON already; the loop above stopped the test if
    // one did not parse.
    text += "{\"event\":\"" + events[i].event + "\",\"label\":\"" + events[i].label + "\",\"payload\":" + events[i].payload + "}";
  }
  text += "]}\n";
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << text;
  // Closed before the check, so that an error while flushing the last bytes also fails the test.
  f.close();
  ASSERT_TRUE(f) << "could not write " << out;
}

}  // namespace
}  // namespace zorvane::desktop::ipc
