// Cloud pairing through the commands of two desktops in one process, each with its own store and
// memory credential store, against the test sync server on loopback (its authority trusted through
// SSL_CERT_FILE): A signs up and shows a code, B enters it, both users confirm the digits.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/account/flows/pairing.hpp"
#include "core/store/sync_test_support.hpp"
#include "desktop/app/desktop_fixture.hpp"
#include "desktop/cloud/account_flows.hpp"
#include "desktop/cloud/account_pairing.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace zd = zorvane::desktop;
namespace zi = zorvane::desktop::ipc;
namespace json = zorvane::json;
using namespace std::chrono_literals;
using zorvane::desktop::testing::RunningCommandApp;
using zorvane::desktop::testing::TempDir;

namespace {

// One desktop with its own directory, credentials and command app. The set-up callback captures
// `this`, so a Desk must stay where it was built; the tests keep each one behind a unique_ptr.
struct Desk {
  Desk() {
    // Made before the app, because the app's set-up callback passes it on to the sync services.
    keychain = std::make_shared<zorvane::platform::MemoryCredentialStore>();
    app.emplace(dir.path(), [this](const zorvane::desktop::shell::AppHandle&, zd::ipc::Services& services) {
      zd::attach_sync_services(*services.sync.get(), services.state.get()->core(), keychain,
                               dir.path(), std::make_shared<zd::AutoDownloadMarker>(dir.path()));
    });
    rt = app->app().services->sync.get();
  }
  json::Value ok(const std::string& name, const std::string& args = "{}") {
    // A refused command is recorded as a failure but does not stop the test. A reply that cannot
    // be parsed comes back as a default Value.
    auto r = app->call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return json::parse(r.json).value_or(json::Value());
  }
  // Gives "-" for a field that is missing or not a string, so callers can tell it from a real
  // value by comparing with "-".
  static std::string text(const json::Value& v, std::string_view key) {
    auto* f = v.find(key);
    return f && f->as_string() ? std::string(*f->as_string()) : std::string("-");
  }
  std::string entry(const std::string& name) {
    auto r = keychain->read(name);
    // A failed read and a missing entry both give "-". Two desktops that both lack an entry
    // therefore compare equal, and a test of equality needs a second check against "-".
    if (!r || !*r) return "-";
    return std::string((*r)->begin(), (*r)->end());
  }
  // Polls pairing_status until its phase is one of `phases` (20 s at most).
  json::Value wait_phase(const std::string& id, std::initializer_list<std::string_view> phases) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // Asking through the command is not a passive read: pairing_status also settles a run that
      // has ended. Code that must leave a run unsettled reads the core's status instead, as
      // pair_into_a does.
      auto v = ok("pairing_status", R"({"pairingId":")" + id + R"("})");
      for (auto p : phases) {
        if (text(v, "phase") == p) return v;
      }
      // The clock is checked after the phases, so a phase reached just before the deadline still
      // counts. Waiting for {"done", "failed"} makes a failed run return at once and not use up
      // the 20 s.
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "pairing " << id << " stayed " << *json::to_json(v);
        return v;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  std::size_t open_count() {
    // Commands and the runtime's own work change the open set from other threads, so it is read
    // under its mutex.
    std::lock_guard lock(rt->pairing_mutex);
    return rt->open_pairings.size();
  }

