// The application-list and system-shortcut commands through the dispatcher and the frame.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/shell/test_support.hpp"
#include "platform/apps.hpp"

namespace zorvane::desktop::ipc {
namespace {

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    made_ = testing::make_command_app(dir_.path(), "1.0.0");
    ASSERT_TRUE(made_.state);
    install_command_runtime(made_.app, *made_.services, 2, 2);
    // An empty catalogue: nothing on the path, no desktop entries, no program folders.
    made_.services->app_catalog.set(std::make_shared<platform::AppCatalog>(platform::AppSources{}));
  }
  void TearDown() override {
    made_.services->runtime.get()->shutdown();
    made_.state->shut_down();
  }

  Reply call(std::string name, std::string_view args = "{}") {
    struct Got {
      std::mutex m;
      std::condition_variable cv;
      std::vector<Reply> replies;
    };
    auto got = std::make_shared<Got>();
    EXPECT_TRUE(handle_invoke(made_.services, made_.app, Call{std::move(name), "settings", Payload(json::parse(args).value()), [got](Reply r) {
                                                std::lock_guard g(got->m);
                                                got->replies.push_back(std::move(r));
                                                got->cv.notify_all();
                                              }}));
    std::unique_lock lock(got->m);
    got->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got->replies.empty(); });
    EXPECT_EQ(got->replies.size(), 1u);
    return got->replies.empty() ? Reply{false, "<no reply>"} : got->replies.front();
  }

  testing::TempDir dir_;
  testing::CommandApp made_;
};

TEST_F(AppCommands, LookupsThatFindNothingAnswerNull) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"resolve_app", R"({"input":"  "})"},
      {"resolve_app", R"({"input":"/usr/bin/gedit"})"},
      {"resolve_app", R"({"input":"a|b"})"},
      {"resolve_app", R"({"input":"nothing-like-it"})"},
      {"app_icon", R"({"id":"bin/gedit"})"},
      {"app_icon", R"({"id":"nothing-like-it"})"},
  };
  for (const auto& [name, args] : cases) EXPECT_EQ(call(name, args), (Reply{true, "null"})) << name << " " << args;
  EXPECT_EQ(call("builtin_excluded_apps"), (Reply{true, "[]"}));
}

TEST_F(AppCommands, SourceAppsListTheBlacklistWithTheirNames) {
  store::SettingsPatch patch;
  patch.blacklist = std::vector<std::string>{"Secret.EXE"};
  ASSERT_TRUE(made_.store->update_settings(patch));
  EXPECT_EQ(call("list_source_apps").json,
            R"([{"id":"Secret.EXE","displayName":"Secret","count":0,"ignored":true}])");
}

TEST_F(AppCommands, SystemShortcutsAreNotOfferedHere) {
  ::setenv("APPIMAGE", "/home/u/My App's/Zorvane.AppImage", 1);
  EXPECT_EQ(call("system_shortcut_status"),
            (Reply{true, R"({"wayland":false,"available":false,"registered":null,"matchesHotkey":false,)"
                         R"("command":"'/home/u/My App'\\''s/Zorvane.AppImage' --toggle"})"}));
  ::unsetenv("APPIMAGE");
  for (const char* name : {"register_system_shortcut", "unregister_system_shortcut"}) {
    EXPECT_EQ(call(name), (Reply{false, R"("SYSTEM_SHORTCUT_UNAVAILABLE")"})) << name;
  }
  EXPECT_NE(call("system_shortcut_status").json.find("--toggle\"}"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::desktop::ipc
