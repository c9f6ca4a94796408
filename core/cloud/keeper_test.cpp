/*
 * Runs the session keeper and the blocking watch in a real engine against a scripted local server,
 * and checks the token, the keychain, the database and the board afterwards. Each engine test
 * adjusts the fixture's config, tasks or `renewal` answer, starts a run, triggers it with
 * `renew_token()` or a sign-out, and polls until the expected state shows. Changes to the config
 * or the tasks must come before `start()`, which copies them into the engine, while the answer can
 * be swapped during a run. The back-off rule is tested by itself, without an engine.
 */
#include "core/cloud/keeper.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/cloud/engine_test_support.hpp"
#include "core/cloud/resets.hpp"
#include "core/cloud/token.hpp"
#include "core/sync/scripted_server_test_support.hpp"

namespace zc = zorvane::cloud;
namespace zst = zorvane::store::testing;
using zorvane::AccountError;
using zorvane::sync::testing::http_answer;
using zorvane::sync::testing::ScriptedAnswer;
using zorvane::sync::testing::ScriptedServer;
using namespace std::chrono_literals;

namespace {

// The account id has to match the signed-in one: the same 200 answer naming another account counts
// as a refusal, as a case below shows. The token is pasted in unescaped, so it must not contain
// quotes or backslashes.
std::string token_answer(std::string_view token) {
  return http_answer(200, R"({"account_id":"ACCOUNT","token":")" + std::string(token) + "\"}");
}

// An engine whose host is the Core, with the keeper and the watch as the only real tasks, against
// a scripted server that answers the device-token request with `renewal`.
class KeeperTest : public zc::testing::EngineTest {
 protected:
  void SetUp() override {
    zc::testing::EngineTest::SetUp();
    core_ = std::make_shared<zc::Core>(store_, keychain_, 5s, &runtime_->blocking());
    host_.reset();
    sign_in_fully();
    set_server_url("http://127.0.0.1:" + std::to_string(server_.port()));
    auto tasks = zc::testing::quiet_tasks();
    // Replaces two entries of the quiet set, so this has to follow `quiet_tasks()`; the other
    // tasks stay quiet and send nothing that would disturb the request count.
    zc::install_session_tasks(tasks, core_);
    EngineDeps_host = std::make_shared<zc::CoreEngineHost>(core_);
    tasks_ = std::move(tasks);
  }
  std::shared_ptr<zc::EngineRun> start() {
    zc::EngineDeps deps;
    deps.store = store_;
    deps.keychain = keychain_;
    deps.host = EngineDeps_host;
    deps.executor = runtime_->executor();
    deps.blocking = &runtime_->blocking();
    deps.config = config_;
    deps.tasks = tasks_;
    engine_ = zc::SyncEngine::create(std::move(deps));
    return start_run();
  }
  // Counts every request the server has received, which equals the renewals sent only because no
  // other real task talks to it.
  int renewals() const { return static_cast<int>(server_.requests().size()); }
  // Waits until `done` holds, for at most 5 s.
  template <class F>
  bool eventually(F done) {
    // The condition runs up to 500 times and once more at the end, so it must bear being called
    // repeatedly.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  // Declared before `server_`, whose handler calls it, so it is built first and destroyed last.
  // The handler looks it up on each request, which lets a test assign a new answer between two
  // renewals.
  std::function<ScriptedAnswer(const std::string&)> renewal = [](const std::string&) {
    return ScriptedAnswer{token_answer("token-2")};
  };
  ScriptedServer server_{nullptr, [this](const std::string& raw) { return renewal(raw); }};
  std::shared_ptr<zc::Core> core_;
  std::shared_ptr<zc::EngineHost> EngineDeps_host;
  zc::EngineTaskSet tasks_;
};

}  // namespace