  // Members go in reverse order: the runtime reference, the app and the credentials are released
  // before the directory that holds the store.
  TempDir dir;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain;
  std::optional<RunningCommandApp> app;
  std::shared_ptr<zd::SyncRuntime> rt;
};

class PairingCommandsLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be up and its authority file named in SSL_CERT_FILE before the desktops are
    // made, so that their connections find the certificate they have to trust.
    server_.emplace(server_dir_.path());
    ASSERT_TRUE(server_->ok()) << server_->error();
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    a_ = std::make_unique<Desk>();
    b_ = std::make_unique<Desk>();
    // A signs up here and owns the account; B stays signed out until a test lets it join.
    auto info = a_->ok("enable_sync", R"({"serverUrl":")" + server_->base_url() + R"("})");
    account_id_ = a_->text(info, "accountId");
    ASSERT_NE(account_id_, "-");
  }
  void TearDown() override {
    for (auto* d : {a_.get(), b_.get()}) {
      // The pointers are null when SetUp failed early, because googletest runs TearDown even then.
      // The hooks run on both desktops before either is released.
      if (d) zd::sync_exit_hook(*d->rt);
    }
    // Gives work that the hooks told to stop a moment to finish while its desktop still exists.
    std::this_thread::sleep_for(200ms);
    b_.reset();
    a_.reset();
  }
  std::string pairing_args(const std::string& id) { return R"({"pairingId":")" + id + R"("})"; }

  // A shows a code, `joiner` enters it and both users confirm; both runs end done. Only the core's
  // status is read on `joiner`, so nothing of its desktop settles the run. The joiner's run id.
  std::string pair_into_a(Desk& joiner) {
    // A is signed in, so it may leave the server address empty and its account's server is used.
    // The joiner has no account and must name the server.
    auto shown = a_->ok("pairing_show", R"({"serverUrl":""})");
    const std::string id_a = a_->text(shown, "pairingId");
    auto entered = joiner.ok("pairing_enter", R"({"input":")" + a_->text(shown, "code") + R"(","serverUrl":")" +
                                                  server_->base_url() + R"("})");
    const std::string id = joiner.text(entered, "pairingId");
    a_->wait_phase(id_a, {"verify"});
    // Reads the core directly and not through pairing_status, so the joiner's run stays in its
    // open set even after it is done. The value() throws if the core does not know the id.
    const auto core_state = [&]() { return joiner.rt->pairings->status(id).value().state; };
    // At most 200 rounds of 100 ms, about 20 s, the same limit as wait_phase. Running out is not
    // reported here; the confirm that follows would then fail.
    for (int i = 0; i < 200 && core_state() != zorvane::account::AccountPairingState::Verify; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    // The joiner confirms in the core as well, for the same reason, while A goes through its
    // command as a user would.
    EXPECT_TRUE(joiner.rt->pairings->confirm(id).has_value());
    EXPECT_EQ(a_->app->call("pairing_confirm", pairing_args(id_a)), (zi::Reply{true, "null"}));
    EXPECT_EQ(a_->text(a_->wait_phase(id_a, {"done", "failed"}), "phase"), "done");
    for (int i = 0; i < 200 && core_state() != zorvane::account::AccountPairingState::Done; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(core_state(), zorvane::account::AccountPairingState::Done);
    return id;
  }
  static std::optional<std::int64_t> count(Desk& d, const std::string& sql) {
    // An optional without a value equals no number, so a poll that compares the count just tries
    // again.
    return zorvane::store::testing::int_value(*d.app->app().store, sql);
  }
  // Polls `done` for 30 s at most.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The condition is tried before the clock is looked at, so it runs at least once. The limit
    // bounds the polling, not a single call that blocks.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The test server's log of requests ("/_test/log"): each one's method and path with its query.
  std::vector<std::pair<std::string, std::string>> server_log() {
    auto text = zorvane::live::run_task(zorvane::live::send_json(zorvane::live::pinned_client(*server_),
                                                                 zorvane::sync::Verb::get, "/_test/log", "{}", {}));
    // The streamed error text is evaluated only when the check fails, so error() is not called on
    // a good result. The code below then goes on with an empty log.
    EXPECT_TRUE(text) << text.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    auto log = json::parse(text.value_or("{}")).value_or(json::Value());
    const auto* requests = log.find("requests") ? log.find("requests")->as_array() : nullptr;
    if (!requests) return out;
    for (const auto& r : *requests) out.emplace_back(Desk::text(r, "method"), Desk::text(r, "path"));
    return out;
  }
  void clear_server_log() {
    // Deleting the log lets a test look at just the requests made after this point. The assertion
    // leaves only this helper, so a caller that must stop has to check for a fatal failure itself.
    auto r = zorvane::live::run_task(zorvane::live::send_json(zorvane::live::pinned_client(*server_),
                                                              zorvane::sync::Verb::delete_, "/_test/log", "{}", {}));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string join_args(const std::string& code) {
    return R"({"serverUrl":")" + server_->base_url() + R"(","code":")" + code + R"("})";
  }

  // The server's directory comes before the server, which lets the server go first. Both outlive
  // the desktops, which TearDown releases.
  TempDir server_dir_{};
  std::optional<zorvane::testing::TestSyncServer> server_;
  std::unique_ptr<Desk> a_, b_;
  std::string account_id_;
};

TEST_F(PairingCommandsLiveTest, ShownCodeEnteredAndConfirmedOnBothSides) {
  auto shown = a_->ok("pairing_show", R"({"serverUrl":""})");
  const std::string id_a = a_->text(shown, "pairingId");
  const std::string code = a_->text(shown, "code");
  EXPECT_EQ(a_->text(shown, "serverUrl"), server_->base_url());
  EXPECT_EQ(code.size(), 14u) << code;
  // Showing a code opens the run on A's side at once, before any other device has entered it.
  EXPECT_EQ(a_->open_count(), 1u);

  auto inspected = b_->ok("pairing_inspect", R"({"input":")" + code + R"(","manualServerUrl":")" + server_->base_url() + R"("})");
  EXPECT_EQ(*json::to_json(inspected),
            R"({"kind":"code","serverUrl":")" + server_->base_url() + R"(","insecureHttp":false,"needsManualServer":true})");
  // Another spelling of the same server is not the one the page showed.
  auto changed = b_->app->call("pairing_enter", R"({"input":")" + code + R"(","serverUrl":")" + server_->base_url() + R"(/"})");
  EXPECT_FALSE(changed.ok);
  EXPECT_NE(changed.json.find(R"("code":"pairing_server_changed")"), std::string::npos) << changed.json;

  // Uses the address that the inspection returned, as a page would. The refused attempt with the
  // extra slash has not used up the code.
  auto entered = b_->ok("pairing_enter", R"({"input":")" + code + R"(","serverUrl":")" + a_->text(inspected, "serverUrl") + R"("})");
  const std::string id_b = b_->text(entered, "pairingId");
  auto again = b_->ok("pairing_enter", R"({"input":")" + code + R"(","serverUrl":")" + server_->base_url() + R"("})");
  EXPECT_EQ(b_->text(again, "pairingId"), id_b) << "the same code for the same server is the same run";

  auto va = a_->wait_phase(id_a, {"verify"});
  auto vb = b_->wait_phase(id_b, {"verify"});
  EXPECT_EQ(a_->text(va, "role"), "existing_device");
  EXPECT_EQ(b_->text(vb, "role"), "new_device");
  // The length is checked first because two replies without digits would both read "-" and compare
  // equal below.
  ASSERT_EQ(a_->text(va, "digits").size(), 6u) << *json::to_json(va);
  EXPECT_EQ(a_->text(va, "digits"), b_->text(vb, "digits"));
  // The page gets the digits to show and nothing under the core's own name for them.
  EXPECT_EQ(va.find("verifyCode"), nullptr);

  // B confirms first, so the test can look at the state between the two confirmations: B waits for
  // its peer and is not signed in yet.
  EXPECT_EQ(b_->app->call("pairing_confirm", pairing_args(id_b)), (zi::Reply{true, "null"}));
  b_->wait_phase(id_b, {"waiting_peer_confirm"});
  EXPECT_FALSE(b_->ok("account_info").find("loggedIn")->as_bool().value()) << "nothing taken before A's user confirms";
  EXPECT_EQ(a_->app->call("pairing_confirm", pairing_args(id_a)), (zi::Reply{true, "null"}));

  auto done_a = a_->wait_phase(id_a, {"done", "failed"});
  auto done_b = b_->wait_phase(id_b, {"done", "failed"});
  EXPECT_EQ(a_->text(done_a, "phase"), "done") << *json::to_json(done_a);
  // Fatal on purpose: the checks below read the session and the data key that exist only after a
  // finished run.
  ASSERT_EQ(b_->text(done_b, "phase"), "done") << *json::to_json(done_b);
  EXPECT_EQ(done_a.find("syncStartFailed"), nullptr);
  EXPECT_FALSE(done_b.find("serverUnreachable")->as_bool().value());

  auto info_b = b_->ok("account_info");
  EXPECT_TRUE(info_b.find("loggedIn")->as_bool().value());
  EXPECT_EQ(b_->text(info_b, "accountId"), account_id_);
  EXPECT_EQ(b_->entry(account_id_ + "/dk"), a_->entry(account_id_ + "/dk")) << "B holds A's data key";
  // Guards the comparison above, which would also pass if neither desktop had the entry.
  EXPECT_NE(b_->entry(account_id_ + "/dk"), "-");
  // Settled once: the engine was started for B's device and the id left the open set.
  EXPECT_EQ(b_->open_count(), 0u);
  {
    // The start record is shared with the code that starts the engine, so it is read under the
    // start mutex.
    std::lock_guard lock(b_->rt->start_mutex);
    ASSERT_TRUE(b_->rt->engine_start_record);
    EXPECT_EQ(b_->rt->engine_start_record->device_id, b_->app->app().store->local_device().id);
  }
  // Asking again after the run has been settled must still answer "done" and not treat the id as
  // unknown.
  auto second = b_->ok("pairing_status", pairing_args(id_b));
  EXPECT_EQ(b_->text(second, "phase"), "done");
}

TEST_F(PairingCommandsLiveTest, CancelledRunsEnd) {
  auto shown = a_->ok("pairing_show", R"({"serverUrl":""})");
  const std::string id = a_->text(shown, "pairingId");
  EXPECT_EQ(a_->app->call("pairing_cancel", pairing_args(id)), (zi::Reply{true, "null"}));
  auto ended = a_->wait_phase(id, {"failed"});
  EXPECT_EQ(a_->text(ended, "failure"), "cancelled");
  EXPECT_FALSE(ended.find("serverUnreachable")->as_bool().value());
  EXPECT_EQ(a_->app->call("pairing_cancel", pairing_args(id)), (zi::Reply{true, "null"})) << "an ended run: no change";
  // The command succeeds and answers false, since this run ended by cancelling and not at the
  // device limit.
  EXPECT_EQ(a_->app->call("pairing_device_limit_reached", pairing_args(id)), (zi::Reply{true, "false"}));
  EXPECT_EQ(a_->open_count(), 0u) << "the status settled it";

  // The sign-out path cancels what is open; the id leaves at the next settling.
  auto second = a_->ok("pairing_show", R"({"serverUrl":""})");
  const std::string id2 = a_->text(second, "pairingId");
  // Cancelling ends the run but leaves its id in the open set, so the count is still 1. The status
  // poll that follows takes it out.
  zd::cancel_all_pairings(*a_->rt);
  EXPECT_EQ(a_->open_count(), 1u);
  EXPECT_EQ(a_->text(a_->wait_phase(id2, {"failed"}), "failure"), "cancelled");
  auto third = a_->ok("pairing_show", R"({"serverUrl":""})");
  EXPECT_EQ(a_->open_count(), 1u) << "the ended run was settled before the next one began";
  // TearDown runs the hook on A once more, so it has to bear being called twice. The commands
  // still answer after it, which the poll below relies on.
  zd::sync_exit_hook(*a_->rt);
  EXPECT_EQ(a_->text(a_->wait_phase(a_->text(third, "pairingId"), {"failed"}), "failure"), "cancelled")
      << "the exit cancels the open runs";
}

TEST_F(PairingCommandsLiveTest, LogoutEndsTheOpenRun) {
  auto shown = a_->ok("pairing_show", R"({"serverUrl":""})");
  const std::string id = a_->text(shown, "pairingId");
  EXPECT_EQ(a_->app->call("logout"), (zi::Reply{true, "null"}));
  // One read without polling: logout must have ended the run by the time it returns.
  auto ended = a_->ok("pairing_status", pairing_args(id));
  EXPECT_EQ(a_->text(ended, "phase"), "failed") << *json::to_json(ended);
  EXPECT_EQ(a_->text(ended, "failure"), "cancelled");
  EXPECT_EQ(a_->open_count(), 0u);
}

// A device new to the account pulls what the account held before it came, whichever way it joins:
// the five copies A's engine put on the server before the device joined all reach its history.
TEST_F(PairingCommandsLiveTest, ANewDeviceGetsTheHistoryTheAccountHeldBefore) {
  // Each copy has its own text and a time one later than the last, so the five stay distinct items
  // and can be looked up by text afterwards.
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(zorvane::store::testing::capture_text(*a_->app->app().store, "copied on A " + std::to_string(i),
                                                       1'700'000'000'000 + i)
                     .empty());
  }
  // An empty outbox means that A has handed over its copies. Without this wait a new device could
  // receive them as fresh changes, and the test would not show that it pulls history.
  ASSERT_TRUE(eventually([&] { return count(*a_, "SELECT COUNT(*) FROM outbox") == 0; })) << "A pushed its copies";
  const std::string recovery = a_->text(a_->ok("recovery_code_generate"), "code");

  struct Road {
    const char* name;
    std::function<void(Desk&)> join;
  };
  const Road roads[] = {
      // pairing_status settles the run, which starts the new device's engine.
      {"paired", [&](Desk& d) {
         const std::string id = pair_into_a(d);
         // This assertion returns only from the lambda. The loop below looks for a fatal failure
         // after the join to stop the whole test.
         ASSERT_EQ(d.text(d.wait_phase(id, {"done", "failed"}), "phase"), "done");
       }},
      {"recovery code", [&](Desk& d) {
         d.ok("join_with_recovery_code", join_args(recovery));
       }},
  };
  std::vector<std::unique_ptr<Desk>> desks;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // The reference points at the Desk and not into the vector, so it stays valid when a later
    // round makes the vector grow.
    Desk& d = *desks.emplace_back(std::make_unique<Desk>());
    // Drops the requests of A's pushes and of the previous round, so the first history pull found
    // below belongs to this joining device.
    clear_server_log();
    road.join(d);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(eventually([&] { return count(d, "SELECT COUNT(*) FROM items WHERE origin = 1") == 5; }))
        << "the new device holds " << count(d, "SELECT COUNT(*) FROM items").value_or(-1) << " of A's five copies";
    for (int i = 0; i < 5; ++i) {
      // Exactly one row for each text: the total above could not tell a missing copy from another
      // one stored twice.
      EXPECT_EQ(count(d, "SELECT COUNT(*) FROM items i JOIN item_bodies b ON b.item_rowid = i.rowid"
                         " WHERE b.text = 'copied on A " + std::to_string(i) + "'"),
                1);
    }
    // Only the new device pulls history; its pull starts at the first sequence number.
    std::vector<std::string> history_pulls;
    for (const auto& [method, path] : server_log()) {
      // rfind with position 0 tests for a prefix. A and the desktop of the earlier round may pull
      // too, so only requests that ask for history are kept.
      if (method == "GET" && path.rfind("/v0/ops?", 0) == 0 && path.find("history=true") != std::string::npos) {
        history_pulls.push_back(path);
      }
    }
    ASSERT_FALSE(history_pulls.empty());
    EXPECT_EQ(history_pulls.front(), "/v0/ops?after=0&limit=500&history=true");
  }
  // TearDown handles just a_ and b_, so the desktops made here get their exit hook before the
  // vector releases them.
  for (auto& d : desks) zd::sync_exit_hook(*d->rt);
}

