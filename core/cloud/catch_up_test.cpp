#include "core/cloud/catch_up.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "core/cloud/apply_test_support.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/sync/scripted_server_test_support.hpp"
#include "base/json.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zct = zorvane::cloud::testing;
namespace sts = zorvane::sync::testing;
using zorvane::crypto::testing::test_id;
using zorvane::proto::OpType;
using zorvane::proto::ServerOpWire;

namespace {

const std::string kDevice = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

std::string page_json(std::vector<ServerOpWire> ops, std::uint64_t head, bool more) {
  zorvane::sync::GetOpsResponseWire page;
  page.ops = std::move(ops);
  page.head_seq = head;
  page.has_more = more;
  return *zorvane::json::to_json(page);
}

// A run over a scripted server (plain http on loopback) whose tasks only wait for the stop, so that
// each test drives the catch-up itself.
class CatchUpTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    runtime_ = std::make_unique<zorvane::base::Runtime>(2, 2);
    keychain_ = std::make_shared<zorvane::platform::MemoryCredentialStore>();
    server_ = std::make_unique<sts::ScriptedServer>(nullptr, [this](const std::string&) { return next_answer(); });
    zst::sign_in(*store_, kDevice, true, false, 42);
    zst::exec(*store_, "UPDATE sync_state SET server_url = 'http://127.0.0.1:" + std::to_string(server_->port()) + "'");
    const auto put = [&](const std::string& entry, const std::string& bytes) {
      ASSERT_TRUE(keychain_->write(entry, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
                      .has_value());
    };
    put(zc::keychain_dk_entry("ACCOUNT"), std::string(32, '\x07'));
    put(zc::keychain_token_entry("ACCOUNT"), "token-1");
    put(zc::keychain_device_credential_entry("ACCOUNT"), std::string(32, '\x09'));
    zorvane::Key32 dk;
    for (auto& b : dk.array()) b = 7;
    keys_ = zorvane::crypto::derive_item_keys(dk);
  }
  void TearDown() override {
    if (engine_) await(zc::stop_engine(engine_));
    engine_.reset();
    runtime_->shutdown();
    server_.reset();
  }

  std::shared_ptr<zc::EngineRun> start(zc::RunTask catch_up = zc::wait_for_stop_task) {
    zc::EngineTaskSet t;
    t.main_loop = zc::wait_for_stop_task;
    t.media_upload = zc::wait_for_stop_task;
    t.auto_download = zc::wait_for_stop_task;
    t.catch_up = std::move(catch_up);
    t.stream = zc::wait_for_stop_task;
    t.session_keeper = zc::wait_for_stop_task;
    t.blocking_watch = [](std::shared_ptr<zc::EngineRun> run, zorvane::base::CancelToken) {
      return zc::wait_for_stop_task(run);
    };
    zc::EngineDeps deps;
    deps.store = store_;
    deps.keychain = keychain_;
    deps.host = std::make_shared<zc::BasicEngineHost>(store_);
    // One strand for the run's tasks: the client's streams and the waits' awaitable operators
    // must not see their handlers run on two threads at once.
    deps.executor = boost::asio::make_strand(runtime_->executor());
    deps.blocking = &runtime_->blocking();
    deps.config = config_;
    deps.tasks = std::move(t);
    engine_ = zc::SyncEngine::create(std::move(deps));
    auto started = await(zc::start_engine_task(engine_)).value();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    auto run = await(zc::running_engine(engine_));
    return run ? *run : nullptr;
  }

  // On a strand: the waits race their branches with awaitable operators, which must not complete
  // on two threads at once.
  template <class T>
  T await(zorvane::base::Task<T> task) {
    return zorvane::base::spawn(runtime_->executor(), std::move(task), boost::asio::use_future).get();
  }
  void await(zorvane::base::Task<void> task) {
    zorvane::base::spawn(runtime_->executor(), std::move(task), boost::asio::use_future).get();
  }

