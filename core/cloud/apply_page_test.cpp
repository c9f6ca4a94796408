/*
 * Applies pulled pages to a real test store and reads the outcome back with SQL. The tests cover
 * order and duplicates, the key-value marks, refusal of a stale session, rollback at each failing
 * statement, the timing of notices, trimming and download candidates. They share a fixture that
 * signs in with last_seq 10, so operations meant to apply start at seq 11. Tests that loop over
 * cases or failing statements on one store depend on each round leaving it, or putting it back, in
 * the state the next one expects.
 */
#include "core/cloud/apply_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cloud/apply_test_support.hpp"
#include "core/store/sync_test_support.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zct = zorvane::cloud::testing;
using zorvane::crypto::testing::test_id;
using zorvane::proto::OpType;
using zorvane::proto::ServerOpWire;

namespace {

// Holds everything that catch_up_step borrows: keys, session, stop token and download queue. The
// tests change these members to set up a case, and step builds a new context from them on each
// call.
class ApplyPageTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    zst::sign_in(*store_, zct::kThisDevice, true, false, 10);
    auto w = zorvane::store::StoreAccess::writer(*store_);
    // The generation is read from the store after signing in, because a session whose generation
    // differs from the store's is refused.
    session_ = zc::CloudSession{w.reset_generation(), "ACCOUNT", zct::kThisDevice, "https://sync.example", std::nullopt};
  }

  // The defaults describe the plainest page: no history mode, nothing more to come and a head of
  // 0.
  zs::StoreResult<zc::CatchUpOutcome> step(std::vector<ServerOpWire> ops, std::int64_t head = 0,
                                           zc::CatchUpMode mode = zc::CatchUpMode::Normal, bool more = false) {
    const zc::CatchUpContext ctx{*store_, keys_, session_, stop_, &downloads_};
    return zc::catch_up_step(ctx, std::move(ops), head, mode, more);
  }
  std::optional<std::int64_t> int_of(const std::string& sql) { return zst::int_value(*store_, sql); }
  std::optional<std::string> kv(const std::string& key) {
    return zst::text_value(*store_, "SELECT v FROM kv WHERE k = '" + key + "'");
  }
  // A missing row reads as -1, which no test expects, so it cannot pass for a real sequence;
  // items() does the same for a failed count.
  std::int64_t last_seq() { return int_of("SELECT last_seq FROM sync_state").value_or(-1); }
  std::int64_t items() { return int_of("SELECT COUNT(*) FROM items").value_or(-1); }

  zorvane::crypto::ItemKeys keys_ = zct::test_keys();
  zc::CloudSession session_;
  zorvane::base::CancelToken stop_;
  zc::AutoDownloadQueue downloads_;
};

}  // namespace

TEST_F(ApplyPageTest, AppliesInSequenceOrderAboveTheStoredSequence) {
  // Arrives out of order; seq 9 is at or below the stored 10; of the two seq 12, the first listed wins.
  std::vector<ServerOpWire> ops = {
      zct::text_add(keys_, 14, test_id(3), "third"),
      zct::text_add(keys_, 9, test_id(1), "already covered"),
      zct::text_add(keys_, 12, test_id(2), "first of twelve"),
      zct::text_add(keys_, 12, test_id(4), "second of twelve"),
  };
  auto out = step(ops);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->last_seq, 14);
  // Of four adds two go in, seq 12 and seq 14: seq 9 is already covered and the second seq 12
  // loses to the first.
  EXPECT_EQ(out->counters.inserted, 2u);
  EXPECT_EQ(last_seq(), 14);
  EXPECT_EQ(items(), 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM items WHERE id = '" + test_id(2) + "'"), 1);
  // The top item is the one with the highest seq, although it was listed first.
  EXPECT_EQ(out->top_id, test_id(3));
  EXPECT_TRUE(out->remote_origin);
  // The count the store keeps in memory has to agree with the table after the commit.
  EXPECT_EQ(store_->cached_item_count(), 2u);
}