// A device that signs out and joins the same account again with the same data key goes on from
// where it stopped: it pulls only what came while it was away, and nothing it held already.
TEST_F(PairingCommandsLiveTest, ADeviceBackInTheAccountResumesWhereItStopped) {
  // Waits for the push after every copy, so the server has received one before the next is made.
  const auto copy_on_a = [&](const std::string& text, std::int64_t at) {
    ASSERT_FALSE(zorvane::store::testing::capture_text(*a_->app->app().store, text, at).empty());
    ASSERT_TRUE(eventually([&] { return count(*a_, "SELECT COUNT(*) FROM outbox") == 0; })) << "A pushed " << text;
  };
  for (int i = 0; i < 3; ++i) copy_on_a("before " + std::to_string(i), 1'700'000'000'000 + i);
  const std::string recovery = a_->text(a_->ok("recovery_code_generate"), "code");
  b_->ok("join_with_recovery_code", join_args(recovery));
  // B must hold all three copies before it signs out; otherwise the place it saves could lie
  // before one of them, and a later pull of that copy would be right.
  ASSERT_TRUE(eventually([&] { return count(*b_, "SELECT COUNT(*) FROM items WHERE origin = 1") == 3; }))
      << "B holds " << count(*b_, "SELECT COUNT(*) FROM items").value_or(-1) << " of A's three copies";
  EXPECT_EQ(b_->app->call("logout"), (zi::Reply{true, "null"}));
  const auto saved = zorvane::store::testing::text_value(*b_->app->app().store,
                                                         "SELECT CAST(v AS TEXT) FROM kv WHERE k = 'last_sync_seq'");
  ASSERT_TRUE(saved) << "the sign-out keeps B's place";
  const std::int64_t saved_seq = std::stoll(*saved);
  // Three pushed copies take at least three sequence numbers, so a smaller value would mean that
  // B's place was lost or not brought up to date.
  EXPECT_GE(saved_seq, 3);

  copy_on_a("while B was away", 1'700'000'000'100);
  clear_server_log();
  b_->ok("join_with_recovery_code", join_args(recovery));
  // The three copies kept through the sign-out plus the one made meanwhile give four. The loop
  // below checks that none of them is there twice.
  EXPECT_TRUE(eventually([&] { return count(*b_, "SELECT COUNT(*) FROM items WHERE origin = 1") == 4; }))
      << "B holds " << count(*b_, "SELECT COUNT(*) FROM items").value_or(-1) << " items";
  for (const std::string text : {"before 0", "before 1", "before 2", "while B was away"}) {
    EXPECT_EQ(count(*b_, "SELECT COUNT(*) FROM items i JOIN item_bodies b ON b.item_rowid = i.rowid"
                         " WHERE b.text = '" + text + "'"),
              1)
        << text;
  }
  std::size_t pulls = 0;
  for (const auto& [method, path] : server_log()) {
    if (method != "GET" || path.rfind("/v0/ops?", 0) != 0) continue;
    ++pulls;
    EXPECT_EQ(path.find("history=true"), std::string::npos) << path;
    const auto at = path.find("after=");
    ASSERT_NE(at, std::string::npos) << path;
    // "after=" is six characters long and stoll stops at the first non-digit, so
    // "/v0/ops?after=3&limit=500" gives 3. With a saved place of 3 that passes, while after=0
    // would mean starting over.
    EXPECT_GE(std::stoll(path.substr(at + 6)), saved_seq) << "pulled again what B held: " << path;
  }
  // Without a single pull the loop would have checked nothing and passed.
  EXPECT_GT(pulls, 0u);
}

