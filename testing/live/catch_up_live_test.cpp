// Two devices of one account against the test sync server, each with its whole engine: a text
// copied on A is stored on B by B's catch-up, a pin and a delete made on B reach A, an expired
// cursor on B is ridden out with a history pass that doubles nothing, clocks hours apart lose and
// double nothing, and a copy announced while B's catch-up is in the pass after an idle timer is
// pulled as that pass ends. Real time, bounded by polling limits.
#include <algorithm>
#include <cstdio>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/cloud/catch_up.hpp"
#include "core/cloud/engine.hpp"
#include "core/store/sync_test_support.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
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

  // `catch_up`: the catch-up task (none: the engine's default, which only waits for the stop).
  void start(base::Runtime& rt, zc::SyncConfig config, zc::RunTask catch_up = zc::catch_up_task) {
    zc::EngineDeps deps;
    deps.store = store;
    deps.keychain = keychain;
    deps.executor = asio::make_strand(rt.executor());
    deps.blocking = &rt.blocking();
    deps.config = config;
    deps.tasks.catch_up = std::move(catch_up);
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


  // The pulls (GET /v0/ops) the server has logged so far.
  std::size_t pulls() {
    auto body = run_task([this]() -> base::Task<tl::expected<std::string, ApiError>> {
      auto request = client_->request(sync::Verb::get, "/_test/log");
      ZV_CO_ASSIGN_OR_RETURN(auto r, co_await sync::send_judged(*client_, std::move(request)));
      ZV_CO_ASSIGN_OR_RETURN(auto text, co_await sync::read_api_body(r, 1 << 20));
      co_return text.value_or("");
    }());
    EXPECT_TRUE(body) << body.error().message();
    const auto log = body ? json::parse(*body) : tl::unexpected(json::Error{});
    const json::Value* list = log ? log->find("requests") : nullptr;
    if (list == nullptr || list->as_array() == nullptr) return 0;
    return static_cast<std::size_t>(std::count_if(list->as_array()->begin(), list->as_array()->end(), [](const json::Value& r) {
      const json::Value* method = r.find("method");
      const json::Value* path = r.find("path");
      return method && path && method->as_string() && path->as_string() && *method->as_string() == "GET" &&
             path->as_string()->starts_with("/v0/ops?");
    }));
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

// A newer sequence announced during the pass that an idle timer started is pulled as soon as that
// pass ends, not at the next timer: the timer's win cancels the catch-up's wait for its wake, and a
// wake that comes after that cancel is kept for the next wait. B's pass after its first idle timer
// is held by the server (an empty page, answered late) while A pushes a copy.
TEST_F(CatchUpLiveTest, ANoticeDuringThePassAfterAnIdleTimerIsPulledAtOnce) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  two_devices();
  ASSERT_FALSE(HasFatalFailure());
  zc::SyncConfig b_config = config_;
  constexpr auto kIdle = 10s;
  b_config.idle_interval = kIdle;
  constexpr auto kHold = 3s;  // long enough for A's push on a loaded machine
  a_.start(rt_, config_, zc::RunTask());  // A only pushes: every pull the server logs is B's
  b_.start(rt_, b_config);
  ASSERT_TRUE(eventually([&] { return a_.engine->stats()[zc::SyncCounters::StreamConnects] >= 1; }));
  ASSERT_TRUE(eventually([&] { return b_.engine->stats()[zc::SyncCounters::StreamConnects] >= 1; }));
  // B's passes of its start (its first, and the one its stream's connection wakes) are over once a
  // second goes by without a pull; its idle timer is running then.
  std::size_t seen = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t before = pulls();
    std::this_thread::sleep_for(1s);
    seen = pulls();
    return seen >= 1 && seen == before;
  }));
  control(*client_, "fault",
          R"({"method":"GET","path":"/v0/ops","status":200,"body":"{\"ops\":[],\"head_seq\":0,\"has_more\":false}",)"
          R"("delay_ms":)" + std::to_string(std::chrono::milliseconds(kHold).count()) + "}");

  // The timer's pass, held.
  ASSERT_TRUE(eventually([&] { return pulls() > seen; }, kIdle + 10s)) << "B's idle timer never fired";
  const auto held = Clock::now();
  const std::string id = zst::capture_text(*a_.store, "copied on A during B's pass", 1'000);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return a_.value("SELECT COUNT(*) FROM outbox") == 0; }));
  const auto pushed = Clock::now();
  ASSERT_LT(pushed - held, kHold) << "A's push came after B's held pass had ended: nothing was shown";

  const std::string on_b = "SELECT COUNT(*) FROM items WHERE id = '" + id + "'";
  ASSERT_TRUE(eventually([&] { return b_.value(on_b) == 1; }, 2 * kIdle + 10s)) << "B never pulled it";
  const auto pulled = Clock::now();
  std::printf("push to pull after an idle timer: %lld ms, of which the held pass still ran about %lld ms\n",
              static_cast<long long>(ms(pulled - pushed)), static_cast<long long>(ms(held + kHold - pushed)));
  // A bound that tells "as the held pass ends" from "at the next idle timer", not a measured time.
  EXPECT_LT(pulled - pushed, kIdle / 2) << "B waited for its next idle timer";
}

}  // namespace zorvane::live
