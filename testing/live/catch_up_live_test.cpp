// Two devices of one account against the test sync server, each with its whole engine: a text
// copied on A is stored on B by B's catch-up, a pin and a delete made on B reach A, an expired
// cursor on B is ridden out with a history pass that doubles nothing, and clocks hours apart lose
// and double nothing. Real time, bounded by polling limits.
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/cloud/catch_up.hpp"
#include "core/cloud/engine.hpp"
#include "core/store/sync_test_support.hpp"
#include "base/ids.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "testing/live/live_support.hpp"

namespace zorvane::live {
namespace {

namespace zc = cloud;
namespace zst = store::testing;

const std::string kDeviceA = "01J0000000000000000000CXPA";
const std::string kDeviceB = "01J0000000000000000000CXPB";

struct Peer {
  base::testing::TempDir dir{"catch-up-live"};
  std::shared_ptr<store::Store> store;
  std::shared_ptr<platform::MemoryCredentialStore> keychain = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<zc::SyncEngine> engine;

  void sign_in(const testing::TestSyncServer& server, const std::string& account_id, const std::string& device_id,
               const std::string& token, std::uint8_t credential_fill) {
    store = store::testing::open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    sign_in_store(*store, *keychain, server, account_id, device_id, token, credential_fill);
  }

  void start(base::Runtime& rt, zc::SyncConfig config) {
    zc::EngineDeps deps;
    deps.store = store;
    deps.keychain = keychain;
    deps.executor = asio::make_strand(rt.executor());
    deps.blocking = &rt.blocking();
    deps.config = config;
    deps.tasks.catch_up = zc::catch_up_task;
    engine = zc::SyncEngine::create(std::move(deps));
    auto started = base::spawn(rt.executor(), zc::start_engine_task(engine), asio::use_future).get().value();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  void stop(base::Runtime& rt) {
    if (engine) base::spawn(rt.executor(), zc::stop_engine(engine), asio::use_future).get();
  }

  std::optional<std::int64_t> value(const std::string& sql) { return zst::int_value(*store, sql); }
  std::optional<std::string> text(const std::string& sql) { return zst::text_value(*store, sql); }
};

class CatchUpLiveTest : public LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    config_.backoff_base = 20ms;
    config_.backoff_cap = 200ms;
    config_.request_timeout = 5s;
    // The head notice wakes the catch-up; the idle interval stays out of the way.
    config_.idle_interval = 1h;
  }
  void TearDown() override {
    a_.stop(rt_);
    b_.stop(rt_);
    rt_.shutdown();
  }

  void two_devices() {
    const auto account = create_two_device_account(*client_, kDeviceA, kDeviceB);
    ASSERT_FALSE(HasFailure());
    a_.sign_in(*server_, account.a.account_id, kDeviceA, account.a.token, 7);
    b_.sign_in(*server_, account.a.account_id, kDeviceB, account.b.token, 8);
  }


  base::Runtime rt_{2, 2};
  zc::SyncConfig config_;
  Peer a_, b_;
};

}  // namespace

