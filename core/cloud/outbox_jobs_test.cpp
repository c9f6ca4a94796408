/*
 * Runs the outbox jobs against a store signed in as DEVICE, with the queue filled by direct SQL so
 * that a row's hold, snapshot and body can be set at will. The fixture builds a context whose
 * session matches the stored sign-in, and a test that needs a stale one changes a field of it. Job
 * results are layered: the outer StoreResult carries a store error, while the optional or bool
 * inside tells whether the session was still current. Tests then read the tables back, because
 * which rows stay queued matters as much as what the call answers.
 */
#include "core/cloud/outbox_jobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/cloud/sync_session.hpp"
#include "core/store/sync_test_support.hpp"
#include "crypto/item_seal.hpp"
#include "crypto/test_support.hpp"
#include "base/ids.hpp"
#include "core/store/cloud/internal/sync_session.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace json = zorvane::json;
using zs::OpType;

namespace {

// Milliseconds since the epoch, in the year 2096, so a hold set to this does not lapse while the
// tests run.
constexpr std::int64_t kFarFuture = 4'000'000'000'000;

// Signs the store in before each test. The contexts it hands out refer to its store and to keys_,
// so they must not outlive the fixture.
class OutboxJobsTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    zst::sign_in(*store_, "DEVICE");
    keys_ = zorvane::crypto::derive_item_keys(zorvane::crypto::testing::filled_key(3));
  }

  zc::OutboxContext ctx() { return zc::OutboxContext{*store_, keys_, session()}; }
  // Takes the writer just long enough to read the current reset generation, and gives it back on
  // return. The other fields repeat what the sign-in stored; no host fingerprint is set because
  // the row has none.
  zc::CloudSession session() {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    return zc::CloudSession{w.reset_generation(), "ACCOUNT", "DEVICE", "https://sync.example/", std::nullopt};
  }

  // One outbox row; `body` defaults to the op's own JSON.
  void queue(const std::string& op_id, OpType type, const std::string& item, std::optional<std::int64_t> held_until = {},
             std::optional<std::string> payload = {}, std::optional<std::string> body = {}) {
    // The default body has timestamp 1 and no item, matching the row's own ts. Passing a body
    // explicitly is how a test stores one that does not parse.
    if (!body) {
      zs::OpWire op{op_id, "DEVICE", 1, type, item, std::nullopt};
      body = *zs::write_op_wire(op);
    }
    auto w = zorvane::store::StoreAccess::writer(*store_);
    // An absent payload or hold is bound as NULL. A hold of 0 is therefore different from no hold
    // at all.
    auto r = w->execute(
        "INSERT INTO outbox (op_id, type, item_id, ts, body, payload, held_until) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6)",
        op_id, zs::op_type_code(type), item, zs::sql::Blob(std::string_view(*body)),
        payload ? std::optional<zs::sql::Blob>(zs::sql::Blob(std::string_view(*payload))) : std::nullopt, held_until);
    // A failed ASSERT leaves only this helper; the test itself carries on with the failure
    // recorded.
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::vector<std::string> queued_ids() {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    // Row ids follow the order of insertion here, so the result can be compared with the order of
    // the queue() calls.
    auto ids = w->query_rows("SELECT op_id FROM outbox ORDER BY rowid",
                             [](const zs::sql::Statement& st) { return st.get_text(0); });
    // ASSERT needs a function returning void, so this one uses EXPECT and answers an empty list on
    // error.
    EXPECT_TRUE(ids.has_value());
    return ids ? *ids : std::vector<std::string>{};
  }

  static std::vector<std::string> op_ids(const zc::OutboxBatch& b) {
    std::vector<std::string> out;
    for (const auto& op : b.ops) out.push_back(op.op_id);
    return out;
  }

  zorvane::crypto::ItemKeys keys_;
};

}  // namespace