  void answer(int status, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_.push_back(sts::http_answer(status, body, "Content-Type: application/json\r\n"));
  }
  sts::ScriptedAnswer next_answer() {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return {sts::http_answer(200, page_json({}, 0, false)), {}, false};
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return {std::move(a), {}, false};
  }
  // The request line's target of the n-th request.
  std::string target(std::size_t n) {
    auto reqs = server_->requests();
    if (n >= reqs.size()) return {};
    const auto& r = reqs[n];
    const auto a = r.find(' ');
    return r.substr(a + 1, r.find(' ', a + 1) - a - 1);
  }
  std::optional<std::string> kv(const std::string& key) {
    return zst::text_value(*store_, "SELECT v FROM kv WHERE k = '" + key + "'");
  }
  // Polls for up to five seconds.
  template <class P>
  static bool until(P pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }
  std::int64_t last_seq() { return zst::int_value(*store_, "SELECT last_seq FROM sync_state").value_or(-1); }
  std::int64_t items() { return zst::int_value(*store_, "SELECT COUNT(*) FROM items").value_or(-1); }
  void set_kv(const std::string& key, const std::string& value) {
    zst::exec(*store_, "INSERT OR REPLACE INTO kv (k, v) VALUES ('" + key + "', CAST('" + value + "' AS BLOB))");
  }

  zc::SyncConfig config_;
  std::unique_ptr<zorvane::base::Runtime> runtime_;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain_;
  std::unique_ptr<sts::ScriptedServer> server_;
  std::shared_ptr<zc::SyncEngine> engine_;
  zorvane::crypto::ItemKeys keys_;
  std::mutex mu_;
  std::deque<std::string> answers_;
};

using Outcome = std::optional<zc::StepOutcome>;

}  // namespace

// One pass against one answer, from the state each case sets up.
TEST_F(CatchUpTest, OnePassAskForThePageItsStateNeedsAndStoresWhatItSays) {
  struct Case {
    const char* name;
    std::optional<std::string> history;  // kv "sync_history" before the pass
    bool catching_up;
    int status;
    std::function<std::string(const zorvane::crypto::ItemKeys&)> body;
    std::string want_target;
    Outcome want;
    std::optional<std::string> want_history;
    std::optional<std::string> want_catching_up;
    std::int64_t want_last_seq;
  };
  const auto empty = [](bool more, std::uint64_t head) {
    return [=](const zorvane::crypto::ItemKeys&) { return page_json({}, head, more); };
  };
  const std::vector<Case> cases = {
      {"ordinary, nothing new", std::nullopt, false, 200, empty(false, 42), "/v0/ops?after=42&limit=500",
       zc::StepOutcome::done(), std::nullopt, std::nullopt, 42},
      {"ordinary, a backlog that ends with an empty page", std::nullopt, true, 200, empty(false, 42),
       "/v0/ops?after=42&limit=500", zc::StepOutcome::done(), std::nullopt, std::nullopt, 42},
      {"history due, more to come", "due", false, 200,
       [](const zorvane::crypto::ItemKeys& k) { return page_json({zct::text_add(k, 50, test_id(1), "old")}, 900, true); },
       "/v0/ops?after=42&limit=500&history=true", std::nullopt, "900", "1", 50},
      {"history through its bound, last page", "1200", true, 200,
       [](const zorvane::crypto::ItemKeys& k) { return page_json({zct::text_add(k, 1100, test_id(2), "last")}, 1300, false); },
       "/v0/ops?after=42&limit=500&history=true&through=1200", std::nullopt, std::nullopt, std::nullopt, 1200},
      {"more pages but nothing new", std::nullopt, false, 200,
       [](const zorvane::crypto::ItemKeys& k) { return page_json({zct::text_add(k, 40, test_id(3), "seen")}, 900, true); },
       "/v0/ops?after=42&limit=500", zc::StepOutcome::done(), std::nullopt, "1", 42},
      {"expired cursor", std::nullopt, false, 409,
       [](const zorvane::crypto::ItemKeys&) { return std::string(R"({"error":{"code":"cursor_expired","message":"gone"}})"); }, "/v0/ops?after=42&limit=500",
       std::nullopt, "due", std::nullopt, 0},
      {"other conflict", std::nullopt, false, 409,
       [](const zorvane::crypto::ItemKeys&) { return std::string(R"({"error":{"code":"conflict","message":"no"}})"); }, "/v0/ops?after=42&limit=500",
       zc::StepOutcome::failed("server answered 409 (Conflict)"), std::nullopt, std::nullopt, 42},
  };
  auto run = start();
  ASSERT_NE(run, nullptr);
  std::size_t sent = 0;
  for (const auto& c : cases) {
    zst::exec(*store_, "DELETE FROM kv WHERE k IN ('sync_history', 'sync_catching_up')");
    zst::exec(*store_, "UPDATE sync_state SET last_seq = 42");
    if (c.history) set_kv("sync_history", *c.history);
    if (c.catching_up) set_kv("sync_catching_up", "1");
    answer(c.status, c.body(keys_));
    const Outcome got = await(zc::catch_up_pass(*run)).value();
    EXPECT_EQ(target(sent++), c.want_target) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(kv("sync_history"), c.want_history) << c.name;
    EXPECT_EQ(kv("sync_catching_up"), c.want_catching_up) << c.name;
    EXPECT_EQ(last_seq(), c.want_last_seq) << c.name;
  }
}

