/*
 * Runs the emitters against an in-memory shell and compares, window by window, the event names and
 * exact JSON text that arrive. The fixture runs the shell's loop on a second thread while the test
 * body emits from its own, so events_of makes a round trip through the main thread before it
 * reads. Expected lists are ordered: a swapped, missing or extra event fails a test just as a
 * wrong payload does.
 */
#include "desktop/bridge/events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/devices/device_names.hpp"
#include "desktop/bridge/paste_records.hpp"
#include "desktop/ipc/settings_dto.hpp"
#include "desktop/ipc/store_notices.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/shell/memory/memory_windows.hpp"
#include "desktop/state/state.hpp"
#include "desktop/windows/window_requests.hpp"

namespace zorvane::desktop::ipc {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// A running memory shell whose three windows are made.
class EventsTest : public ::testing::Test {
 protected:
  // The order matters: the loop must be running before work can be posted to it and waited for,
  // and the windows must exist before a test emits to them.
  void SetUp() override {
    auto backend = std::make_unique<shell::MemoryBackend>();
    // Taken before the backend is moved into the builder, since the unique_ptr is empty
    // afterwards; the probe is the test's way to see the windows.
    probe_ = backend->probe();
    auto built = shell::Builder(std::move(backend))
                     .build(shell::AppContext{"test.events", "T", "0",
                                              {shell::WindowConfig{"panel", "panel.html", "Zorvane", 440, 560, 0, 0},
                                               shell::WindowConfig{"settings", "settings.html", "S", 800, 600, 0, 0},
                                               shell::WindowConfig{"onboarding", "onboarding.html", "O", 600, 500, 0, 0}}});
    ASSERT_TRUE(built);
    app_ = *built;
    // run occupies its thread until the app exits, so it gets one of its own, which becomes the
    // shell's main thread.
    loop_ = std::thread([this] { (void)app_->run([](const shell::AppHandle&, shell::RunEvent&) {}); });
    ASSERT_TRUE(probe_->wait_running());
    ASSERT_TRUE(run_on_main_thread_wait(*app_, [this] {
      for (const char* l : {"panel", "settings", "onboarding"}) (void)app_->window(l);
    }));
  }
  // The exit is posted to the loop so that run returns and join can finish. Without the join,
  // destroying a joinable std::thread would end the whole process.
  void TearDown() override {
    (void)app_->run_on_main_thread([app = app_] { app->exit(0); });
    loop_.join();
  }
  Events events_of(const char* label) {
    // Emits from this thread are delivered on the main thread; one round trip drains them.
    (void)run_on_main_thread_wait(*app_, [] {});
    return probe_->windows->window(label)->page_events();
  }

