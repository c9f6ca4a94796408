// The sync runtime's wiring into a running application: the Core's pairing notices reach the
// windows until the exit hook, and the engine is stopped (the last status sent) once the
// application's run has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/cloud/credentials.hpp"
#include "core/store/sync_test_support.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/shell/memory/memory_windows.hpp"
#include "desktop/cloud/sync_runtime.hpp"
#include "desktop/lan/lan_auto_download.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zd = zorvane::desktop;
namespace zc = zorvane::cloud;
namespace zst = zorvane::store::testing;
using namespace std::chrono_literals;

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Runs the sync runtime beside an application on an in-memory backend, whose loop has a thread of
// its own while the test body acts from the test thread. The test and the runtime share one
// keychain object, so a test can lock it or read its counters while the runtime uses it.
class SyncSeamsTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    keychain_ = std::make_shared<zorvane::platform::MemoryCredentialStore>();
    rt_ = zd::make_sync_runtime(store_, keychain_, dir_.path(), std::make_shared<zd::AutoDownloadMarker>(dir_.path()));
    auto backend = std::make_unique<zd::shell::MemoryBackend>();
    // Taken before the backend moves into the Builder; after the move, the probe is the test's
    // only way to the windows.
    probe_ = backend->probe();
    auto built = zd::shell::Builder(std::move(backend))
                     .build(zd::shell::AppContext{"test.sync.seams", "T", "0",
                                                  {zd::shell::WindowConfig{"settings", "settings.html", "S", 800, 600, 0, 0}}});
    ASSERT_TRUE(built);
    app_ = *built;
    loop_ = std::thread([this] { (void)app_->run([](const zd::shell::AppHandle&, zd::shell::RunEvent&) {}); });
    ASSERT_TRUE(probe_->wait_running());
    // Waiting for a task to finish on the main thread shows that the loop is serving tasks before
    // a test body begins.
    ASSERT_TRUE(zd::run_on_main_thread_wait(*app_, [this] { (void)app_->window("settings"); }));
  }
  void TearDown() override {
    // The application ends before the runtime is shut down, because the application's end may
    // still stop the engine and send a status through the runtime.
    end_app();
    rt_->runtime->shutdown();
  }
  void end_app() {
    // Makes a second call harmless: a test may end the application itself, and TearDown then finds
    // the thread already joined. It also covers a SetUp that failed before the thread started.
    if (!loop_.joinable()) return;
    (void)app_->run_on_main_thread([app = app_] { app->exit(0); });
    loop_.join();
  }
  Events events() { return probe_->windows->window("settings")->page_events(); }
  // Signed in against a server that refuses connections, with the account's secrets in the keyring.
  void sign_in_with_secrets() {
    zst::sign_in(*store_, "01HZZZZZZZZZZZZZZZZZZZZZZZ");
    zst::exec(*store_, "UPDATE sync_state SET server_url = 'https://127.0.0.1:9' WHERE id = 1");
    const auto put = [&](const std::string& entry, const std::string& bytes) {
      // A failed assertion returns from this lambda only: the test is marked as failed, but the
      // remaining entries are still written.
      ASSERT_TRUE(keychain_->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
                      .has_value());
    };
    put(zc::keychain_dk_entry("ACCOUNT"), std::string(32, '\x07'));
    put(zc::keychain_token_entry("ACCOUNT"), "token-1");
    put(zc::keychain_device_credential_entry("ACCOUNT"), std::string(32, '\x09'));
  }
  // Polls on the calling thread, up to 500 times with 10 ms between tries, so a condition that
  // stays false costs about 5 seconds plus its own running time.
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // Looks once more, since the condition may have come true during the last sleep.
    return done();
  }
  // Matches the whole payload text, so an extra field or different spacing counts as another
  // event; the position in the list does not matter.
  static bool has(const Events& events, const std::string& name, const std::string& payload) {
    return std::find(events.begin(), events.end(), std::make_pair(name, payload)) != events.end();
  }

  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain_;
  std::shared_ptr<zd::SyncRuntime> rt_;
  // Still usable after the application has ended, which is when two of the tests read the last
  // events.
  std::shared_ptr<zd::shell::MemoryBackend::Probe> probe_;
  zd::shell::AppHandle app_;
  std::thread loop_;
};

}  // namespace

TEST_F(SyncSeamsTest, PairingNoticesReachTheWindowsUntilTheExitHook) {
  zd::subscribe_core_events(rt_, app_);
  rt_->account->notify_text("PAIR-1");
  rt_->account->notify_text("PAIR-2");
  // Waits for the second notice only: if order is kept, the snapshot taken next already holds the
  // first.
  ASSERT_TRUE(eventually([&] { return has(events(), "pairing_changed", R"({"pairingId":"PAIR-2"})"); }));
  const auto before = events();
  const auto first = std::find(before.begin(), before.end(),
                               std::make_pair(std::string("pairing_changed"), std::string(R"({"pairingId":"PAIR-1"})")));
  ASSERT_NE(first, before.end()) << "notices arrive in the order sent";

  zd::sync_exit_hook(*rt_);
  {
    // The field is read under its mutex, in a block of its own so that the lock is released before
    // the next notice is sent.
    std::lock_guard lock(rt_->subscription_mutex);
    EXPECT_FALSE(rt_->core_subscription.has_value());
  }
  rt_->account->notify_text("PAIR-3");
  // An event that must not arrive cannot be waited for, so it gets 100 ms to show up before the
  // check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(has(events(), "pairing_changed", R"({"pairingId":"PAIR-3"})"));
}