// What a pass tells the store's receivers about its committed page: the sync signal when the page
// queued ops for the server, RemoteItemsChanged then ItemsChanged naming the top item when the
// history changed, and nothing for a page that changed nothing.
TEST_F(CatchUpTest, APassTellsTheStoresReceiversWhatItsPageChanged) {
  store_->set_hash_key(std::optional<zs::HashKey>(keys_.hash_key.array()));
  struct Case {
    const char* name;
    std::function<std::vector<ServerOpWire>()> page;  // run after the reset, may keep local items
    std::function<std::vector<std::string>()> want_heard;
    bool want_sync_woken;
  };
  std::string local;
  const std::vector<Case> cases = {
      {"a new item from another device", [&] { return std::vector{zct::text_add(keys_, 43, test_id(10), "new")}; },
       [] { return std::vector<std::string>{"remote", "items top=" + test_id(10)}; }, false},
      {"only operations already applied",
       [&] { return std::vector{zct::text_add(keys_, 40, test_id(11), "seen")}; },
       [] { return std::vector<std::string>{}; }, false},
      {"a copy of a pinned local item, whose pin goes out under the new id",
       [&] {
         local = zst::capture_text(*store_, "pinned here", 1'000);
         zst::exec(*store_, "UPDATE items SET pinned_at = 2000 WHERE id = '" + local + "'");
         zst::exec(*store_, "DELETE FROM outbox");
         return std::vector{zct::text_add(keys_, 43, test_id(12), "pinned here")};
       },
       [&] { return std::vector<std::string>{"remote", "items top=" + local}; }, true},
      {"a delete of the only item",
       [&] {
         local = zst::capture_text(*store_, "to be deleted", 1'000);
         zst::exec(*store_, "DELETE FROM outbox");
         return std::vector{zct::op(43, OpType::Delete, local)};
       },
       [] { return std::vector<std::string>{"remote", "items top=none"}; }, false},
  };
  std::mutex heard_mu;
  std::vector<std::string> heard;
  const auto listener = store_->add_settings_listener([&](const zs::StoreEvent& e) {
    std::string said = zst::event_text(e);
    std::lock_guard lock(heard_mu);
    heard.push_back(std::move(said));
  });
  auto run = start();
  ASSERT_NE(run, nullptr);
  for (const auto& c : cases) {
    zst::exec(*store_, "DELETE FROM items");
    zst::exec(*store_, "DELETE FROM item_alias");
    zst::exec(*store_, "DELETE FROM outbox");
    zst::exec(*store_, "UPDATE sync_state SET last_seq = 42");
    answer(200, page_json(c.page(), 43, false));
    while (store_->sync_signal()->try_take()) {
    }
    {
      std::lock_guard lock(heard_mu);
      heard.clear();
    }
    EXPECT_EQ(await(zc::catch_up_pass(*run)), zc::StepOutcome::done()) << c.name;
    {
      std::lock_guard lock(heard_mu);
      EXPECT_EQ(heard, c.want_heard()) << c.name;
    }
    EXPECT_EQ(store_->sync_signal()->try_take(), c.want_sync_woken) << c.name;
  }
  store_->remove_listener(listener);
}

TEST_F(CatchUpTest, AMalformedPageFailsThePassAndStoresNothing) {
  auto run = start();
  ASSERT_NE(run, nullptr);
  answer(200, R"({"ops": [], "head_seq": 5)");
  const Outcome got = await(zc::catch_up_pass(*run)).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, zc::StepOutcome::Kind::Failed);
  EXPECT_NE(got->text.find("malformed JSON ("), std::string::npos) << got->text;
  EXPECT_EQ(last_seq(), 42);
}

TEST_F(CatchUpTest, AGoodAnswerResumesAPausedDevice) {
  zst::exec(*store_, "UPDATE sync_state SET paused = 1");
  auto run = start();
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->is_paused());
  answer(200, page_json({}, 42, false));
  EXPECT_EQ(await(zc::catch_up_pass(*run)), zc::StepOutcome::done());
  EXPECT_FALSE(run->is_paused());
  EXPECT_EQ(zst::int_value(*store_, "SELECT paused FROM sync_state"), 0);
}

