#include "core/cloud/main_loop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/cloud/engine_test_support.hpp"
#include "core/sync/ops_records.hpp"
#include "core/sync/scripted_server_test_support.hpp"
#include "proto/op_wire.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zsync = zorvane::sync;
namespace zt = zorvane::sync::testing;
using namespace std::chrono_literals;
using zs::OpType;

namespace {

constexpr const char* kSnapshot = R"({"text":"x","source_app":null,"source_title":null,"created_at":5,"preview":"x"})";

// The op ids of a pushed request's body, in order.
std::vector<std::string> pushed_ids(const std::string& request) {
  const auto body = request.substr(request.find("\r\n\r\n") + 4);
  auto parsed = zsync::PostOpsRequest::from_json(body);
  std::vector<std::string> out;
  if (parsed) {
    for (const auto& op : parsed->ops) out.push_back(op.op_id);
  }
  return out;
}

std::string accept(const std::vector<std::string>& ids) {
  std::string results;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) results += ",";
    results += R"({"op_id":")" + ids[i] + R"(","seq":)" + std::to_string(i + 1) + R"(,"dup":false})";
  }
  return zt::http_answer(200, R"({"results":[)" + results + R"(],"head_seq":9})");
}

std::string refuse(int status, const std::string& code) {
  return zt::http_answer(status, R"({"error":{"code":")" + code + R"(","message":"no"}})");
}

// Answers each push by a rule over its op ids; the ids of every push are kept.
class ScriptedPushes {
 public:
  using Rule = std::function<std::string(const std::vector<std::string>& ids)>;
  explicit ScriptedPushes(Rule rule)
      : rule_(std::move(rule)), server_(nullptr, [this](const std::string& req) {
          auto ids = pushed_ids(req);
          {
            std::lock_guard lock(mu_);
            pushes_.push_back(ids);
          }
          return zt::ScriptedAnswer{rule_(ids)};
        }) {}
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  [[nodiscard]] std::vector<std::vector<std::string>> pushes() const {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  [[nodiscard]] std::vector<std::string> raw() const { return server_.requests(); }

 private:
  Rule rule_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> pushes_;
  zt::ScriptedServer server_;
};

class MainLoopTest : public zc::testing::EngineTest {
 protected:
  std::shared_ptr<zc::EngineRun> start_against(const ScriptedPushes& server) {
    sign_in_fully();
    set_server_url(server.url());
    return start_run();
  }

