// The account and device commands through the dispatcher, without a server: their records, the
// checks made before any request, the refusals while closing, and the recovery code's copy.
#include <gtest/gtest.h>

#include <fstream>

#include "core/store/sync_state.hpp"
#include "core/store/sync_test_support.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/cloud/account_pairing.hpp"
#include "desktop/bridge/account_records.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zd = zorvane::desktop;
namespace zi = zorvane::desktop::ipc;
using zorvane::desktop::testing::RunningCommandApp;
using zorvane::desktop::testing::TempDir;

namespace {

// Compares whole JSON strings, so key order, key spelling and the choice between null and an
// absent key are all pinned. Reordering a record's fields fails this test even if a parser would
// accept the result.
TEST(AccountRecords, JsonForms) {
  zi::AccountInfoDto signed_out;
  signed_out.device_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  signed_out.device_name = "desk";
  signed_out.default_device_name = "host";
  signed_out.default_server_url = "https://s:8443";
  EXPECT_EQ(*zorvane::json::to_json(signed_out),
            R"({"loggedIn":false,"serverUrl":null,"accountId":null,"deviceId":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
            R"("deviceName":"desk","defaultDeviceName":"host","lastServerUrl":null,"defaultServerUrl":"https://s:8443",)"
            R"("lan":null,"status":{"state":"offline","pendingOps":0}})");
  // No server info stands for a legacy server, and the record then shrinks to a single key.
  EXPECT_EQ(zi::server_info_json(std::nullopt), R"({"legacy":true})");
  zorvane::sync::ServerInfo info{"1.4.0", "v0", true, {"media-v1"}};
  EXPECT_EQ(zi::server_info_json(info),
            R"({"legacy":false,"serverVersion":"1.4.0","protocol":"v0","allowRegister":true,"features":["media-v1"]})");
  // One device without and one with a last-seen time: the missing one is written as null, not left
  // out. The list keeps its input order, with B before A.
  const std::vector<zi::CloudDeviceDto> devices = {{"B", "laptop", "linux", std::nullopt, false},
                                                   {"A", "desk", "", 1700000000000, true}};
  EXPECT_EQ(zi::cloud_devices_to_json(devices),
            R"([{"id":"B","name":"laptop","platform":"linux","lastSeen":null,"current":false},)"
            R"({"id":"A","name":"desk","platform":"","lastSeen":1700000000000,"current":true}])");
}

TEST(AccountRecords, RenameInputIsTrimmedAndChecked) {
  // The longest accepted name. One more character, in the 129 case, tips it over the limit.
  const std::string ok128(128, 'n');
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> want;  // none: refused
  };
  const Case cases[] = {
      {"blanks around the text are dropped", "  laptop\t", "laptop"},
      {"a trailing ideographic space is trimmed", "laptop\u3000", "laptop"},
      {"only spaces", "   ", std::nullopt},
      {"128 characters", ok128, ok128},
      {"129 characters", ok128 + "n", std::nullopt},
      {"a next-line control inside", "lap\u0085top", std::nullopt},
      {"a tab inside", "lap\ttop", std::nullopt},
  };
  // Blanks are dropped at the ends only. A tab at the end of "  laptop\t" is accepted, while the
  // same character inside "lap\ttop" refuses the name.
  for (const auto& c : cases) {
    auto got = zd::clean_rename_input(c.input);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Each refusal gives the same message, whether the name was blank, too long or held a
      // control character.
      EXPECT_EQ(got.error().message(), "invalid input: device name: invalid device name") << c.name;
    }
  }
  std::string wide;
  // Makes 128 characters but 256 bytes, so a limit counted in bytes would wrongly refuse it.
  for (int i = 0; i < 128; ++i) wide += "\u00e9";
  EXPECT_TRUE(zd::clean_rename_input(wide)) << "128 scalar values of two bytes each";
}

// Unlike the account record, which writes null, the pairing records omit an optional that has no
// value. The page has to test for the key's presence.
TEST(AccountRecords, PairingStatusLeavesAbsentKeysOut) {
  zi::PairingStatusDto running{"p1", "new_device", "waiting_peer", std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, 1700000000000, true, std::nullopt, std::nullopt};
  // Five of the eleven fields are set, and just those five keys appear. serverUnreachable is a
  // plain bool, so it is written even when false, as the second record shows.
  EXPECT_EQ(*zorvane::json::to_json(running),
            R"({"pairingId":"p1","role":"new_device","phase":"waiting_peer","expiresAtMs":1700000000000,"serverUnreachable":true})");
  zi::PairingStatusDto failed{"p2", "existing_device", "failed", "123456", "laptop", "linux", "rejected", 5, false,
                              true, std::nullopt};
  EXPECT_EQ(*zorvane::json::to_json(failed),
            R"({"pairingId":"p2","role":"existing_device","phase":"failed","digits":"123456","peerName":"laptop",)"
            R"("peerPlatform":"linux","failure":"rejected","expiresAtMs":5,"serverUnreachable":false,"syncStartFailed":true})");
  // No server is known for a bare code, so serverUrl is left out rather than written as null.
  zi::PairingInspectDto code{"code", std::nullopt, false, true};
  EXPECT_EQ(*zorvane::json::to_json(code), R"({"kind":"code","insecureHttp":false,"needsManualServer":true})");
}