// Signing in with enable_sync or the recovery code first settles the pairings this desktop opened:
// a run that has just signed the device in gets the engine started for it, and the command is then
// refused as for any signed-in device.
TEST_F(PairingCommandsLiveTest, SignInCommandsSettleTheOpenPairingsFirst) {
  const std::string recovery = a_->text(a_->ok("recovery_code_generate"), "code");
  struct Case {
    const char* command;
    std::string args;
  };
  const Case cases[] = {
      {"enable_sync", R"({"serverUrl":")" + server_->base_url() + R"("})"},
      {"join_with_recovery_code", R"({"serverUrl":")" + server_->base_url() + R"(","code":")" + recovery + R"("})"},
  };
  std::vector<std::unique_ptr<Desk>> desks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Desk& d = *desks.emplace_back(std::make_unique<Desk>());
    // Finishes the pairing in the core without asking pairing_status on this desktop, so the
    // device is signed in while its run still waits to be settled.
    pair_into_a(d);
    ASSERT_EQ(d.open_count(), 1u) << "the run is still to be settled";
    // The command has to settle first and then refuse. The refusal alone would not show that, so
    // the open set and the engine's start record are checked as well.
    auto refused = d.app->call(c.command, c.args);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find(R"("code":"already_logged_in")"), std::string::npos) << refused.json;
    EXPECT_EQ(d.open_count(), 0u) << "the ended run was settled";
    std::lock_guard lock(d.rt->start_mutex);
    ASSERT_TRUE(d.rt->engine_start_record) << "the engine was started for the new session";
    EXPECT_EQ(d.rt->engine_start_record->device_id, d.app->app().store->local_device().id);
  }
  for (auto& d : desks) zd::sync_exit_hook(*d->rt);
  // The same pause as in TearDown, needed here because these desktops go at the end of the test
  // body, before TearDown runs.
  std::this_thread::sleep_for(200ms);
}

