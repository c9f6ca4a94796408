// Two cloud engines of one account against the test sync server: a capture on one is pushed by its
// main loop, and the server's head notice on the other's live stream wakes that one's catch-up.
// Failed pushes (5xx, a server restart) are retried after the back-off until they go through, and
// the server's files never hold the copied text. Real time, bounded by polling limits.
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <iterator>

#include "base/async.hpp"
#include "core/cloud/engine.hpp"
#include "core/store/sync_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

namespace zc = cloud;
namespace zst = store::testing;

const std::string kDeviceA = "01J0000000000000000000DEVA";
const std::string kDeviceB = "01J0000000000000000000DEVB";

// One device: its store, credential entries and engine.
struct Device {
  base::testing::TempDir dir{"engine-live"};
  std::shared_ptr<store::Store> store;
  std::shared_ptr<platform::MemoryCredentialStore> keychain = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<zc::SyncEngine> engine;
  std::shared_ptr<std::atomic<int>> catch_up_wakes = std::make_shared<std::atomic<int>>(0);

  void sign_in(const testing::TestSyncServer& server, const std::string& account_id, const std::string& device_id,
               const std::string& token, std::uint8_t credential_fill,
               std::optional<base::Fingerprint> pin = std::nullopt) {
    store = store::testing::open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    sign_in_store(*store, *keychain, server, account_id, device_id, token, credential_fill, pin);
  }

  void start(base::Runtime& rt, zc::SyncConfig config) {
    zc::EngineDeps deps;
    deps.store = store;
    deps.keychain = keychain;
    deps.executor = rt.executor();
    deps.blocking = &rt.blocking();
    deps.config = config;
    // Catch-up proper is not part of this test: count what wakes it.
    deps.tasks.catch_up = [wakes = catch_up_wakes](std::shared_ptr<zc::EngineRun> run) -> base::Task<void> {
      for (;;) {
        auto r = co_await zc::select_stop_wake_timer(run->stop, run->catch_up_wake, std::chrono::hours(1));
        if (r == zc::WakeRace::Stop) co_return;
        ++*wakes;
      }
    };
    engine = zc::SyncEngine::create(std::move(deps));
    auto started = base::spawn(rt.executor(), zc::start_engine_task(engine), asio::use_future).get().value();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }

  void stop(base::Runtime& rt) {
    if (engine) base::spawn(rt.executor(), zc::stop_engine(engine), asio::use_future).get();
  }

  [[nodiscard]] std::int64_t queued() const {
    return zst::int_value(*store, "SELECT COUNT(*) FROM outbox").value_or(-1);
  }
};

class EngineLiveTest : public LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    config_.backoff_base = 20ms;
    config_.backoff_cap = 200ms;
    config_.request_timeout = 5s;
  }
  void TearDown() override {
    a_.stop(rt_);
    b_.stop(rt_);
    rt_.shutdown();
  }

  // Device A creates the account, sets a recovery record, and device B joins with it.
  void two_devices() {
    const auto account = create_two_device_account(*client_, kDeviceA, kDeviceB);
    ASSERT_FALSE(HasFailure());
    account_id_ = account.a.account_id;
    a_.sign_in(*server_, account_id_, kDeviceA, account.a.token, 7);
    b_.sign_in(*server_, account_id_, kDeviceB, account.b.token, 8);
  }


  [[nodiscard]] std::string server_files() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  base::Runtime rt_{2, 2};
  zc::SyncConfig config_;
  std::string account_id_;
  Device a_, b_;
};

std::int64_t held_rows(store::Store& s) {
  return zst::int_value(s, "SELECT COUNT(*) FROM outbox WHERE held_until IS NOT NULL").value_or(-1);
}

}  // namespace

TEST_F(EngineLiveTest, APushOnOneDeviceWakesTheOthersCatchUp) {
  two_devices();
  a_.start(rt_, config_);
  b_.start(rt_, config_);
  ASSERT_TRUE(eventually([&] { return b_.engine->stats()[zc::SyncCounters::StreamConnects] >= 1 && *b_.catch_up_wakes >= 1; }))
      << "B's stream connects and wakes its catch-up once";
  ASSERT_TRUE(eventually([&] { return a_.engine->stats()[zc::SyncCounters::StreamConnects] >= 1; }));
  const int before = *b_.catch_up_wakes;

  zst::capture_text(*a_.store, "a secret copied on A", 1000);
  EXPECT_TRUE(eventually([&] { return a_.queued() == 0; })) << "A's main loop pushed the capture";
  EXPECT_TRUE(eventually([&] { return *b_.catch_up_wakes > before; })) << "the head notice reached B";
  // The outbox row goes before the board is told: wait for the board too.
  EXPECT_TRUE(eventually([&] { return a_.engine->status().kind == zc::SyncStatus::Kind::Idle; }));
  EXPECT_EQ(a_.engine->stats()[zc::SyncCounters::Acknowledged], 1U);
  EXPECT_TRUE(eventually([&] { return b_.engine->status().kind == zc::SyncStatus::Kind::Idle; }));
  a_.stop(rt_);
  b_.stop(rt_);
  EXPECT_EQ(a_.engine->status().kind, zc::SyncStatus::Kind::Offline);
  EXPECT_EQ(server_files().find("a secret copied on A"), std::string::npos) << "only sealed text reaches the server";
}

