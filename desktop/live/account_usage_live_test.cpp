// The account's usage through the command, in process against the test sync server on loopback
// (its authority trusted through SSL_CERT_FILE): signed out, signed in with and without limits, a
// paused device of the account, a refusal and the server gone; and the figures media_usage adds
// while uploads wait for room.
#include <gtest/gtest.h>

#include "desktop/cloud/account_flows.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

namespace zd = desktop;
using desktop::ipc::Reply;

// One desktop with its own data folder and memory credential store.
struct Desk {
  Desk() {
    app.emplace(dir.path(), [this](const zd::shell::AppHandle&, zd::ipc::Services& services) {
      zd::attach_sync_services(*services.sync.get(), services.state.get()->core(), keychain,
                               dir.path(), std::make_shared<zd::AutoDownloadMarker>(dir.path()));
    });
  }
  Reply call(const std::string& name, const std::string& args = "{}") { return app->call(name, args); }
  std::string text(const Reply& r, std::string_view key) {
    auto v = json::parse(r.json);
    const json::Value* f = v ? v->find(key) : nullptr;
    return f && f->as_string() ? *f->as_string() : std::string("-");
  }

  zd::testing::TempDir dir;
  std::shared_ptr<platform::MemoryCredentialStore> keychain = std::make_shared<platform::MemoryCredentialStore>();
  std::optional<zd::testing::RunningCommandApp> app;
};

class AccountUsageLiveTest : public LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(AccountUsageLiveTest, UsageOfTheAccountAndItsFailures) {
  Desk a;
  EXPECT_EQ(a.call("account_usage"), (Reply{false, R"({"code":"not_logged_in","message":"not logged in to sync"})"}));

  const std::string url = server_->base_url();
  auto created = a.call("enable_sync", R"({"serverUrl":")" + url + R"("})");
  ASSERT_TRUE(created.ok) << created.json;
  const std::string account = a.text(created, "accountId");
  EXPECT_EQ(a.call("account_usage"),
            (Reply{true, R"({"deviceCount":1,"maxDevices":null,"usedBytes":0,"quotaBytes":null,"retentionDays":null,)"
                         R"("pausedDeviceIds":[]})"}));

  // A second device joins with the recovery code, then the server holds it paused.
  auto code = a.call("recovery_code_generate");
  ASSERT_TRUE(code.ok) << code.json;
  Desk b;
  auto joined = b.call("join_with_recovery_code", R"({"serverUrl":")" + url + R"(","code":")" + a.text(code, "code") + R"("})");
  ASSERT_TRUE(joined.ok) << joined.json;
  const std::string b_device = b.app->app().store->local_device().id;
  control(*client_, "account", R"({"account_id":")" + account + R"(","max_devices":5,"quota_bytes":1000})");
  control(*client_, "device", R"({"device_id":")" + b_device + R"(","paused":true})");

  struct Case {
    const char* name;
    std::string fault;  // a fault rule of the server, or none
    Reply want;
  };
  const Case cases[] = {
      {"limits and a paused device", "",
       {true, R"({"deviceCount":2,"maxDevices":5,"usedBytes":0,"quotaBytes":1000,"retentionDays":null,)"
              R"("pausedDeviceIds":[")" + b_device + R"("]})"}},
      {"a refusal", R"({"method":"GET","path":"/v0/usage","status":500})",
       {false, R"x({"code":"server","message":"server returned 500 (Internal)"})x"}},
      {"an answer that is not the usage record", R"({"method":"GET","path":"/v0/usage","status":200,"bare":true})",
       {false, R"({"code":"server","message":"malformed server response: )"}},
      {"this device paused", R"({"method":"GET","path":"/v0/usage","status":403,"code":"DevicePaused"})",
       {false, R"({"code":"server","message":"server returned 403)"}},
  };
  for (const auto& c : cases) {
    if (!c.fault.empty()) control(*client_, "fault", c.fault);
    const auto got = a.call("account_usage");
    EXPECT_EQ(got.ok, c.want.ok) << c.name << ": " << got.json;
    EXPECT_EQ(got.json.substr(0, c.want.json.size()), c.want.json) << c.name << ": " << got.json;
  }

  // media_usage asks the server only while uploads wait for room, and keeps the count when it
  // cannot get the figures.
  EXPECT_EQ(a.call("media_usage"), (Reply{true, R"({"blockedImages":0,"usage":null})"}));
  zd::testing::add_quota_failures(*a.app->app().store, {"01J00000000000000000000001", "01J00000000000000000000002"});
  EXPECT_EQ(a.call("media_usage"), (Reply{true, R"({"blockedImages":2,"usage":{"usedBytes":0,"quotaBytes":1000}})"}));
  control(*client_, "fault", R"({"method":"GET","path":"/v0/usage","status":500})");
  EXPECT_EQ(a.call("media_usage"), (Reply{true, R"({"blockedImages":2,"usage":null})"}));

  server_->stop();
  const auto down = a.call("account_usage");
  EXPECT_FALSE(down.ok);
  EXPECT_EQ(a.text(down, "code"), "network") << down.json;
}

}  // namespace
}  // namespace zorvane::live