TEST_F(CatchUpTest, WithoutASyncStateRowTheRunStops) {
  auto run = start();
  ASSERT_NE(run, nullptr);
  zst::exec(*store_, "DELETE FROM sync_state");
  EXPECT_EQ(await(zc::catch_up_pass(*run)), zc::StepOutcome::stop());
  EXPECT_TRUE(run->stop.is_cancelled());
  EXPECT_TRUE(server_->requests().empty());
}

// The task pulls a backlog page after page, then waits; a wake-up pulls again; the stop ends it.
TEST_F(CatchUpTest, TheTaskPullsABacklogThenWaitsForItsWakeUp) {
  answer(200, page_json({zct::text_add(keys_, 43, test_id(1), "one")}, 45, true));
  answer(200, page_json({zct::text_add(keys_, 44, test_id(2), "two"), zct::op(45, OpType::Pin, test_id(1))}, 45,
                        false));
  answer(200, page_json({}, 45, false));  // the pass after the wake-up
  config_.idle_interval = std::chrono::hours(1);
  auto run = start(zc::catch_up_task);
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(until([&] { return last_seq() == 45; }));
  EXPECT_EQ(items(), 2);
  EXPECT_TRUE(until([&] { return server_->requests().size() == 2; }));
  EXPECT_EQ(target(1), "/v0/ops?after=43&limit=500");
  // The counters follow the commit of the page.
  ASSERT_TRUE(until([&] { return engine_->stats()[zc::SyncCounters::Received] == 3u; }));
  const auto stats = engine_->stats();
  EXPECT_EQ(stats[zc::SyncCounters::AppliedInserted], 2u);
  EXPECT_EQ(stats[zc::SyncCounters::AppliedUpdated], 1u);
  EXPECT_EQ(zst::int_value(*store_, "SELECT pinned_at IS NOT NULL FROM items WHERE id = '" + test_id(1) + "'"), 1);

  run->catch_up_wake.notify();
  EXPECT_TRUE(until([&] { return server_->requests().size() == 3; }));
  EXPECT_EQ(target(2), "/v0/ops?after=45&limit=500");
  // The pass ends before the run is stopped (a stop during a request is the engine's to test).
  EXPECT_TRUE(until([&] { return run->board->status().kind == zc::SyncStatus::Kind::Idle; }));
}

// A failed pass shows its error, waits out the back-off and tries again.
TEST_F(CatchUpTest, AFailedPassShowsItsErrorAndTriesAgain) {
  answer(500, R"({"error":{"code":"internal","message":"oops"}})");
  answer(200, page_json({}, 42, false));
  config_.backoff_base = std::chrono::milliseconds(500);
  config_.idle_interval = std::chrono::hours(1);
  auto run = start(zc::catch_up_task);
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(until([&] { return run->board->status().kind == zc::SyncStatus::Kind::Error; }));
  EXPECT_TRUE(run->board->status().text.starts_with("server answered 500")) << run->board->status().text;
  EXPECT_TRUE(until([&] { return server_->requests().size() == 2; }));
  EXPECT_TRUE(until([&] { return run->board->status().kind == zc::SyncStatus::Kind::Idle; }));
}