  void queue(const std::string& op_id, OpType type, const std::string& item, std::optional<std::int64_t> held_until = {}) {
    zs::OpWire op{op_id, "01HZZZZZZZZZZZZZZZZZZZZZZZ", 1, type, item, std::nullopt};
    const std::string body = *zs::write_op_wire(op);
    const std::optional<std::string> payload = type == OpType::Add ? std::optional<std::string>(kSnapshot) : std::nullopt;
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto r = w->execute(
        "INSERT INTO outbox (op_id, type, item_id, ts, body, payload, held_until) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6)",
        op_id, zs::op_type_code(type), item, zs::sql::Blob(std::string_view(body)),
        payload ? std::optional<zs::sql::Blob>(zs::sql::Blob(std::string_view(*payload))) : std::nullopt, held_until);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::vector<std::string> queued() {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto ids = w->query_rows("SELECT op_id FROM outbox ORDER BY rowid",
                             [](const zs::sql::Statement& st) { return st.get_text(0); });
    EXPECT_TRUE(ids.has_value());
    return ids ? *ids : std::vector<std::string>{};
  }
  std::vector<std::string> held() {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto ids = w->query_rows("SELECT op_id FROM outbox WHERE held_until IS NOT NULL ORDER BY rowid",
                             [](const zs::sql::Statement& st) { return st.get_text(0); });
    EXPECT_TRUE(ids.has_value());
    return ids ? *ids : std::vector<std::string>{};
  }
  std::uint64_t counter(zc::SyncCounters::Index i) { return engine_->stats()[i]; }
};

using Ids = std::vector<std::string>;

}  // namespace

TEST_F(MainLoopTest, AcceptedBatchLeavesTheOutbox) {
  ScriptedPushes server([](const Ids& ids) { return accept(ids); });
  auto run = start_against(server);
  queue("op-1", OpType::Pin, "item1");
  queue("op-2", OpType::Add, "item2");
  queue("op-3", OpType::Delete, "item3");
  EXPECT_EQ(await(zc::drain_outbox(*run)), zc::StepOutcome::done());
  EXPECT_EQ(server.pushes(), (std::vector<Ids>{{"op-1", "op-2", "op-3"}}));
  EXPECT_NE(server.raw().at(0).find("Bearer token-1"), std::string::npos);
  EXPECT_EQ(server.raw().at(0).find("\"x\""), std::string::npos) << "the text leaves the device sealed";
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(counter(zc::SyncCounters::Acknowledged), 3U);
  EXPECT_EQ(engine_->status().kind, zc::SyncStatus::Kind::Idle);
}

// A push that has sent nothing when its run stops (its TLS handshake unanswered: a server that
// takes the connection and never reads it) ends at the stop, well before its request time-out, as
// a stopped run's step does: no failure counted, nothing shown, the ops still queued.
TEST_F(MainLoopTest, APushThatSentNothingEndsAtTheStopWithItsOpsQueued) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  config_.request_timeout = 60s;
  sign_in_fully();
  set_server_url("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  auto run = start_run();
  queue("op-1", OpType::Add, "item1");
  auto pushed = zorvane::base::spawn(strand(), zc::drain_outbox(*run), boost::asio::use_future);
  auto taken = silent.accept();  // the push is in its handshake
  run->stop.cancel();
  EXPECT_EQ(pushed.wait_for(10s), std::future_status::ready) << "the push waited for its time-out";
  EXPECT_EQ(pushed.get().value(), zc::StepOutcome::stop());  // awaited either way: the push reads the run
  EXPECT_EQ(queued(), Ids{"op-1"});
  EXPECT_EQ(counter(zc::SyncCounters::Failures), 0U);
  EXPECT_NE(engine_->status().kind, zc::SyncStatus::Kind::Error);
}

TEST_F(MainLoopTest, AnswersThatSettleNothingAreFailures) {
  struct Case {
    const char* name;
    ScriptedPushes::Rule rule;
    zc::StepOutcome want;
  };
  const std::vector<Case> cases = {
      {"empty results", [](const Ids&) { return accept({}); }, zc::StepOutcome::failed("server acknowledged no ops")},
      {"results for ops not sent", [](const Ids&) { return accept({"other"}); },
       zc::StepOutcome::failed("server acknowledged no ops")},
      {"server error", [](const Ids&) { return refuse(500, "internal"); },
       zc::StepOutcome::failed("server answered 500 (Internal)")},
      {"retry-after", [](const Ids&) { return zt::http_answer(503, "", "Retry-After: 120\r\n"); },
       zc::StepOutcome::failed("server answered 503 (Internal)", 120s)},
      {"stale token", [](const Ids&) { return refuse(401, "unauthorized"); },
       zc::StepOutcome::offline("session token expired; renewing", 500ms)},
      {"unreadable answer", [](const Ids&) { return zt::http_answer(200, "{"); }, zc::StepOutcome::failed("")},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    zst::exec(*store_, "DELETE FROM sync_state");
    zst::exec(*store_, "DELETE FROM outbox");
    ScriptedPushes server(c.rule);
    auto run = start_against(server);
    queue("op-1", OpType::Pin, "item1");
    auto got = await(zc::drain_outbox(*run)).value();
    if (c.want.text.empty()) {
      EXPECT_EQ(got.kind, zc::StepOutcome::Kind::Failed) << c.name;
      EXPECT_EQ(got.text.rfind("malformed server response: ", 0), 0U) << c.name << ": " << got.text;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(queued(), Ids{"op-1"}) << c.name << ": nothing leaves the outbox";
    EXPECT_EQ(server.pushes().size(), 1U) << c.name;
  }
}

TEST_F(MainLoopTest, OpWithoutResultGoesOutWithTheNextBatch) {
  ScriptedPushes server([](const Ids& ids) {
    Ids first(ids.begin(), ids.begin() + 1);
    return accept(first);
  });
  auto run = start_against(server);
  queue("op-1", OpType::Pin, "item1");
  queue("op-2", OpType::Pin, "item2");
  EXPECT_EQ(await(zc::drain_outbox(*run)), zc::StepOutcome::done());
  EXPECT_EQ(server.pushes(), (std::vector<Ids>{{"op-1", "op-2"}, {"op-2"}}));
  EXPECT_TRUE(queued().empty());
}

TEST_F(MainLoopTest, RefusedBatchIsSentOneOpAtATime) {
  ScriptedPushes server([](const Ids& ids) {
    if (ids.size() > 1) return refuse(413, "too_large");
    if (ids[0] == "op-1") return refuse(400, "bad_request");
    if (ids[0] == "op-3") return refuse(422, "bad_request");
    return accept(ids);
  });
  auto run = start_against(server);
  queue("op-1", OpType::Pin, "item1");
  queue("op-2", OpType::Pin, "item2");
  queue("op-3", OpType::Delete, "item3");
  const auto failures = counter(zc::SyncCounters::Failures);
  EXPECT_EQ(await(zc::drain_outbox(*run)), zc::StepOutcome::done());
  EXPECT_EQ(server.pushes(), (std::vector<Ids>{{"op-1", "op-2", "op-3"}, {"op-1"}, {"op-2"}, {"op-3"}}));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(counter(zc::SyncCounters::Dropped), 2U);
  EXPECT_EQ(counter(zc::SyncCounters::Acknowledged), 1U);
  EXPECT_EQ(counter(zc::SyncCounters::Failures), failures + 1);
}

TEST_F(MainLoopTest, CloudFullHoldsTheAddAndSkipsItsItem) {
  ScriptedPushes server([](const Ids& ids) {
    if (ids.size() > 1 || ids[0] == "a-add") return refuse(403, "cloud_space_full");
    return accept(ids);
  });
  auto run = start_against(server);
  queue("a-add", OpType::Add, "itemA");
  queue("a-pin", OpType::Pin, "itemA");
  queue("b-add", OpType::Add, "itemB");
  queue("c-del", OpType::Delete, "itemC");
  EXPECT_EQ(await(zc::drain_outbox(*run)), zc::StepOutcome::done());
  EXPECT_EQ(server.pushes(), (std::vector<Ids>{{"a-add", "a-pin", "b-add", "c-del"}, {"a-add"}, {"b-add"}, {"c-del"}}));
  EXPECT_EQ(queued(), (Ids{"a-add", "a-pin"}));
  EXPECT_EQ(held(), Ids{"a-add"});
  EXPECT_TRUE(engine_->pause_flags().cloud_full) << "an op is still held after the accepted pushes";
}

TEST_F(MainLoopTest, RefusalStatusComesBeforeTheCloudFullCode) {
  struct Case {
    const char* name;
    OpType type;
    int status;
    Ids want_queued;
    zc::StepOutcome::Kind want;
  };
  const std::vector<Case> cases = {
      {"409 with cloud full deletes the add", OpType::Add, 409, {}, zc::StepOutcome::Kind::Done},
      {"cloud full for a pin is a failure", OpType::Pin, 403, {"op-1"}, zc::StepOutcome::Kind::Failed},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    zst::exec(*store_, "DELETE FROM sync_state");
    zst::exec(*store_, "DELETE FROM outbox");
    ScriptedPushes server([status = c.status](const Ids&) { return refuse(status, "cloud_space_full"); });
    auto run = start_against(server);
    queue("op-1", c.type, "item1");
    EXPECT_EQ(await(zc::drain_outbox(*run)).value().kind, c.want) << c.name;
    EXPECT_EQ(queued(), c.want_queued) << c.name;
    EXPECT_TRUE(held().empty()) << c.name;
  }
}

TEST_F(MainLoopTest, MainLoopPushesCapturesAndRecoversAfterFailures) {
  std::atomic<int> calls{0};
  ScriptedPushes server([&calls](const Ids& ids) {
    if (calls++ < 2) return refuse(503, "internal");
    return accept(ids);
  });
  config_.backoff_base = 5ms;
  sign_in_fully();
  set_server_url(server.url());
  auto tasks = zc::testing::quiet_tasks();
  tasks.main_loop = zc::engine_main_loop;
  make_engine(tasks);
  auto run = start_run();
  zst::capture_text(*store_, "copied on this device", 1000);
  for (int i = 0; i < 1000 && !queued().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(queued().empty());
  EXPECT_GE(server.pushes().size(), 3U);
  for (int i = 0; i < 1000 && engine_->status().kind != zc::SyncStatus::Kind::Idle; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(engine_->status().kind, zc::SyncStatus::Kind::Idle) << "the error is cleared by the accepted push";

  // An idle loop is woken by the next capture, not by its idle interval.
  zst::capture_text(*store_, "and another", 2000);
  for (int i = 0; i < 1000 && !queued().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(queued().empty());
}

TEST_F(MainLoopTest, UsageIsAskedThroughTheLiveRun) {
  std::atomic<bool> paused{false};
  ScriptedPushes server([&paused](const Ids&) {
    if (paused) return refuse(403, "device_paused");
    return zt::http_answer(200, R"({"device_count":2,"used_bytes":10,"devices":[]})");
  });
  auto none = await(zc::engine_usage(make_engine())).value();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "not logged in to sync");

  start_against(server);
  auto usage = await(zc::engine_usage(engine_)).value();
  ASSERT_TRUE(usage.has_value()) << usage.error().message();
  EXPECT_EQ(usage->device_count, 2U);
  EXPECT_NE(server.raw().back().find("GET /v0/usage"), std::string::npos);

  paused = true;
  auto refused = await(zc::engine_usage(engine_)).value();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "server returned 403 (DevicePaused)");
  EXPECT_TRUE(engine_->pause_flags().paused) << "a paused answer is reported";
}