TEST_F(EngineLiveTest, FailedPushesAreRetriedUntilTheyGoThrough) {
  two_devices();
  a_.start(rt_, config_);
  ASSERT_TRUE(eventually([&] { return a_.engine->status().kind == zc::SyncStatus::Kind::Idle; }));

  control(*client_, "fault", R"({"method":"POST","path":"/v0/ops","count":2,"status":503})");
  zst::capture_text(*a_.store, "first", 1000);
  EXPECT_TRUE(eventually([&] { return a_.queued() == 0; })) << "pushed after two 503 answers";
  EXPECT_GE(a_.engine->stats()[zc::SyncCounters::Failures], 2U);
  EXPECT_TRUE(eventually([&] { return a_.engine->status().kind == zc::SyncStatus::Kind::Idle; }))
      << "the accepted push clears the error";

  control(*client_, "fault", R"({"method":"POST","path":"/v0/ops","cut_after":20})");
  zst::capture_text(*a_.store, "second", 2000);
  EXPECT_TRUE(eventually([&] { return a_.queued() == 0; })) << "pushed again after an answer cut mid-way";

  // A restart: while the server is down the push fails; once it is back on its port the same op
  // goes through, and the server holds it once.
  const std::uint16_t port = server_->port();
  server_->stop();
  zst::capture_text(*a_.store, "third", 3000);
  ASSERT_TRUE(eventually([&] { return a_.engine->status().kind == zc::SyncStatus::Kind::Offline; }))
      << "a refused connection is a notice";
  server_.emplace(dir_.path(), port);
  ASSERT_TRUE(server_->ok()) << server_->error();
  EXPECT_TRUE(eventually([&] { return a_.engine->stats()[zc::SyncCounters::Acknowledged] == 3; }));
  EXPECT_EQ(a_.queued(), 0);
}
TEST_F(EngineLiveTest, ServerRefusalsAndSlowAnswersKeepTheOutboxIntact) {
  config_.request_timeout = 500ms;
  two_devices();
  a_.start(rt_, config_);
  ASSERT_TRUE(eventually([&] { return a_.engine->status().kind == zc::SyncStatus::Kind::Idle; }));

  // An answer past the request deadline fails the step; the op goes out again.
  control(*client_, "fault", R"({"method":"POST","path":"/v0/ops","delay_ms":1500})");
  zst::capture_text(*a_.store, "slow", 1000);
  EXPECT_TRUE(eventually([&] { return a_.engine->stats()[zc::SyncCounters::Acknowledged] == 1; }));

  // A full cloud: the batch and then the add alone are refused; the add is held, the flag is on.
  control(*client_, "fault", R"({"method":"POST","path":"/v0/ops","count":2,"status":507,"code":"cloud_space_full"})");
  zst::capture_text(*a_.store, "no room", 2000);
  EXPECT_TRUE(eventually([&] { return held_rows(*a_.store) == 1; }));
  EXPECT_TRUE(eventually([&] { return a_.engine->pause_flags().cloud_full; }));
  EXPECT_EQ(a_.engine->stats()[zc::SyncCounters::Acknowledged], 1U);

  // The server pauses the device: the board and the stored row show it, and the loop waits.
  control(*client_, "device", R"({"device_id":")" + kDeviceA + R"(","paused":true})");
  zst::capture_text(*a_.store, "while paused", 3000);
  EXPECT_TRUE(eventually([&] { return a_.engine->pause_flags().paused; }));
  EXPECT_EQ(zst::int_value(*a_.store, "SELECT paused FROM sync_state"), 1);
  EXPECT_EQ(a_.engine->status(), (zc::SyncStatus{zc::SyncStatus::Kind::Error, "this device is paused"}));
}

TEST_F(EngineLiveTest, AnotherCertificateIsRefusedAndNothingIsSent) {
  const auto account = create_account(*client_, kDeviceA, 7);
  base::Fingerprint other{};
  other.fill(0xAB);
  a_.sign_in(*server_, account.account_id, kDeviceA, account.token, 7, other);
  a_.start(rt_, config_);
  zst::capture_text(*a_.store, "must not leave", 1000);
  EXPECT_TRUE(eventually([&] { return a_.engine->stats()[zc::SyncCounters::Failures] >= 2; }));
  EXPECT_EQ(a_.queued(), 1);
  EXPECT_EQ(a_.engine->status().kind, zc::SyncStatus::Kind::Offline);
  EXPECT_EQ(server_files().find("must not leave"), std::string::npos);
}

}  // namespace zorvane::live