TEST(AccountPairing, ServerHostOf) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:pw@sync.example:8443/v0/x?q=1#f", "https://sync.example:8443"},
      {"  http://10.0.0.2:8080 \t", "http://10.0.0.2:8080"},
      {"sync.example:8443/path", "sync.example:8443"},
      {"https://a@b@host:1/", "https://b@host:1"},
      {"https://host?x=1", "https://host"},
      {"", ""},
      {" \u3000 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zd::server_host_of(c.url), c.want) << c.url;
}

// A running command app whose sync runtime has the account services over a memory keychain.
class AccountCommandsTest : public ::testing::Test {
 protected:
  // Builds the app with in-memory platform parts, so no test touches the real keychain or
  // clipboard. The clipboard is handed over at construction, while the account services are
  // attached in the callback, once the app's store exists.
  void SetUp() override {
    keychain_ = std::make_shared<zorvane::platform::MemoryCredentialStore>();
    clipboard_ = std::make_shared<zorvane::platform::MemoryClipboard>();
    zd::AppServices born_with;
    born_with.paste = zd::PasteServices{clipboard_, nullptr};
    app_.emplace(
        dir_.path(),
        [this](const zorvane::desktop::shell::AppHandle&, zd::ipc::Services& services) {
          zd::attach_sync_services(*services.sync.get(), services.state.get()->core(), keychain_, dir_.path(),
                                   std::make_shared<zd::AutoDownloadMarker>(dir_.path()));
        },
        std::move(born_with));
    // Stops the setup before the runtime is fetched if the app came up without its state.
    ASSERT_TRUE(app_->app().state);
    rt_ = app_->app().services->sync.get();
  }

  // Declared first and therefore destroyed last: the app keeps its files in this directory and
  // must be gone before the directory is removed.
  TempDir dir_;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain_;
  std::shared_ptr<zorvane::platform::MemoryClipboard> clipboard_;
  std::optional<RunningCommandApp> app_;
  // The runtime behind the commands, shared with the app, so that a test can trigger the exit hook
  // or look at the open pairings directly.
  std::shared_ptr<zd::SyncRuntime> rt_;
};

TEST_F(AccountCommandsTest, AccountInfoBeforeAnySignIn) {
  const std::string local = app_->app().store->local_device().id;
  // Runs the command anew on each use, so the file changes below show that the last server is read
  // per call and not remembered from the start.
  const auto info = [&] { return zorvane::json::parse(app_->call("account_info").json).value(); };
  auto v = info();
  EXPECT_FALSE(v.find("loggedIn")->as_bool().value());
  EXPECT_TRUE(v.find("serverUrl")->is_null());
  EXPECT_TRUE(v.find("lastServerUrl")->is_null());
  EXPECT_EQ(*v.find("deviceId")->as_string(), local);
  EXPECT_EQ(*v.find("defaultServerUrl")->as_string(), zd::kDefaultServerUrl);
  EXPECT_EQ(*zorvane::json::to_json(*v.find("status")), R"({"state":"offline","pendingOps":0})");

  { std::ofstream(dir_.path() / "last-server-url") << "https://sync.example:8443\n"; }
  // The file was written with a line break at its end; the answer comes without it.
  EXPECT_EQ(*info().find("lastServerUrl")->as_string(), "https://sync.example:8443");
  { std::ofstream(dir_.path() / "last-server-url") << " \n\t"; }
  EXPECT_TRUE(info().find("lastServerUrl")->is_null()) << "a blank file is no server";
  std::filesystem::remove(dir_.path() / "last-server-url");
  // A directory under the file's name exists but cannot be read as a file, which forces a read
  // error without relying on permissions.
  std::filesystem::create_directory(dir_.path() / "last-server-url");
  // A file that exists but cannot be read fails the command; only a missing one is no server.
  auto unreadable = app_->call("account_info");
  EXPECT_FALSE(unreadable.ok);
  // The message is the system's own text for reading a directory, so this comparison depends on
  // the platform's wording.
  EXPECT_EQ(unreadable.json, R"({"code":"account_read","message":"Is a directory"})");
}