TEST_F(OutboxJobsTest, SessionCheckFollowsTheSyncStateRow) {
  struct Case {
    const char* name;
    std::function<void(zc::CloudSession&)> change;
    bool want;
  };
  // After the two matching cases, one field at a time is made to differ, which shows that each of
  // them is checked by itself. The last case swaps in a generation object the store did not hand
  // out.
  const std::vector<Case> cases = {
      {"same session", [](zc::CloudSession&) {}, true},
      {"url without trailing slash", [](zc::CloudSession& s) { s.server_url = "https://sync.example"; }, true},
      {"other account", [](zc::CloudSession& s) { s.account_id = "OTHER"; }, false},
      {"other device", [](zc::CloudSession& s) { s.device_id = "DEVICE2"; }, false},
      {"other server", [](zc::CloudSession& s) { s.server_url = "https://other.example"; }, false},
      {"pinned host the row lacks", [](zc::CloudSession& s) { s.host_fingerprint = zs::Fingerprint{}; }, false},
      {"older generation", [](zc::CloudSession& s) { s.generation = std::make_shared<const zs::ResetGeneration>(); },
       false},
  };
  for (const auto& c : cases) {
    // A fresh session per case keeps one case's change out of the next. It is made before the
    // writer below is taken, since session() takes the writer itself.
    auto s = session();
    c.change(s);
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto current = zs::sync_session_is_current(*w, w.reset_generation(), s);
    ASSERT_TRUE(current.has_value()) << c.name;
    EXPECT_EQ(*current, c.want) << c.name;
  }
  // With sync switched off in the row, even an unaltered session stops being current.
  zst::exec(*store_, "UPDATE sync_state SET enabled = 0");
  const auto s = session();
  auto w = zorvane::store::StoreAccess::writer(*store_);
  EXPECT_FALSE(*zs::sync_session_is_current(*w, w.reset_generation(), s));
}

TEST_F(OutboxJobsTest, EmptyOutboxIsIdle) {
  auto c = ctx();
  auto batch = zc::load_outbox_batch(c, 100);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  ASSERT_TRUE(batch->has_value());
  // Idle tells an empty queue from a batch that came out empty for another reason, as in the next
  // test.
  EXPECT_TRUE((*batch)->idle);
  EXPECT_TRUE((*batch)->ops.empty());
}

TEST_F(OutboxJobsTest, UnreadableRowsAreDroppedAndTheBatchIsNotIdle) {
  queue("op1", OpType::Pin, "itemA", {}, {}, "not json");
  // An add with neither a stored snapshot nor a live text item cannot be pushed.
  queue("op2", OpType::Add, "itemGone");
  auto c = ctx();
  auto batch = zc::load_outbox_batch(c, 100);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  ASSERT_TRUE(batch->has_value());
  // Rows were found, so the batch is not idle even though none of them could be pushed.
  EXPECT_FALSE((*batch)->idle);
  EXPECT_TRUE((*batch)->ops.empty());
  // Loading deletes such rows instead of skipping them, so they do not come up again in the next
  // batch.
  EXPECT_TRUE(queued_ids().empty());
}

TEST_F(OutboxJobsTest, HoldsKeepBackTheItemsLaterOpsOnly) {
  // The hold on this add also keeps back a-pin, which is queued later for the same item.
  queue("a-add", OpType::Add, "itemA", kFarFuture, R"({"text":"x","source_app":null,"source_title":null,"created_at":5,"preview":"x"})");
  queue("a-pin", OpType::Pin, "itemA");
  queue("b-pin", OpType::Pin, "itemB");
  queue("c-pin", OpType::Pin, "itemC", 0);  // a lifted hold loads and is reported
  queue("b-del", OpType::Delete, "itemB");
  queue("u-pin", OpType::Pin, "itemU");  // its media upload is under way
  queue("f-pin", OpType::Pin, "itemF");  // its upload failed for good: no longer in the way
  zst::exec(*store_, "INSERT INTO media_upload (item_id, op_id, state) VALUES ('itemU', 'u1', 'queued'), "
                     "('itemF', 'f1', 'failed')");
  auto c = ctx();
  auto batch = zc::load_outbox_batch(c, 100);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  ASSERT_TRUE(batch->has_value());
  // Of the seven rows, a-add is held, a-pin waits behind it and u-pin waits for its upload; the
  // other four come out in queue order.
  EXPECT_EQ(op_ids(**batch), (std::vector<std::string>{"b-pin", "c-pin", "b-del", "f-pin"}));
  EXPECT_EQ((*batch)->held, std::vector<std::string>{"c-pin"});
  // The limit counts rows in queue order.
  auto one = zc::load_outbox_batch(c, 0);
  // A limit of 0 is raised to 1. The two itemA rows ahead of b-pin do not use it up, or the batch
  // would be empty.
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ(op_ids(**one), std::vector<std::string>{"b-pin"});
}