TEST_F(CatchUpLiveTest, ACopyOnOneDeviceAndAPinAndDeleteOnTheOther) {
  two_devices();
  ASSERT_FALSE(HasFatalFailure());
  a_.start(rt_, config_);
  b_.start(rt_, config_);
  ASSERT_TRUE(eventually([&] { return b_.engine->stats()[zc::SyncCounters::StreamConnects] >= 1; }));
  ASSERT_TRUE(eventually([&] { return a_.engine->stats()[zc::SyncCounters::StreamConnects] >= 1; }));

  const std::string id = zst::capture_text(*a_.store, "copied on A", 1'000);
  ASSERT_FALSE(id.empty());
  const std::string on_b = "SELECT COUNT(*) FROM items i JOIN item_bodies b ON b.item_rowid = i.rowid WHERE i.id = '" +
                           id + "' AND b.text = 'copied on A' AND i.origin = 1";
  ASSERT_TRUE(eventually([&] { return b_.value(on_b) == 1; })) << "B's catch-up stored A's text";

  // A pin on B reaches A (the notifying forms wake B's main loop, as the panel's commands do).
  ASSERT_TRUE(b_.store->pin_item_and_notify(id, true).has_value());
  EXPECT_TRUE(eventually([&] { return a_.value("SELECT pinned_at IS NOT NULL FROM items WHERE id = '" + id + "'") == 1; }))
      << "A applied B's pin";

  // A delete on B removes the item on A; nothing is doubled on either side.
  ASSERT_TRUE(b_.store->remove_item_and_notify(id).has_value());
  EXPECT_TRUE(eventually([&] { return a_.value("SELECT COUNT(*) FROM items") == 0; })) << "A applied B's delete";
  EXPECT_EQ(b_.value("SELECT COUNT(*) FROM items"), 0);
  EXPECT_TRUE(eventually([&] { return a_.value("SELECT COUNT(*) FROM outbox") == 0; }));
  // The counters follow each page's commit.
  EXPECT_TRUE(eventually([&] { return b_.engine->stats()[zc::SyncCounters::AppliedInserted] >= 1U; }));
  EXPECT_TRUE(eventually([&] { return a_.engine->stats()[zc::SyncCounters::AppliedUpdated] >= 1U; }));
  EXPECT_TRUE(eventually([&] { return a_.engine->stats()[zc::SyncCounters::AppliedDeleted] >= 1U; }));
}

// B starts late, after A's items are in the log: its first passes pull the backlog in order.
TEST_F(CatchUpLiveTest, ALateDevicePullsTheBacklog) {
  two_devices();
  ASSERT_FALSE(HasFatalFailure());
  a_.start(rt_, config_);
  for (int i = 0; i < 5; ++i) (void)zst::capture_text(*a_.store, "backlog " + std::to_string(i), 1'000 + i);
  ASSERT_TRUE(eventually([&] { return a_.value("SELECT COUNT(*) FROM outbox") == 0; }));
  b_.start(rt_, config_);
  EXPECT_TRUE(eventually([&] { return b_.value("SELECT COUNT(*) FROM items WHERE origin = 1") == 5; }));
  EXPECT_TRUE(eventually([&] { return b_.value("SELECT last_seq FROM sync_state").value_or(0) >= 5; }));
  EXPECT_EQ(b_.text("SELECT v FROM kv WHERE k = 'sync_catching_up'"), std::nullopt);
}

// B is stopped while the server compacts its log past B's cursor: B's next pass gets
// cursor_expired, reads the whole history again and ends with each item once.
TEST_F(CatchUpLiveTest, AnExpiredCursorIsRiddenOutWithoutDoubles) {
  two_devices();
  ASSERT_FALSE(HasFatalFailure());
  a_.start(rt_, config_);
  b_.start(rt_, config_);
  (void)zst::capture_text(*a_.store, "before the gap", 1'000);
  ASSERT_TRUE(eventually([&] { return b_.value("SELECT COUNT(*) FROM items") == 1; }));
  b_.stop(rt_);
  const std::string pinned = zst::capture_text(*a_.store, "pinned in the gap", 2'000);
  (void)zst::capture_text(*a_.store, "copied in the gap", 3'000);
  ASSERT_TRUE(a_.store->pin_item_and_notify(pinned, true).has_value());
  ASSERT_TRUE(eventually([&] { return a_.value("SELECT COUNT(*) FROM outbox") == 0; }));
  const std::string account = *a_.text("SELECT account_id FROM sync_state");
  control(*client_, "compact", R"({"account_id":")" + account + R"("})");

  b_.start(rt_, config_);
  EXPECT_TRUE(eventually([&] { return b_.value("SELECT COUNT(*) FROM items") == 3; }));
  EXPECT_TRUE(eventually([&] { return b_.value("SELECT pinned_at IS NOT NULL FROM items WHERE id = '" + pinned + "'") == 1; }));
  EXPECT_TRUE(eventually([&] { return b_.text("SELECT v FROM kv WHERE k = 'sync_catching_up'") == std::nullopt; }));
  std::this_thread::sleep_for(300ms);  // a repeated pass would show up as a fourth row
  EXPECT_EQ(b_.value("SELECT COUNT(*) FROM items"), 3);
  EXPECT_EQ(b_.value("SELECT COUNT(DISTINCT hash) FROM items"), 3);
}

// The devices' clocks are hours apart: B's captures carry times three hours ahead, A's three
// hours behind, and A copies again what B copied. Each side ends with both texts once.
TEST_F(CatchUpLiveTest, ClocksHoursApartLoseAndDoubleNothing) {
  two_devices();
  ASSERT_FALSE(HasFatalFailure());
  a_.start(rt_, config_);
  b_.start(rt_, config_);
  const std::int64_t now = base::now_ms();
  const std::int64_t hours3 = 3LL * 3600 * 1000;
  (void)zst::capture_text(*b_.store, "from the fast clock", now + hours3);
  ASSERT_TRUE(eventually([&] { return a_.value("SELECT COUNT(*) FROM items") == 1; })) << "A took B's future item";
  (void)zst::capture_text(*a_.store, "from the slow clock", now - hours3);
  (void)zst::capture_text(*a_.store, "from the fast clock", now - hours3 + 1);
  ASSERT_TRUE(eventually([&] { return b_.value("SELECT COUNT(*) FROM items") == 2; })) << "B took A's past item";
  ASSERT_TRUE(eventually([&] {
    return a_.value("SELECT COUNT(*) FROM outbox") == 0 && b_.value("SELECT COUNT(*) FROM outbox") == 0;
  }));
  std::this_thread::sleep_for(300ms);
  for (Peer* p : {&a_, &b_}) {
    EXPECT_EQ(p->value("SELECT COUNT(*) FROM items"), 2);
    EXPECT_EQ(p->value("SELECT COUNT(*) FROM items i JOIN item_bodies b ON b.item_rowid = i.rowid"
                       " WHERE b.text IN ('from the fast clock', 'from the slow clock')"),
              2);
  }
}

}  // namespace zorvane::live