TEST_F(KeeperTest, RenewsOnceAndIgnoresASignalRightAfter) {
  auto run = start();
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->renew_token());
  ASSERT_TRUE(eventually([&] { return run->session()->text == "token-2"; }));
  // Read as soon as the run shows the new token, so this also checks that the keychain was written
  // before the token was installed.
  const auto stored = keychain_->inner.read("ACCOUNT/token")->value();
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "token-2");
  // A different token makes a wrongly accepted second signal visible in the session as well as in
  // the request count.
  renewal = [](const std::string&) { return ScriptedAnswer{token_answer("token-3")}; };
  ASSERT_TRUE(run->renew_token());  // within 2 s of the renewal: dropped
  // That nothing happens cannot be polled for, so the test gives a stray renewal time to arrive
  // before it counts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(renewals(), 1);
  EXPECT_EQ(run->session()->text, "token-2");
  EXPECT_EQ(engine_->status().kind, zc::SyncStatus::Kind::Syncing);
}

TEST_F(KeeperTest, RenewalAnswersThatEndTheRun) {
  struct Case {
    const char* name;
    std::string answer;
    bool credential;
    zc::SyncStatus want;
  };
  // The removed device comes last because its sign-out leaves the database and keychain state that
  // the checks after the loop read.
  const std::vector<Case> cases = {
      {"refused", http_answer(403), true, {zc::SyncStatus::Kind::Error, "the server refused this account (403)"}},
      {"another account", http_answer(200, R"({"account_id":"OTHER","token":"t"})"), true,
       {zc::SyncStatus::Kind::Error, "the server refused this account (403)"}},
      {"credential gone", token_answer("x"), false,
       {zc::SyncStatus::Kind::Error, "the device credential is missing; pair this device again"}},
      {"device removed", http_answer(401), true, {zc::SyncStatus::Kind::Revoked, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (engine_) await(zc::stop_engine(engine_));
    // A case that signed the device out leaves no sync_state row, and the next run could not start
    // without signing in again.
    if (!*store_->get_sync_state()) {
      sign_in_fully();
      set_server_url("http://127.0.0.1:" + std::to_string(server_.port()));
    }
    // Repeated for every case, since the case with the missing credential deletes an entry that
    // the following one needs.
    put_secrets();
    renewal = [&](const std::string&) { return ScriptedAnswer{c.answer}; };
    auto run = start();
    ASSERT_TRUE(run);
    // Gone after the start: the run still thinks it has one.
    if (!c.credential) (void)keychain_->remove(zc::keychain_device_credential_entry("ACCOUNT"));
    ASSERT_TRUE(run->renew_token());
    EXPECT_TRUE(eventually([&] { return engine_->status() == c.want; })) << engine_->status().word();
    EXPECT_TRUE(run->stop.is_cancelled());
  }
  // The removed device: signed out, revoked recorded, the data key kept.
  EXPECT_FALSE(*store_->get_sync_state());
  EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'device_revoked'"), "ACCOUNT");
  EXPECT_TRUE(keychain_->inner.read(zc::keychain_dk_entry("ACCOUNT"))->has_value());
}

// The sign-out happened but left the token in the keyring: the run stops with the sign-out's
// error. (The watch is quiet here; with it the board shows the removal over the error.)
TEST_F(KeeperTest, ARemovalSignOutThatLeavesCredentialsBehindStopsTheRunWithItsError) {
  // Replaced before `start()`, and still waiting for the stop, so that nothing overwrites the
  // error on the board.
  tasks_.blocking_watch = [](std::shared_ptr<zc::EngineRun> run, zorvane::base::CancelToken) {
    return zc::wait_for_stop_task(run);
  };
  // Only the token's removal fails, so the sign-out goes through in the database and ends as a
  // warning with a leftover.
  keychain_->fail_removes_of(zc::keychain_token_entry("ACCOUNT"));
  renewal = [](const std::string&) { return ScriptedAnswer{http_answer(401)}; };
  auto run = start();
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->renew_token());
  // Compared as a prefix, because the details of the leftover follow the opening bracket.
  const std::string want = "could not sign out the removed device: secret store error: signed out; the keychain may "
                           "still hold leftovers (";
  EXPECT_TRUE(eventually([&] {
    const auto s = engine_->status();
    return s.kind == zc::SyncStatus::Kind::Error && s.text.starts_with(want);
  })) << engine_->status().word() << " " << engine_->status().text;
  EXPECT_TRUE(run->stop.is_cancelled());
  EXPECT_FALSE(*store_->get_sync_state()) << "signed out all the same";
  // The row gone and the token still present together prove the partial sign-out; a sign-out that
  // failed outright would have kept the row.
  EXPECT_TRUE(keychain_->inner.read(zc::keychain_token_entry("ACCOUNT"))->has_value());
}

TEST_F(KeeperTest, AUserSignOutShowsOffline) {
  auto run = start();
  ASSERT_TRUE(run);
  // Read before the reset, which needs the row and then removes it. The outer dereference takes
  // the read's result, the inner one the optional row.
  auto row = **store_->get_sync_state();
  ASSERT_TRUE(zc::sign_out_reset_blocking(*core_, row, false).has_value());
  EXPECT_TRUE(eventually([&] { return engine_->status().kind == zc::SyncStatus::Kind::Offline; }));
}

TEST(RenewalWait, RateLimitsAreHonouredUpToTheCap) {
  zc::SyncConfig config;
  struct Case {
    AccountError error;
    std::uint32_t attempt;
    zc::Duration want;
  };
  // With the default config the back-off doubles from 1 s up to 60 s: attempt 2 gives 4 s, and
  // attempt 30 hits the cap. A given retry time of 5 s wins over the attempt number, while a rate
  // limit without one falls back to the back-off.
  const std::vector<Case> cases = {
      {AccountError::rate_limited(300), 0, 60s},
      {AccountError::rate_limited(5), 4, 5s},
      {AccountError::rate_limited(std::nullopt), 2, 4s},
      {AccountError::network("down"), 0, 1s},
      {AccountError::network("down"), 30, 60s},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::renewal_wait(config, c.error, c.attempt), c.want) << c.error.message();
}

// Three renewals within the window: the next signal renews nothing and shows the notice (the
// board goes offline); after the back-off cap the count starts again.
TEST_F(KeeperTest, ThreeRenewalsInTheWindowPauseRenewingForTheCap) {
  // The short quiet time lets signals 100 ms apart through, the long window keeps all three
  // renewals inside it, and the short cap keeps the pause testable.
  config_.renewal_quiet_time = 20ms;
  config_.renewal_window = 30s;
  config_.backoff_cap = 500ms;
  std::atomic<int> issued{1};
  // The counter starts at 1 and is raised before use, so renewal n returns token n + 1: the first
  // gives "token-2", the third "token-4".
  renewal = [&](const std::string&) { return ScriptedAnswer{token_answer("token-" + std::to_string(++issued))}; };
  auto run = start();
  ASSERT_TRUE(run);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(run->renew_token());
    ASSERT_TRUE(eventually([&] { return renewals() == n && run->session()->text == "token-" + std::to_string(n + 1); }))
        << "renewal " << n;
    std::this_thread::sleep_for(100ms);  // past the quiet time
  }
  ASSERT_TRUE(run->renew_token());
  EXPECT_TRUE(eventually([&] { return engine_->status().kind == zc::SyncStatus::Kind::Offline; }))
      << engine_->status().word();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(renewals(), 3) << "the fourth signal inside the window sent no request";
  EXPECT_EQ(run->session()->text, "token-4");

  std::this_thread::sleep_for(600ms);  // the cap has passed: the count starts again
  ASSERT_TRUE(run->renew_token());
  EXPECT_TRUE(eventually([&] { return renewals() == 4 && run->session()->text == "token-5"; }));
  EXPECT_FALSE(run->stop.is_cancelled());
}