TEST_F(OutboxJobsTest, AddsAreSealedFromTheSnapshotOrTheLiveItem) {
  const std::string live_id = zst::capture_text(*store_, "live text", 1'700'000'000'000);
  ASSERT_FALSE(live_id.empty());
  // Clears whatever the capture queued, so that the batch holds just the two adds below.
  zst::exec(*store_, "DELETE FROM outbox");
  queue("snap", OpType::Add, "itemS", {},
        R"({"text":"snapshot","source_app":"ed","source_title":null,"created_at":7,"preview":"snap"})");
  // No snapshot is stored with this add, so its text has to come from the captured item.
  queue("live", OpType::Add, live_id);
  auto c = ctx();
  auto batch = zc::load_outbox_batch(c, 100);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  ASSERT_TRUE(batch->has_value());
  // This must stop the test on a mismatch, because the loop below indexes both operations.
  ASSERT_EQ(op_ids(**batch), (std::vector<std::string>{"snap", "live"}));
  const std::vector<std::string> want{"snapshot", "live text"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& op = (*batch)->ops[i];
    ASSERT_TRUE(op.item.has_value());
    std::string text;
    // The sealed item is written out as JSON and parsed back, so the test sees it in the form a
    // receiver would parse.
    ASSERT_TRUE(json::write_json(text, *op.item));
    auto item = zorvane::proto::SyncItem::from_json(text);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->id, op.item_id);
    EXPECT_EQ(item->device_id, "DEVICE");
    // Opening with the same keys shows that the sealed payload holds the right text, not merely
    // that an item is present.
    auto opened = zorvane::crypto::open_item_payload(keys_, *item);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->payload.text, want[i]);
  }
}

TEST_F(OutboxJobsTest, HoldOrSupersede) {
  queue("a-add", OpType::Add, "itemA");
  queue("a-pin", OpType::Pin, "itemA");
  queue("a-del", OpType::Delete, "itemA");
  queue("b-add", OpType::Add, "itemB");
  auto c = ctx();
  // A delete of itemA is queued, so the refused add is not held: it goes, and a-pin goes with it,
  // leaving a-del. The row of itemB is untouched.
  ASSERT_TRUE(*zc::hold_or_supersede_op(c, "a-add"));
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a-del", "b-add"}));
  EXPECT_FALSE(*zc::outbox_has_held_ops(*store_));

  // Read before the call, so the stored hold cannot be earlier than this plus six hours
  // (21,600,000 ms).
  const std::int64_t before = zorvane::base::now_ms();
  ASSERT_TRUE(*zc::hold_or_supersede_op(c, "b-add"));
  auto held = zst::int_value(*store_, "SELECT held_until FROM outbox WHERE op_id = 'b-add'");
  ASSERT_TRUE(held.has_value());
  EXPECT_GE(*held, before + zc::kCloudFullHoldMs);
  EXPECT_TRUE(*zc::outbox_has_held_ops(*store_));

  // Released once; a second release, or one of a missing op, reports the id back.
  auto kept = zc::release_held_op(c, {"b-add", "b-add", "gone"});
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  // The first b-add clears the hold and is not reported. The second finds none left, and "gone"
  // has no row, so those two come back in the order given.
  EXPECT_EQ(**kept, (std::vector<std::string>{"b-add", "gone"}));
  EXPECT_FALSE(*zc::outbox_has_held_ops(*store_));
}

TEST_F(OutboxJobsTest, StaleSessionChangesNothing) {
  queue("a-pin", OpType::Pin, "itemA");
  zc::OutboxContext stale{*store_, keys_, session()};
  stale.session.account_id = "OTHER";
  auto load = zc::load_outbox_batch(stale, 100);
  // A stale session is not an error: the outer result has a value and the optional inside it is
  // empty.
  ASSERT_TRUE(load.has_value());
  EXPECT_FALSE(load->has_value());
  EXPECT_FALSE(*zc::delete_outbox_op(stale, {"a-pin"}));
  EXPECT_FALSE(*zc::hold_or_supersede_op(stale, "a-pin"));
  EXPECT_FALSE(zc::release_held_op(stale, {"a-pin"})->has_value());
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"a-pin"});
  auto c = ctx();
  // With a current session the answer is true even though "never" has no row.
  EXPECT_TRUE(*zc::delete_outbox_op(c, {"a-pin", "never"}));
  EXPECT_TRUE(queued_ids().empty());
}

