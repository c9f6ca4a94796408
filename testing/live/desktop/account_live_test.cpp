// The account and device commands through the dispatcher against the test sync server (its
// authority trusted through SSL_CERT_FILE), with a memory credential store: the device list,
// renames, removal of another device, the recovery code, server probes and logout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/expected_macros.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "base/text.hpp"
#include "crypto/account_requests.hpp"
#include "crypto/recovery.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "desktop/shell/test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

// A fixed pattern, so that a key recovered through the server can be compared with the one sign_in
// stored.
const std::array<std::uint8_t, 32> kDataKey = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(9);
  return k;
}();

// A desktop whose store is signed in to a fresh account on the test server, with the session's
// three entries in a memory credential store.
class AccountLiveTest : public LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    // Assigned before the app is built, because the callback below reads keychain_ through this.
    keychain_ = std::make_shared<platform::MemoryCredentialStore>();
    app_.emplace(data_.path(), [this](const desktop::shell::AppHandle&, desktop::ipc::Services& services) {
      desktop::attach_sync_services(*services.sync.get(), services.state.get()->core(),
                                    keychain_, data_.path(), std::make_shared<desktop::AutoDownloadMarker>(data_.path()));
    });
    // A fatal failure here makes gtest skip the test body, so the tests can use rt_ and the app
    // without checking them again.
    ASSERT_TRUE(app_->app().state);
    rt_ = app_->app().services->sync.get();
  }
  // The environment belongs to the whole process, so the variable would otherwise carry over into
  // later tests.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Lays down by hand what a login leaves behind: an account on the server, the sync_state row and
  // three credential entries. The account is created for the store's own device id, which is how
  // list_devices can mark that device as current.
  void sign_in() {
    auto& store = *app_->app().store;
    device_id_ = store.local_device().id;
    auto a = create_account(*client_, device_id_);
    account_id_ = a.account_id;
    {
      auto w = zorvane::store::StoreAccess::writer(store);
      // The literals after the device id set last_seq 0, enabled 1, logged_in_at 0 and paused 0:
      // an active session that has pulled nothing yet.
      ASSERT_TRUE(w->execute("INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, "
                             "logged_in_at, paused) VALUES (1, ?1, 'me', ?2, ?3, 0, 1, 0, 0)",
                             server_->base_url(), account_id_, device_id_));
    }
    std::array<std::uint8_t, 32> credential{};
    // Must be the credential the server holds for this device, since the stale token step in
    // DevicesRecoveryAndRemoval renews with it.
    credential.fill(7);
    put(account_id_ + "/token", std::string(a.token));
    ASSERT_TRUE(keychain_->write(account_id_ + "/device-credential", credential));
    ASSERT_TRUE(keychain_->write(account_id_ + "/dk", kDataKey));
  }
  // Stores the bytes of the text without a terminating zero: "stale" becomes an entry of five
  // bytes.
  void put(const std::string& entry, const std::string& text) {
    ASSERT_TRUE(keychain_->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  // A read that fails throws from value() and so is not mistaken for an absent entry.
  bool has_entry(const std::string& entry) { return keychain_->read(entry).value().has_value(); }

  // The requests the server saw since the last call, as "METHOD path".
  std::vector<std::string> requests() {
    // Fetches the log and then deletes it, so tests also call this just to discard earlier
    // traffic. If the fetch fails, "{}" stands in and the list is empty. The exact comparisons in
    // the tests rely on the /_test calls themselves not appearing in the log.
    auto got = run_task(get_text("/_test/log"));
    auto log = json::parse(got.value_or("{}"));
    std::vector<std::string> out;
    if (const auto* list = log ? log->find("requests") : nullptr; list && list->as_array()) {
      for (const auto& r : *list->as_array()) out.push_back(*r.find("method")->as_string() + " " + *r.find("path")->as_string());
    }
    (void)run_task(delete_path("/_test/log"));
    return out;
  }
  // The path is taken by value because a coroutine can outlive the caller's temporary string; the
  // copy lives in the coroutine frame.
  base::Task<tl::expected<std::string, ApiError>> get_text(std::string path) {
    ZV_CO_ASSIGN_OR_RETURN(auto response,
        co_await sync::send_judged(*client_, client_->request(sync::Verb::get, path)));
    // Reads at most 1 << 20 bytes, which is 1 MiB.
    ZV_CO_ASSIGN_OR_RETURN(auto text, co_await sync::read_api_body(response, 1 << 20));
    co_return text.value_or(std::string());
  }
  base::Task<tl::expected<void, ApiError>> delete_path(std::string path) {
    auto response = co_await sync::send_judged(*client_, client_->request(sync::Verb::delete_, path));
    if (!response) co_return tl::unexpected(response.error());
    co_return tl::expected<void, ApiError>();
  }

  // Joins the account with the recovery code through the server directly, as device `id`; the
  // data key the answer unwraps to.
  std::optional<std::array<std::uint8_t, 32>> join_with(const std::string& code, const std::string& id) {
    // Each step that fails returns nullopt, which compares unequal to kDataKey, so the caller
    // needs only one check.
    auto secret = crypto::parse_recovery_code(code);
    if (!secret) return std::nullopt;
    // Filled with 5 where sign_in uses 7, so the two devices hold different credentials.
    std::vector<std::uint8_t> credential(32, 5);
    auto request = crypto::RecoveryJoinRequest::from_code(*secret, crypto::DeviceRecord{id, "laptop", "linux"}, credential);
    if (!request) return std::nullopt;
    auto body = crypto::secret_request_body(*request);
    auto answer = run_task(post_json(*client_, "/v0/recovery/join", body.value()));
    if (!answer) return std::nullopt;
    auto joined = sync::RecoveryJoinResponse::from_json(*answer);
    if (!joined) return std::nullopt;
    // The wrapping key comes from the code alone. The result equals kDataKey only if
    // recovery_code_generate wrapped the key that sign_in stored.
    auto dk = crypto::unwrap_recovery_data_key(crypto::derive_recovery_keys(*secret).kek, joined->wrapped_dk_recovery);
    if (!dk) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    std::copy(dk->span().begin(), dk->span().end(), out.begin());
    return out;
  }

  std::string devices() { return app_->call("list_devices").json; }

  // Declared before app_ and so destroyed after it: the data folder and the credential store
  // outlast the app that uses them.
  desktop::testing::TempDir data_;
  std::shared_ptr<platform::MemoryCredentialStore> keychain_;
  std::optional<desktop::testing::RunningCommandApp> app_;
  std::shared_ptr<desktop::SyncRuntime> rt_;
  std::string device_id_;
  std::string account_id_;
};

const std::string kSecondDevice = "01HYYYYYYYYYYYYYYYYYYYYYYY";

TEST_F(AccountLiveTest, DevicesRecoveryAndRemoval) {
  sign_in();
  (void)requests();
  {
    auto listed = json::parse(devices());
    // Fatal, because the lines below dereference the parsed list and its first element.
    ASSERT_TRUE(listed && listed->as_array());
    ASSERT_EQ(listed->as_array()->size(), 1u);
    const auto& d = (*listed->as_array())[0];
    EXPECT_EQ(*d.find("id")->as_string(), device_id_);
    EXPECT_EQ(*d.find("name")->as_string(), "desk");
    EXPECT_TRUE(*d.find("current")->as_bool());
  }

  // This device: the server, the devices row and "device-name" take the trimmed name.
  EXPECT_EQ(app_->call("rename_device", R"({"deviceId":")" + device_id_ + R"(","name":"  Desk two "})"),
            (desktop::ipc::Reply{true, "null"}));
  EXPECT_EQ(app_->app().store->local_device().name, "Desk two");
  std::ifstream name_file(data_.path() / "device-name");
  std::stringstream name;
  // Takes in the whole file, so a trailing newline in "device-name" would fail the comparison.
  name << name_file.rdbuf();
  EXPECT_EQ(name.str(), "Desk two");
  EXPECT_NE(devices().find(R"("name":"Desk two")"), std::string::npos);

  // A recovery code, then a second device joined with it: the server holds the account's data key
  // wrapped under that code.
  auto generated = app_->call("recovery_code_generate");
  ASSERT_TRUE(generated.ok) << generated.json;
  const std::string code = *json::parse(generated.json)->find("code")->as_string();
  EXPECT_EQ(code.size(), 39u);
  // Also registers kSecondDevice with the account, which the rename and the removal below depend
  // on.
  EXPECT_EQ(join_with(code, kSecondDevice), kDataKey);
  EXPECT_NE(devices().find(kSecondDevice), std::string::npos);

  // Another device: renamed on the server only, then removed with one DELETE.
  (void)requests();
  EXPECT_EQ(app_->call("rename_device", R"({"deviceId":")" + kSecondDevice + R"(","name":"old laptop"})"),
            (desktop::ipc::Reply{true, "null"}));
  EXPECT_EQ(app_->app().store->local_device().name, "Desk two");
  // Reading the log empties it, so the next check sees the DELETE without this PATCH.
  EXPECT_EQ(requests(), std::vector<std::string>{"PATCH /v0/devices/" + kSecondDevice});
  EXPECT_EQ(app_->call("remove_device", R"({"deviceId":")" + kSecondDevice + R"("})"), (desktop::ipc::Reply{true, "null"}));
  EXPECT_EQ(requests(), std::vector<std::string>{"DELETE /v0/devices/" + kSecondDevice});
  EXPECT_EQ(devices().find(kSecondDevice), std::string::npos);

  // A stale token is renewed once with the device credential.
  put(account_id_ + "/token", "stale");
  (void)requests();
  EXPECT_NE(devices().find(device_id_), std::string::npos);
  // The first GET is refused, one POST fetches a new token, and the same GET is sent again.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /v0/devices", "POST /v0/auth/device-token", "GET /v0/devices"}));
}

// The rows share one app and build on each other, so their order matters. A 400 on the first call
// leaves nothing kept. Three 503 answers leave it open whether the server stored the material, so
// it is kept. The same 400 then no longer clears it, because the earlier attempt may have
// succeeded.
TEST_F(AccountLiveTest, RecoveryMaterialSurvivesOnlyAnUncertainFailure) {
  sign_in();
  struct Case {
    const char* name;
    std::string fault;
    std::string want_code;
    bool kept;
  };
  const Case cases[] = {
      {"a first call answered 400", R"({"method":"PUT","path":"/v0/recovery","status":400})", "bad_request", false},
      {"three 503 answers", R"({"method":"PUT","path":"/v0/recovery","count":3,"status":503})", "server", true},
      {"then a 400 answer: the server may still hold the material", R"({"method":"PUT","path":"/v0/recovery","status":400})",
       "bad_request", true},
  };
  for (const auto& c : cases) {
    control(*client_, "fault", c.fault);
    auto r = app_->call("recovery_code_generate");
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(*json::parse(r.json)->find("code")->as_string(), c.want_code) << c.name << ": " << r.json;
    EXPECT_EQ(desktop::kept_recovery_code(*rt_).has_value(), c.kept) << c.name;
  }
  // After the uncertain run, the next call offers the kept material again and the server takes it.
  control(*client_, "fault", R"({"method":"PUT","path":"/v0/recovery","count":3,"status":503})");
  (void)app_->call("recovery_code_generate");
  // Read before the next call, since a successful call clears the kept code.
  const auto kept = desktop::kept_recovery_code(*rt_);
  ASSERT_TRUE(kept);
  // The fault covers three PUTs and the call above has used them all up, so this one reaches the
  // server normally.
  auto shown = app_->call("recovery_code_generate");
  ASSERT_TRUE(shown.ok) << shown.json;
  // The code shown must be the kept one and not a new one, because the server may already hold
  // material wrapped under it.
  EXPECT_EQ(*json::parse(shown.json)->find("code")->as_string(), *kept);
  EXPECT_FALSE(desktop::kept_recovery_code(*rt_));
}

TEST_F(AccountLiveTest, LogoutTellsTheServerWhenItCan) {
  sign_in();
  const std::vector<std::string> entries = {account_id_ + "/token", account_id_ + "/dk", account_id_ + "/device-credential"};
  (void)requests();
  EXPECT_EQ(app_->call("logout"), (desktop::ipc::Reply{true, "null"}));
  // Logout removes its own device through the same route that remove_device uses for another one.
  EXPECT_EQ(requests(), std::vector<std::string>{"DELETE /v0/devices/" + device_id_});
  for (const auto& e : entries) EXPECT_FALSE(has_entry(e)) << e;
  // The star unwraps the result of the read; the optional inside it is empty once the row is gone.
  EXPECT_FALSE(*app_->app().store->get_sync_state());
  // The account id stays behind in kv after the session itself has been cleared.
  EXPECT_EQ(store::testing::text_value(*app_->app().store, "SELECT v FROM kv WHERE k = 'last_account_id'"), account_id_);
  // A second logout finishes the first one's leftovers and succeeds.
  EXPECT_EQ(app_->call("logout"), (desktop::ipc::Reply{true, "null"}));
  // With no session left there is no device to remove, so nothing is sent.
  EXPECT_TRUE(requests().empty());
  auto info = json::parse(app_->call("account_info").json);
  EXPECT_FALSE(*info->find("loggedIn")->as_bool());
}

TEST_F(AccountLiveTest, LogoutWithTheServerDown) {
  sign_in();
  store::testing::capture_text(*app_->app().store, "kept", 1);
  // Stopped only now, because sign_in needs the server to create the account. The local cleanup
  // checked below must not depend on an answer.
  server_->stop();
  EXPECT_EQ(app_->call("logout"), (desktop::ipc::Reply{true, "null"}));
  EXPECT_FALSE(has_entry(account_id_ + "/token"));
  EXPECT_FALSE(*app_->app().store->get_sync_state());
  EXPECT_EQ(store::testing::int_value(*app_->app().store, "SELECT count(*) FROM items"), 1) << "the history stays";
}

TEST_F(AccountLiveTest, ServerInfoTellsWhatAServerIs) {
  struct Case {
    const char* name;
    std::string info;
    desktop::ipc::Reply want;
  };
  // Replies are compared as whole strings, so key order counts too. Names change from snake case
  // to camel case: "server_version":"9.1" comes back as "serverVersion":"9.1". A legacy server
  // yields only the flag, and a foreign one is an error.
  const Case cases[] = {
      {"current", R"({"mode":"current","server_version":"9.1","protocol":"v0","allow_register":false,"features":["x"]})",
       {true, R"({"legacy":false,"serverVersion":"9.1","protocol":"v0","allowRegister":false,"features":["x"]})"}},
      {"foreign", R"({"mode":"foreign"})", {false, R"({"code":"server","message":"server error: not a Zorvane server"})"}},
      {"legacy", R"({"mode":"legacy"})", {true, R"({"legacy":true})"}},
  };
  // The trailing slash is deliberate: the probe has to work with a base URL written either way,
  // and the timeout test below passes it without one.
  const std::string args = R"({"serverUrl":")" + server_->base_url() + R"(/"})";
  for (const auto& c : cases) {
    control(*client_, "info", c.info);
    const auto got = app_->call("server_info", args);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.json;
  }
}

TEST_F(AccountLiveTest, ServerInfoGivesUpAfterSixSeconds) {
  // A steady clock, so an adjustment of the system time cannot distort the measured span.
  control(*client_, "fault", R"({"path":"/v0/info","hang":true})");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(app_->call("server_info", R"({"serverUrl":")" + server_->base_url() + R"("})"),
            (desktop::ipc::Reply{false, R"({"code":"network","message":"network error: server probe timed out"})"}));
  // Only an upper bound, with room for a slow machine: a probe that waited on the hanging request
  // would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

// A second desktop with its own data folder and credential store.
struct OtherDesktop {
  desktop::testing::TempDir data;
  std::shared_ptr<platform::MemoryCredentialStore> keychain = std::make_shared<platform::MemoryCredentialStore>();
  std::optional<desktop::testing::RunningCommandApp> app;
  // Build this only while SetUp's SSL_CERT_FILE is set, as this desktop talks to the same test
  // server. The folder and credential store are declared before app, so they are ready when the
  // callback reads them.
  OtherDesktop() {
    app.emplace(data.path(), [this](const desktop::shell::AppHandle&, desktop::ipc::Services& services) {
      desktop::attach_sync_services(*services.sync.get(), services.state.get()->core(),
                                    keychain, data.path(), std::make_shared<desktop::AutoDownloadMarker>(data.path()));
    });
  }
};

TEST_F(AccountLiveTest, EnableSyncThenJoinWithTheRecoveryCode) {
  const std::string url = server_->base_url();
  auto created = app_->call("enable_sync", R"({"serverUrl":")" + url + R"(/"})");
  ASSERT_TRUE(created.ok) << created.json;
  auto info = json::parse(created.json);
  EXPECT_TRUE(*info->find("loggedIn")->as_bool());
  // The URL was given with a trailing slash and is reported without it.
  EXPECT_EQ(*info->find("serverUrl")->as_string(), url);
  const std::string account = *info->find("accountId")->as_string();
  // The same three entries that sign_in writes by hand, here produced by the real command.
  for (const char* entry : {"/token", "/dk", "/device-credential"}) EXPECT_TRUE(has_entry(account + entry)) << entry;
  EXPECT_EQ(app_->call("enable_sync", R"({"serverUrl":")" + url + R"("})"),
            (desktop::ipc::Reply{false, R"({"code":"already_logged_in","message":"already logged in to another account; log out first"})"}));

  auto generated = app_->call("recovery_code_generate");
  ASSERT_TRUE(generated.ok) << generated.json;
  std::string code = *json::parse(generated.json)->find("code")->as_string();
  // Rewrites the code as a person might type it: lower case, no dashes, and a break in the middle.
  // After 16 characters it appends a space, a backslash and an n, which the JSON parser turns into
  // a space and a newline. The length jumps from 16 to 19, so this happens once.
  std::string typed;
  for (char c : code) {
    if (c != '-') typed += base::ascii_lower(c);
    if (typed.size() == 16) typed += " \\n";
  }

  OtherDesktop b;
  ASSERT_TRUE(b.app->app().state);
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  // The first row has both a bad URL and a bad code, which fixes the order of the checks. The
  // second drops the first character of an otherwise good code.
  const Case refused[] = {
      {"a URL that fails is reported before a bad code", R"({"serverUrl":"ftp://x","code":"AAAA"})",
       R"({"code":"invalid_server_url","message":"server URL must start with https://"})"},
      {"a code one character short", R"({"serverUrl":")" + url + R"(","code":")" + typed.substr(1) + R"("})",
       R"({"code":"bad_request","message":"recovery code"})"},
  };
  for (const auto& c : refused) EXPECT_EQ(b.app->call("join_with_recovery_code", c.args).json, c.want) << c.name;
  // Neither refusal may leave a session behind, or the join below would not start from a
  // signed-out store.
  EXPECT_FALSE(*b.app->app().store->get_sync_state());

  auto joined = b.app->call("join_with_recovery_code", R"({"serverUrl":")" + url + R"(","code":")" + typed + R"("})");
  ASSERT_TRUE(joined.ok) << joined.json;
  EXPECT_EQ(*json::parse(joined.json)->find("accountId")->as_string(), account);
  EXPECT_EQ(b.keychain->read(account + "/dk").value(), keychain_->read(account + "/dk").value()) << "the same data key";
  // The data key is shared by the account, but each device has a credential of its own.
  EXPECT_NE(b.keychain->read(account + "/device-credential").value(),
            keychain_->read(account + "/device-credential").value());
  auto listed = json::parse(b.app->call("list_devices").json);
  ASSERT_TRUE(listed && listed->as_array());
  // The creator and the joined desktop: the refused attempts added no device.
  EXPECT_EQ(listed->as_array()->size(), 2u);
}

TEST_F(AccountLiveTest, AFailingCredentialWriteLeavesNothingSignedIn) {
  // Makes the credential store refuse writes, so enable_sync fails at the point where it has to
  // save its secrets.
  keychain_->fail_writes(true);
  auto r = app_->call("enable_sync", R"({"serverUrl":")" + server_->base_url() + R"("})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find(R"("code":"secret")"), std::string::npos) << r.json;
  EXPECT_FALSE(*app_->app().store->get_sync_state());
  keychain_->fail_writes(false);
  // A leftover session would make this call answer "already_logged_in", so its success also shows
  // that the failed attempt was undone locally.
  EXPECT_TRUE(app_->call("enable_sync", R"({"serverUrl":")" + server_->base_url() + R"("})").ok) << "a retry registers anew";
}

}  // namespace
}  // namespace zorvane::live