TEST_F(ApplyPageTest, KeyValueMarksFollowTheModeAndTheMoreFlag) {
  struct Case {
    const char* name;
    const char* history_before;  // nullptr: absent
    bool catching_up_before;
    zc::CatchUpMode mode;
    bool more;
    std::int64_t head;
    std::optional<std::string> want_history;
    std::optional<std::string> want_catching_up;
    std::int64_t want_last_seq;
  };
  // Only HistoryLast lets the head touch last_seq, and only upwards: from 10, a head of 1200 gives
  // 1200, while a head of 5 leaves 10. HistoryMore records its head as the "sync_history" mark
  // instead, and the normal pages ignore their head of 500.
  const std::vector<Case> cases = {
      {"normal page with more", nullptr, false, zc::CatchUpMode::Normal, true, 500, std::nullopt, "1", 10},
      {"normal page ends the backlog", nullptr, true, zc::CatchUpMode::Normal, false, 500, std::nullopt, std::nullopt,
       10},
      {"history goes on", "due", false, zc::CatchUpMode::HistoryMore, true, 1200, "1200", "1", 10},
      {"history ends and raises last_seq", "1200", true, zc::CatchUpMode::HistoryLast, false, 1200, std::nullopt,
       std::nullopt, 1200},
      {"history ends below what was applied", "5", false, zc::CatchUpMode::HistoryLast, false, 5, std::nullopt,
       std::nullopt, 10},
  };
  for (const auto& c : cases) {
    // The cases share one store, so marks and last_seq are set back before each of them.
    zst::exec(*store_, "DELETE FROM kv WHERE k IN ('sync_history', 'sync_catching_up')");
    zst::exec(*store_, "UPDATE sync_state SET last_seq = 10");
    if (c.history_before) zst::exec(*store_, std::string("INSERT INTO kv (k, v) VALUES ('sync_history', CAST('") +
                                                 c.history_before + "' AS BLOB))");
    if (c.catching_up_before) zst::exec(*store_, "INSERT INTO kv (k, v) VALUES ('sync_catching_up', x'31')");
    // The page has no operations, which shows that the marks are written even when there is
    // nothing to apply.
    auto out = step({}, c.head, c.mode, c.more);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(kv("sync_history"), c.want_history) << c.name;
    EXPECT_EQ(kv("sync_catching_up"), c.want_catching_up) << c.name;
    EXPECT_EQ(last_seq(), c.want_last_seq) << c.name;
    EXPECT_EQ(out->last_seq, c.want_last_seq) << c.name;
  }
}

TEST_F(ApplyPageTest, RefusesWithoutTheCurrentSessionAndKeepsNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  // Each setup breaks one thing the step depends on: the stop token, the account id, the reset
  // generation or the sync state row. The last one also reports a changed session, since the
  // fixture still holds the old one.
  const std::vector<Case> cases = {
      {"run stopped", [&] { stop_.cancel(); }, "invalid argument: sync session changed"},
      {"another account", [&] { zst::exec(*store_, "UPDATE sync_state SET account_id = 'OTHER'"); },
       "invalid argument: sync session changed"},
      {"account reset", [&] { zorvane::store::StoreAccess::writer(*store_).replace_reset_generation(); }, "invalid argument: sync session changed"},
      {"signed out", [&] { zst::exec(*store_, "DELETE FROM sync_state"); }, "invalid argument: sync session changed"},
  };
  for (const auto& c : cases) {
    c.setup();
    // Seq 11 would insert an item and more = true would leave a "sync_catching_up" mark, so a page
    // that slipped through would show in both checks below.
    auto out = step({zct::text_add(keys_, 11, test_id(1), "x")}, 0, zc::CatchUpMode::Normal, true);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
    EXPECT_EQ(items(), 0) << c.name;
    EXPECT_EQ(kv("sync_catching_up"), std::nullopt) << c.name;
    // Back to the signed-in state for the next case.
    stop_ = zorvane::base::CancelToken();
    zst::exec(*store_, "DELETE FROM sync_state");
    zst::sign_in(*store_, zct::kThisDevice, true, false, 10);
    // Read again last, because the reset case gave the store a new generation; with the old value
    // the cases after it would be refused for the wrong reason.
    session_.generation = zorvane::store::StoreAccess::writer(*store_).reset_generation();
  }
}