  std::shared_ptr<shell::MemoryBackend::Probe> probe_;
  shell::AppHandle app_;
  std::thread loop_;
};

TEST_F(EventsTest, TargetsByCatalogue) {
  // The payload type is not tied to the event name here: emit_event writes whatever record it is
  // given and only the name decides the target, so an items payload serves for a panel event.
  ASSERT_TRUE(emit_event(*app_, "panel_will_hide", ItemsChangedPayload{}));
  ASSERT_TRUE(emit_event(*app_, "settings_navigate", SettingsPageRequest{1, "sync"}));
  ASSERT_TRUE(emit_event(*app_, "onboarding_phase_changed", std::optional<std::string>("paste")));
  ASSERT_TRUE(emit_event(*app_, "export_progress", json::Value(json::Value::Object{})));
  // Neither name is in the catalogue, so find_event gives null and emit_json returns its error
  // before any emit; the lists below therefore show no trace of them.
  EXPECT_FALSE(emit_event(*app_, "paste_finished", 1));
  EXPECT_FALSE(emit_event(*app_, "accessibility_changed", true));
  EXPECT_EQ(events_of("panel"), (Events{{"panel_will_hide", R"({"topId":null})"},
                                        {"onboarding_phase_changed", R"("paste")"},
                                        {"export_progress", "{}"}}));
  EXPECT_EQ(events_of("settings"),
            (Events{{"settings_navigate", R"({"seq":1,"page":"sync"})"}, {"export_progress", "{}"}}));
  // Of the four events sent, only export_progress is declared for every window, so it alone
  // arrives here.
  EXPECT_EQ(events_of("onboarding"), (Events{{"export_progress", "{}"}}));
}

TEST_F(EventsTest, ItemsChangedReachesEveryWindowWithItsIds) {
  emit_items_changed(app_, store::ItemsChanged{"new", std::nullopt, "top"});
  // An empty change still goes out: topId is written as null, while insertedId is left out
  // altogether.
  emit_items_changed(app_, store::ItemsChanged{});
  const Events expected{{"items_changed", R"({"topId":"top","insertedId":"new"})"},
                        {"items_changed", R"({"topId":null})"}};
  for (const char* l : {"panel", "settings", "onboarding"}) EXPECT_EQ(events_of(l), expected) << l;
}

TEST_F(EventsTest, SettingsChangedCarriesThePagesForm) {
  const Services services;
  emit_settings_changed(app_, services, store::Settings{});
  // Built with the same conversion the page form uses, so the loop checks delivery and equality;
  // the literal prefix at the end pins the start of the text itself.
  const std::string expected = json::to_json(build_ui_settings(store::Settings{}, desktop_switches(services))).value();
  for (const char* l : {"panel", "settings", "onboarding"})
    EXPECT_EQ(events_of(l), (Events{{"settings_changed", expected}})) << l;
  EXPECT_TRUE(expected.starts_with(R"({"hotkey":"Ctrl+`",)"));
}

TEST_F(EventsTest, PasteFinishedIsAScriptOfTheOpenOnboardingPageOnly) {
  // Shared ownership keeps the list alive for as long as a window's listener holds it.
  auto scripts = std::make_shared<std::vector<std::string>>();
  ASSERT_TRUE(run_on_main_thread_wait(*app_, [&] {
    for (const char* l : {"panel", "settings", "onboarding"}) {
      // Each script is stored behind its window's label, so one that ran in the wrong window would
      // show up in the comparison.
      app_->window(l)->add_script_listener([scripts, l](std::string_view s) { scripts->push_back(l + (" " + std::string(s))); });
    }
  }));
  emit_paste_finished(*app_, R"({"status":"pasted"})");
  // With the onboarding window destroyed, the next emit stops at its window_exists test, which is
  // why only the "pasted" script is expected.
  ASSERT_TRUE(run_on_main_thread_wait(*app_, [&] { (void)probe_->windows->window("onboarding")->fire(shell::WindowEventKind::Destroyed); }));
  emit_paste_finished(*app_, R"({"status":"failed"})");
  EXPECT_EQ(*scripts, std::vector<std::string>{
                          R"(onboarding window.dispatchEvent(new CustomEvent('paste_finished', {detail: {"status":"pasted"}}));)"});
}

// The LAN runtime's events as every window receives them; a device list that teaches new names
// redraws the history first.
TEST_F(EventsTest, TheLanEventsReachEveryWindowAndNewNamesRedrawTheHistoryFirst) {
  // One name store serves all the calls, so what the first device list teaches is already known
  // when the second arrives.
  const auto names = std::make_shared<DeviceNames>();
  const std::weak_ptr<shell::App> weak = app_;
  const std::vector<peer::GroupDevice> devices = {
      {.id = "a", .name = "Me", .platform = "linux", .is_self = true, .is_host = true},
      {.last_seen = 7, .id = "b", .name = "Pad", .platform = "ios"}};
  forward_peer_events(weak, names, {}, {}, peer_ui::GroupChanged{PeerState{PeerGroupState{"host", "a", 2, 9, "none"}, "no_peers"}});
  forward_peer_events(weak, names, {}, {}, peer_ui::DevicesChanged{devices});
  forward_peer_events(weak, names, {}, {}, peer_ui::DevicesChanged{devices});  // nothing new: no redraw
  forward_peer_events(weak, names, {}, {}, peer_ui::PairingChanged{"01J"});
  forward_peer_events(weak, names, {}, {}, peer_ui::NearbyHostsChanged{{{"h", "Desk", "linux"}}, 1});
  forward_peer_events(weak, names, {}, {}, peer_ui::JoinRequestsChanged{{{"r", "d", "Tab", "android", "1234", 5}}});
  // The device that is this one reads as connected and has no lastSeenAt; the other is offline and
  // carries its last_seen of 7.
  const std::string rows =
      R"({"devices":[{"id":"a","name":"Me","platform":"linux","isSelf":true,"isHost":true,"link":"connected"},)"
      R"({"id":"b","name":"Pad","platform":"ios","isSelf":false,"isHost":false,"link":"offline","lastSeenAt":7}]})";
  // Six calls give seven events: the first device list adds an items_changed ahead of its own
  // devices_changed, and the repeated list sends devices_changed alone.
  const Events expected{
      {"group_changed",
       R"({"group":{"role":"host","hostDeviceId":"a","deviceCount":2,"localBytes":9,"handover":"none"},"problem":"no_peers"})"},
      {"items_changed", R"({"topId":null})"},
      {"devices_changed", rows},
      {"devices_changed", rows},
      {"pairing_changed", R"({"pairingId":"01J"})"},
      {"nearby_hosts_changed", R"({"hosts":[{"id":"h","name":"Desk","platform":"linux"}],"otherDevices":1})"},
      {"join_requests_changed",
       R"({"requests":[{"requestId":"r","deviceId":"d","deviceName":"Tab","platform":"android","verifyCode":"1234","expiresAtMs":5}]})"},
  };
  for (const char* l : {"panel", "settings", "onboarding"}) EXPECT_EQ(events_of(l), expected) << l;
}

}  // namespace
}  // namespace zorvane::desktop::ipc
