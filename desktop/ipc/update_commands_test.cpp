// restart_to_update and media_limits through the dispatcher, on the memory shell with its event
// loop running (the restart's checks run on the main thread). No network is used: media_limits is
// asked only where it answers before any request.
#include <gtest/gtest.h>


#include "core/store/sync_test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/shell/test_support.hpp"
#include "desktop/update/updater_test_support.hpp"

namespace zorvane::desktop::ipc {
namespace {

class CommandLoopTest : public ::testing::Test {
 protected:
  Reply call(std::string name, std::string_view args = "{}") { return running_.call(std::move(name), args); }

  testing::TempDir dir_;
  std::shared_ptr<Updater> updater_ = std::make_shared<Updater>();
  testing::RunningCommandApp running_{dir_.path(), [this](const shell::AppHandle& app, Services& services) {
                                        provide(*app, services.updater, updater_);
                                      }};
  const testing::CommandApp& made_ = running_.app();
};

TEST_F(CommandLoopTest, RestartToUpdateSaysWhyItCannotRestartNow) {
  struct Case {
    const char* name;
    bool update_ready;
    bool panel_visible;
    bool paste_running;
    std::string reply;
  };
  const Case cases[] = {
      {"nothing downloaded", false, true, true, R"("no_update_ready")"},
      {"panel shown", true, true, true, R"("panel_visible")"},
      {"paste running", true, false, true, R"("paste_in_progress")"},
  };
  auto& updater = updater_;
  auto panel = made_.services->panel.get() ? made_.services->panel.get()->status() : nullptr;
  ASSERT_TRUE(panel);
  for (const Case& c : cases) {
    {
      auto locked = updater->lock();
      (void)locked.take_ready();
      if (c.update_ready) locked.hold(held_update("9.9.9"));
    }
    panel->update([&](PanelStatusRecord& r) { r.visible = c.panel_visible; });
    made_.state->paste_lock()->store(c.paste_running);
    EXPECT_EQ(call("restart_to_update"), (Reply{false, c.reply})) << c.name;
    EXPECT_FALSE(made_.state->closing.load()) << c.name;
  }
  made_.state->paste_lock()->store(false);
}

TEST_F(CommandLoopTest, MediaLimitsAnswerWithoutTheNetworkWhenTheyCan) {
  EXPECT_EQ(call("media_limits"), (Reply{true, R"({"maxItemBytes":null})"}));
  store::testing::sign_in(*made_.store, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  {
    auto w = zorvane::store::StoreAccess::writer(*made_.store);
    ASSERT_TRUE(w->execute("UPDATE sync_state SET server_url = 'ftp://sync.example' WHERE id = 1"));
  }
  const Reply bad = call("media_limits");
  EXPECT_FALSE(bad.ok);
  auto error = json::parse(bad.json);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->find("code")->as_string() ? *error->find("code")->as_string() : "", "invalid_server_url");
  EXPECT_EQ(error->find("message")->as_string() ? *error->find("message")->as_string() : "",
            "server URL must start with https://");
}

}  // namespace
}  // namespace zorvane::desktop::ipc