// The page fails at each of its statements in turn (the sweep ends when it succeeds): every failure
// leaves items, marks and last_seq as they were. A history page, so that no read whose failure is
// only a missing download limit takes part.
TEST_F(ApplyPageTest, AFailureAnywhereRollsTheWholePageBack) {
  store_->set_hash_key(std::optional<zs::HashKey>(keys_.hash_key.array()));
  const std::string local = zst::capture_text(*store_, "already here", 1'000);
  zst::exec(*store_, "DELETE FROM outbox");
  // One add is new, the next repeats the text of the local item, then come a pin and a delete, so
  // the sweep passes through different kinds of writes. The pin relies on the add before it.
  const std::vector<ServerOpWire> page = {
      zct::text_add(keys_, 11, test_id(1), "new one"),
      zct::text_add(keys_, 12, test_id(2), "already here"),
      zct::op(13, OpType::Pin, test_id(1)),
      zct::op(14, OpType::Delete, local),
  };
  bool done = false;
  // The limit of 200 only keeps the loop finite; the check of done after it tells a finished sweep
  // from one that ran out.
  for (std::uint64_t n = 1; n < 200 && !done; ++n) {
    // Set anew in each round, since n names the statement that is to fail.
    zorvane::store::StoreAccess::writer(*store_).conn().fail_nth_operation(n);
    auto out = step(page, 14, zc::CatchUpMode::HistoryMore, true);
    // Switched off before anything is checked, so that the queries below cannot be the ones that
    // fail.
    zorvane::store::StoreAccess::writer(*store_).conn().fail_nth_operation(0);
    if (out) {
      done = true;
      EXPECT_GT(n, 20u);  // the page has many statements; each one failed once before
      EXPECT_EQ(last_seq(), 14);
      break;
    }
    // The one item is the local capture; the add at seq 11 must not have stayed.
    EXPECT_EQ(items(), 1) << n;
    EXPECT_EQ(last_seq(), 10) << n;
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM item_alias"), 0) << n;
    EXPECT_EQ(kv("sync_catching_up"), std::nullopt) << n;
    EXPECT_EQ(kv("sync_history"), std::nullopt) << n;
  }
  EXPECT_TRUE(done);
  // The new item is in; the local item lives on under the alias the second add gave it.
  EXPECT_EQ(items(), 2);
  // The alias comes from the add at seq 12, whose text equals that of the local item: two adds
  // therefore leave one new item and one alias.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM item_alias"), 1);
  EXPECT_EQ(int_of("SELECT pinned_at FROM items WHERE id = '" + test_id(1) + "'"), 1'700'000'000'000);
}

// The page's receivers hear of it only once it is committed: at each failing statement of the page
// (the sweep ends when it succeeds) nobody hears anything; the committed page sends RemoteItemsChanged
// then ItemsChanged naming its top item, and the listener already reads what the page wrote.
TEST_F(ApplyPageTest, TheReceiversHearOfAPageOnlyOnceItIsCommitted) {
  store_->set_hash_key(std::optional<zs::HashKey>(keys_.hash_key.array()));
  const std::string local = zst::capture_text(*store_, "already here", 1'000);
  zst::exec(*store_, "DELETE FROM outbox");
  const std::vector<ServerOpWire> page = {
      zct::text_add(keys_, 11, test_id(1), "new one"),
      zct::text_add(keys_, 12, test_id(2), "already here"),
      zct::op(13, OpType::Pin, test_id(1)),
  };
  std::vector<std::string> heard;
  // Notes the notice together with the last_seq a separate connection reads at that moment, so a
  // notice sent before the commit would show the old number.
  const auto listener = store_->add_settings_listener([&](const zs::StoreEvent& e) {
    const std::string said = zst::event_text(e);
    // A pooled read connection sees only what is committed.
    auto conn = zorvane::store::StoreAccess::read(*store_);
    auto seq = conn->query_row("SELECT last_seq FROM sync_state", [](const zs::sql::Statement& st) { return st.get_i64(0); });
    // Tests first that the query worked and then that it found a row; either failure is noted as
    // "unread" and breaks the comparison at the end.
    const std::string committed = seq && *seq ? std::to_string(**seq) : "unread";
    heard.push_back(said + " last_seq=" + committed);
  });
  bool done = false;
  for (std::uint64_t n = 1; n < 200 && !done; ++n) {
    heard.clear();
    // Empties the signal first, so that a wake-up left by the setup or an earlier round is not
    // taken for one from this page.
    while (store_->sync_signal()->try_take()) {
    }
    zorvane::store::StoreAccess::writer(*store_).conn().fail_nth_operation(n);
    auto out = step(page, 13, zc::CatchUpMode::HistoryMore, true);
    zorvane::store::StoreAccess::writer(*store_).conn().fail_nth_operation(0);
    if (out) {
      done = true;
      ASSERT_TRUE(out->top_id.has_value());
      // The order matters as well as the content, and both entries must already show 13, the last
      // seq of the page.
      EXPECT_EQ(heard, (std::vector<std::string>{"remote last_seq=13", "items top=" + *out->top_id + " last_seq=13"}));
      break;
    }
    EXPECT_EQ(heard, std::vector<std::string>{}) << n;
    EXPECT_FALSE(store_->sync_signal()->try_take()) << n;
  }
  EXPECT_TRUE(done);
  // The listener refers to the local vector, while the store belongs to the fixture and lives on
  // after this body, so it has to be removed here.
  store_->remove_listener(listener);
}

TEST_F(ApplyPageTest, TrimsTheHistoryWhenItemsArrive) {
  for (int i = 0; i < 2; ++i) (void)zst::capture_text(*store_, "local " + std::to_string(i), 1'000 + i);
  zst::exec(*store_, "DELETE FROM outbox");
  zs::SettingsPatch patch;
  patch.max_items = 2;
  // The limit equals the two items already stored, so nothing is trimmed yet and the trimmed flag
  // below can only come from the page.
  ASSERT_TRUE(store_->update_settings(patch).has_value());
  ASSERT_EQ(items(), 2);
  // The third item puts the store one over the limit. With time 5'000 against 1'000 and 1'001 it
  // is the newest, and it must be a local item that goes.
  auto out = step({zct::text_add(keys_, 11, test_id(1), "remote", 5'000)});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->trimmed);
  EXPECT_EQ(items(), 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM items WHERE id = '" + test_id(1) + "'"), 1);
  EXPECT_EQ(store_->cached_item_count(), 2u);

}

TEST_F(ApplyPageTest, ReceivedFileSetsBecomeDownloadCandidates) {
  zs::SettingsPatch patch;
  // The set below holds a single file of 300 bytes, far under a limit of 1 MB. Without a limit
  // set, the test could not rely on the set being queued.
  patch.auto_download_mb = std::optional<std::uint32_t>(1);
  ASSERT_TRUE(store_->update_settings(patch).has_value());
  auto out = step({zct::file_add(keys_, 11, test_id(1), {{"a.txt", 300, false, false}})});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->counters.inserted, 1u);
  // pending may only be read under this mutex. It is locked after step has returned, because the
  // store holds the same mutex during the commit.
  std::lock_guard lock(downloads_.mutex);
  ASSERT_EQ(downloads_.pending.size(), 1u);
  EXPECT_EQ(downloads_.pending.front().item_id, test_id(1));
  EXPECT_EQ(downloads_.pending.front().size, 300);
}