// The whole program: closing the settings window cancels the pairing its page opened.
TEST_F(PairingCommandsLiveTest, ClosingTheSettingsWindowCancelsItsPairing) {
  TempDir tmp;
  zorvane::desktop::testing::Desktop program(tmp, {"zorvane", "--autostart"});
  program.use_credentials(std::make_shared<zorvane::platform::MemoryCredentialStore>());
  ASSERT_TRUE(program.start());
  // Commands go through the running program with a limit of 20 s each, not through a Desk.
  const auto call = [&](const std::string& name, const std::string& args) {
    return zorvane::desktop::testing::invoke_through_app(program.app(), name, args, std::chrono::seconds(20));
  };
  ASSERT_EQ(call("open_settings", "{}"), (zi::Reply{true, "null"}));
  std::shared_ptr<zd::shell::Window> settings;
  ASSERT_TRUE(eventually([&] {
    // The window is looked up on the main thread, with the existence check and the fetch in one
    // call, so that it cannot close between the two.
    settings = program.on_main([&]() -> std::shared_ptr<zd::shell::Window> {
      return program.app()->window_exists("settings") ? program.app()->window("settings") : nullptr;
    });
    return settings != nullptr;
  }));
  // This program starts with empty credentials and has no account, so unlike A it has to name the
  // server.
  auto shown = call("pairing_show", R"({"serverUrl":")" + server_->base_url() + R"("})");
  ASSERT_TRUE(shown.ok) << shown.json;
  const std::string id = Desk::text(json::parse(shown.json).value(), "pairingId");
  const auto phase = [&]() {
    auto status = call("pairing_status", pairing_args(id));
    return json::parse(status.json).value_or(json::Value());
  };
  EXPECT_EQ(Desk::text(phase(), "phase"), "waiting_peer");

  // Closing belongs on the main thread too. The page sends no cancel command here, so the run can
  // end only through the window's closing.
  program.on_main([&] { settings->close(); });
  json::Value ended;
  EXPECT_TRUE(eventually([&] {
    // Kept outside the lambda so that the failure message and the check of the reason below see
    // the last status polled.
    ended = phase();
    return Desk::text(ended, "phase") == "failed";
  })) << "the run goes on: " << *json::to_json(ended);
  EXPECT_EQ(Desk::text(ended, "failure"), "cancelled");
  // Stopping must still end with exit code 0 after the window and its pairing are gone.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