// A signed-in engine running against a server that refuses connections: the application's end
// stops it and sends the offline status last.
TEST_F(SyncSeamsTest, TheApplicationsEndStopsTheEngineAndSendsTheLastStatus) {
  sign_in_with_secrets();
  // The result has two layers: value() throws if the outer one holds nothing, and the inner one,
  // the outcome of the start itself, is checked below.
  auto started = zorvane::base::spawn(rt_->runtime->executor(), zd::engine_start_logged(*rt_, "01HZZZZZZZZZZZZZZZZZZZZZZZ"),
                                      boost::asio::use_future)
                     .get().value();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  zd::stop_engine_on_close_task(rt_, app_);
  auto running = zorvane::base::spawn(rt_->runtime->executor(), zc::try_running_engine(*rt_->engine), boost::asio::use_future);
  ASSERT_TRUE(running.get().has_value()) << "the engine runs while the application does";

  // Drops the statuses sent so far, so that whatever is found below was sent after this point.
  probe_->windows->window("settings")->clear_page_events();
  end_app();  // returns once the application's threads are joined
  // The executor still works here, because the runtime is shut down only in TearDown.
  auto after = zorvane::base::spawn(rt_->runtime->executor(), zc::try_running_engine(*rt_->engine), boost::asio::use_future);
  EXPECT_FALSE(after.get().has_value()) << "the engine was stopped at the end";
  EXPECT_EQ(rt_->engine->status().kind, zc::SyncStatus::Kind::Offline);
  const auto sent = events();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().first, "sync_status");
  EXPECT_NE(sent.back().second.find(R"("state":"offline")"), std::string::npos) << sent.back().second;
}

// Without the engine ever started, the end still sends the status.
TEST_F(SyncSeamsTest, TheApplicationsEndWithoutARunningEngineSendsTheStatus) {
  zd::stop_engine_on_close_task(rt_, app_);
  end_app();
  const auto sent = events();
  ASSERT_FALSE(sent.empty());
  // Compares the whole payload, pendingOps included; the test above looks for the state alone.
  EXPECT_EQ(sent.back(), std::make_pair(std::string("sync_status"), std::string(R"({"state":"offline","pendingOps":0})")));
}

// A launch that finds the keyring locked leaves the account signed in and its secrets alone, shows
// the keychain issue, and starts the engine by itself once the keyring answers again.
TEST_F(SyncSeamsTest, ALaunchOnALockedKeyringStartsTheEngineOnceTheKeyringAnswers) {
  sign_in_with_secrets();
  // Counted after the secrets are written, so the comparison at the end covers only what the
  // runtime did.
  const unsigned changes = keychain_->changes();
  // Set before the launch task starts; a wait this short lets many retries fit within the limit of
  // eventually.
  rt_->keyring_retry = 20ms;
  keychain_->answer_locked(true);
  // The get() returns although the keyring is locked: the launch task does not wait for the
  // keyring, and the retries go on after it.
  zorvane::base::spawn(rt_->runtime->executor(), zd::start_sync_at_launch_task(rt_, app_), boost::asio::use_future).get();
  const auto running = [&] {
    return zorvane::base::spawn(rt_->runtime->executor(), zc::try_running_engine(*rt_->engine), boost::asio::use_future)
        .get()
        .has_value();
  };
  EXPECT_FALSE(running());
  ASSERT_TRUE(eventually([&] {
    const auto sent = events();
    return !sent.empty() && sent.back().first == "sync_status" &&
           sent.back().second.find(R"("issue":"keychain")") != std::string::npos;
  })) << "the settings page shows the keychain issue";
  // The baseline is taken once the issue is showing, so a higher count means the keyring was asked
  // again after that.
  const unsigned asked = keychain_->calls();
  ASSERT_TRUE(eventually([&] { return keychain_->calls() > asked; })) << "the start is tried again";
  EXPECT_FALSE(running());

  keychain_->answer_locked(false);
  // The test makes no second start call; unlocking the keyring is all that changes.
  ASSERT_TRUE(eventually(running)) << "the engine starts once the keyring answers";
  EXPECT_TRUE(eventually([&] {
    const auto sent = events();
    return !sent.empty() && sent.back().first == "sync_status" && sent.back().second.find("issue") == std::string::npos;
  })) << "the issue goes away";
  EXPECT_EQ(keychain_->changes(), changes) << "nothing in the keyring was written or deleted";
  auto state = rt_->core->get_sync_state();
  // Checks the call's result first and then the state inside it, as the next line goes through
  // both.
  ASSERT_TRUE(state && *state);
  EXPECT_TRUE((*state)->enabled) << "the account stayed signed in";
}