TEST_F(OutboxJobsTest, AcknowledgementsSettleTheBatch) {
  const std::string local = zst::capture_text(*store_, "pinned later", 1'700'000'000'000);
  ASSERT_FALSE(local.empty());
  zst::exec(*store_, "DELETE FROM outbox");
  queue("held", OpType::Add, "itemH", kFarFuture);
  queue("p-local", OpType::Pin, local);
  queue("p-none", OpType::Pin, "itemNone");
  queue("d-old", OpType::Delete, "itemD");
  queue("d-media", OpType::Delete, "itemM");
  // Marks this delete as one that removes media, which is what lifts the holds once it is
  // acknowledged further down.
  zst::exec(*store_, "UPDATE outbox SET media_delete = 1 WHERE op_id = 'd-media'");
  // A delete sequence higher than the 5 the server will answer for d-old.
  zst::exec(*store_, "INSERT INTO item_sync (item_id, pin_seq, del_seq) VALUES ('itemD', NULL, 9)");
  zst::exec(*store_, "INSERT INTO media_upload (item_id, op_id, state, quota_retry_at) VALUES ('itemU', 'u1', 'queued', 999)");
  auto c = ctx();
  std::vector<zs::OpWire> batch;
  for (const auto& [id, type, item] : std::vector<std::tuple<std::string, OpType, std::string>>{
           {"p-local", OpType::Pin, local}, {"p-none", OpType::Pin, "itemNone"}, {"d-old", OpType::Delete, "itemD"}}) {
    // The timestamp differs from the 1 stored in the rows, so the pinned_at check below shows
    // which of the two is used.
    batch.push_back(zs::OpWire{id, "DEVICE", 1234, type, item, std::nullopt});
  }
  // d-media has a row but is left out of the batch, and "stranger" has neither; both results must
  // be passed over.
  auto ack = zc::ack_delete_op(c, batch, {{"p-local", 11, false}, {"p-none", 12, false}, {"d-old", 5, false},
                                          {"d-media", 13, false}, {"stranger", 14, true}});
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  ASSERT_TRUE(ack->has_value());
  EXPECT_EQ((*ack)->acknowledged, 3u);  // d-media and "stranger" are not in this batch
  // Only the pin of an item that exists here can give the top id; p-none names no local item, yet
  // its row is still settled.
  EXPECT_EQ((*ack)->top_id, local);
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"held", "d-media"}));
  // The recorded sequence does not go backwards: 9 is stored, 5 arrives, 9 stays.
  EXPECT_EQ(zst::int_value(*store_, "SELECT del_seq FROM item_sync WHERE item_id = 'itemD'"), 9);
  // The pin time is the 1234 carried by the batch's operation.
  EXPECT_EQ(zst::int_value(*store_, "SELECT pinned_at FROM items WHERE id = '" + local + "'"), 1234);
  // A delete without media removed leaves the hold alone; one with media lifts every hold.
  EXPECT_EQ(zst::int_value(*store_, "SELECT held_until FROM outbox WHERE op_id = 'held'"), kFarFuture);
  EXPECT_EQ(zst::int_value(*store_, "SELECT quota_retry_at FROM media_upload"), 999);
  ack = zc::ack_delete_op(c, {zs::OpWire{"d-media", "DEVICE", 1, OpType::Delete, "itemM", std::nullopt}},
                          {{"d-media", 13, false}});
  ASSERT_TRUE(ack.has_value() && ack->has_value());
  // This batch has no pin, so there is no top id to report.
  EXPECT_EQ((*ack)->top_id, std::nullopt);
  // A lifted hold becomes 0, not NULL, so the row still counts as having a hold set. The upload's
  // quota retry time is reset to 0 in the same way.
  EXPECT_EQ(zst::int_value(*store_, "SELECT held_until FROM outbox WHERE op_id = 'held'"), 0);
  EXPECT_EQ(zst::int_value(*store_, "SELECT quota_retry_at FROM media_upload"), 0);
  // No item_sync row was set up for itemM; settling the delete records the server's sequence 13.
  EXPECT_EQ(zst::int_value(*store_, "SELECT del_seq FROM item_sync WHERE item_id = 'itemM'"), 13);
}

TEST_F(OutboxJobsTest, TheOpCrossingTheByteLimitEndsTheBatch) {
  const std::string big(zc::kOutboxBatchBytes, 'x');  // its op's JSON alone passes the limit
  queue("big1", OpType::Pin, big);
  // A different item, so b's absence from the batch comes from the byte limit and not from the
  // order within one item.
  queue("big2", OpType::Pin, big + "y");
  auto c = ctx();
  auto batch = zc::load_outbox_batch(c, 100);
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ(op_ids(**batch), std::vector<std::string>{"big1"});
  // Loading leaves both rows queued, including the one it returned; they go when they are
  // acknowledged or deleted.
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"big1", "big2"}));
}