// None of these cases needs a server: each one is settled by the argument checks or by the missing
// account. The order matters in some of them, as a malformed device id is reported as bad_request
// even though no account exists either.
TEST_F(AccountCommandsTest, RefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    zi::Reply want;
  };
  const Case cases[] = {
      {"rename with a path in the id", "rename_device", R"({"deviceId":"../accounts","name":"x"})",
       {false, R"({"code":"bad_request","message":"device id"})"}},
      {"rename to blanks", "rename_device", R"({"deviceId":"01ARZ3NDEKTSV4RRFFQ69G5FAV","name":"  "})",
       {false, R"({"code":"bad_request","message":"device name: invalid device name"})"}},
      {"remove with a path in the id", "remove_device", R"({"deviceId":"a/b"})",
       {false, R"({"code":"bad_request","message":"device id"})"}},
      {"list without an account", "list_devices", "{}", {false, R"({"code":"not_logged_in","message":"not logged in"})"}},
      {"remove another device without an account", "remove_device", R"({"deviceId":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})",
       {false, R"({"code":"not_logged_in","message":"not logged in"})"}},
      {"a recovery code without an account", "recovery_code_generate", "{}",
       {false, R"({"code":"not_logged_in","message":"not logged in"})"}},
      {"logout of a device never signed in", "logout", "{}",
       {false, R"({"code":"not_logged_in","message":"not logged in"})"}},
      {"sync now without an account", "sync_now", "{}", {true, "null"}},
      {"a server that is plain http on a public host", "server_info", R"({"serverUrl":"http://example.com"})",
       {false, R"({"code":"http_not_allowed","message":"plain http:// is only allowed for localhost, private/link-local addresses and *.local hosts; use https://"})"}},
      {"a server with a query", "server_info", R"({"serverUrl":"https://example.com/?a=1"})",
       {false, R"({"code":"invalid_server_url","message":"server URL must not contain a query or fragment"})"}},
  };
  // Compares success flag and body together. Syncing without an account is the one case that
  // succeeds, with null, because there is nothing to do.
  for (const auto& c : cases) EXPECT_EQ(app_->call(c.command, c.args), c.want) << c.name;
  // The refused renames must not have stored a local device name on the way.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "device-name"));
}

TEST_F(AccountCommandsTest, ClosingRefusesTheSlotCommands) {
  // Puts the runtime into its closing state, as at program exit. It is not undone, so everything
  // after it in this test runs against a closing app.
  zd::sync_exit_hook(*rt_);
  const zi::Reply closing{false, R"({"code":"app_closing","message":"Zorvane is closing or restarting"})"};
  // None of these could succeed without an account, but the expected answer is app_closing and not
  // not_logged_in: the closing check has to come first.
  for (const char* command : {"logout", "sync_now", "recovery_code_generate"}) {
    EXPECT_EQ(app_->call(command), closing) << command;
  }
  EXPECT_EQ(app_->call("enable_sync", R"({"serverUrl":"https://sync.example"})"), closing);
  EXPECT_EQ(app_->call("join_with_recovery_code", R"({"serverUrl":"https://sync.example","code":"AAAA"})"), closing);
  // Both sign-in commands were refused before their flows could write any sync state.
  EXPECT_EQ(zorvane::store::testing::int_value(*app_->app().store, "SELECT count(*) FROM sync_state"), 0);
  // The arguments here are well formed, so the refusal can only come from closing.
  EXPECT_EQ(app_->call("rename_device", R"({"deviceId":"01ARZ3NDEKTSV4RRFFQ69G5FAV","name":"x"})"), closing);
  EXPECT_EQ(app_->call("remove_device", R"({"deviceId":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})"), closing);
  // Reading commands still answer.
  EXPECT_EQ(app_->call("list_devices"), (zi::Reply{false, R"({"code":"not_logged_in","message":"not logged in"})"}));
}

// Looks at the raw clipboard formats of the write, since the reply alone cannot show whether the
// secret marks were set.
TEST_F(AccountCommandsTest, RecoveryCodeCopyIsMarkedAsASecret) {
  auto& clipboard = clipboard_;
  const std::string code = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";
  EXPECT_EQ(app_->call("copy_recovery_code", R"({"code":")" + code + R"("})"), (zi::Reply{true, "null"}));
  const auto writes = clipboard->writes();
  // The code must be written once, with its marks in the same write. A separate write for the
  // marks would leave the text unmarked for a moment.
  ASSERT_EQ(writes.size(), 1u);
  const auto has = [&](std::string_view format) {
    // Registering a name that is already registered gives back its existing id, so this serves as
    // a lookup to compare with the entries.
    const auto id = clipboard->register_format(format);
    for (const auto& e : writes[0].entries)
      if (e.format == id) return true;
    return false;
  };
  EXPECT_TRUE(has("Zorvane.Internal"));
  EXPECT_TRUE(has("ExcludeClipboardContentFromMonitorProcessing"));
  bool text_found = false;
  // The clipboard holds the text as an encoded block, so the expected code is encoded the same way
  // before comparing. The result is gathered over all entries because their order is not part of
  // the promise.
  for (const auto& e : writes[0].entries) text_found |= e.data == zorvane::platform::MemoryClipboard::unicode_text_block(code);
  EXPECT_TRUE(text_found);
  EXPECT_EQ(zorvane::store::testing::int_value(*app_->app().store, "SELECT count(*) FROM items"), 0) << "no history item";

  // Makes the next write fail, to show that the platform's message reaches the page instead of a
  // success.
  clipboard->fail_next_write(zorvane::platform::PlatformError::clipboard("busy"));
  auto failed = app_->call("copy_recovery_code", R"({"code":"x"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find("busy"), std::string::npos) << failed.json;
}

TEST_F(AccountCommandsTest, PairingCommandsWithoutARun) {
  const zi::Reply unknown{false, R"({"code":"bad_request","message":"unknown pairing"})"};
  // All four commands take a pairing id and must answer an unknown one alike, so the page can
  // handle them with one case.
  for (const char* command : {"pairing_status", "pairing_cancel", "pairing_confirm", "pairing_device_limit_reached"}) {
    EXPECT_EQ(app_->call(command, R"({"pairingId":"nope"})"), unknown) << command;
  }
  // A bare code on a device that is neither signed in nor revoked: the page must ask for a server.
  EXPECT_EQ(app_->call("pairing_inspect", R"({"input":"ABCD-EFGH-JKLM"})"),
            (zi::Reply{true, R"({"kind":"code","insecureHttp":false,"needsManualServer":true})"}));
  // The blanks and the final slash are gone from the answer, and this is the form pairing_enter
  // expects back. needsManualServer stays true although a server was given: it describes the
  // input, not whether the question was answered.
  EXPECT_EQ(app_->call("pairing_inspect", R"({"input":"ABCD-EFGH-JKLM","manualServerUrl":" http://localhost:9/ "})").json,
            R"({"kind":"code","serverUrl":"http://localhost:9","insecureHttp":true,"needsManualServer":true})");
  // Differs from the accepted code above only in its last character, a digit 1 in place of M,
  // which the code format refuses.
  auto unreadable = app_->call("pairing_inspect", R"({"input":"ABCD-EFGH-JKL1"})");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_NE(unreadable.json.find(R"("code":"bad_request")"), std::string::npos) << unreadable.json;
  EXPECT_EQ(app_->call("pairing_enter", R"({"input":"ABCD-EFGH-JKLM","serverUrl":""})"),
            (zi::Reply{false, R"({"code":"bad_request","message":"server url required"})"}));
  // The refused pairing_enter must not have left a run registered.
  EXPECT_TRUE(rt_->open_pairings.empty());
  EXPECT_EQ(app_->call("server_inspect", R"({"serverUrl":" https://sync.example:8443/ "})"),
            (zi::Reply{true, R"({"serverUrl":"https://sync.example:8443","insecureHttp":false})"}));
  // Plain http is accepted for a private address but flagged as insecure, so the page can warn
  // about it.
  EXPECT_EQ(app_->call("server_inspect", R"({"serverUrl":"http://192.168.1.4:8080"})"),
            (zi::Reply{true, R"({"serverUrl":"http://192.168.1.4:8080","insecureHttp":true})"}));
  auto blank = app_->call("server_inspect", R"({"serverUrl":"  "})");
  EXPECT_FALSE(blank.ok) << "no revoked device's server to fall back on: " << blank.json;

  // Placed last because closing cannot be taken back and would turn the checks above into
  // refusals.
  zd::sync_exit_hook(*rt_);
  const zi::Reply closing{false, R"({"code":"app_closing","message":"Zorvane is closing or restarting"})"};
  EXPECT_EQ(app_->call("pairing_show", R"({"serverUrl":"https://sync.example"})"), closing);
  EXPECT_EQ(app_->call("pairing_enter", R"({"input":"ABCD-EFGH-JKLM","serverUrl":"https://sync.example"})"), closing);
  // The same unknown id answered "unknown pairing" before; now the closing check is reached first.
  EXPECT_EQ(app_->call("pairing_confirm", R"({"pairingId":"nope"})"), closing);
  // Inspecting an input or a server takes no slot and starts no run, so both go on working while
  // the program closes.
  EXPECT_TRUE(app_->call("pairing_inspect", R"({"input":"ABCD-EFGH-JKLM"})").ok) << "reading still answers";
  EXPECT_TRUE(app_->call("server_inspect", R"({"serverUrl":"https://sync.example"})").ok);
}

}  // namespace
