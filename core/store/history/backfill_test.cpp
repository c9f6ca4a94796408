// The norm backfill on a database that an older build left: items without norm hashes.
#include <gtest/gtest.h>

#include "core/store/internal/background.hpp"
#include "core/store/history/backfill.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/history/capture.hpp"
#include "base/hash.hpp"

namespace zorvane::store {
namespace {

using testing::count_rows;
using testing::FixtureItem;

// Holds a raw connection beside the store, so that a test can alter and inspect rows without going
// through the store's own methods.
class BackfillTest : public ::testing::Test {
 protected:
  // A version-3 history holding the items, then opened (and migrated) by this build.
  void open_old(const std::vector<FixtureItem>& items, const std::vector<std::int64_t>& used_at) {
    testing::build_schema_fixture(dir_.db_path(), 3);
    {
      auto c = sql::Connection::open(dir_.db_path(), sql::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(c.has_value());
      // used_at[k] belongs to items[k], so both lists must have the same length. The use time
      // decides which duplicate survives.
      for (std::size_t k = 0; k < items.size(); ++k) {
        testing::insert_fixture_item(**c, items[k]);
        ASSERT_TRUE((*c)->execute("UPDATE items SET last_used_at = ?1 WHERE id = ?2", used_at[k], items[k].id)
                        .has_value());
      }
    }
    store_ = testing::open_test_store(dir_.path());
    ASSERT_NE(store_, nullptr);
    conn_ = sql::Connection::open(dir_.db_path(), sql::OpenMode::ReadWriteCreate).value();
  }
  NormBackfillProgress step(std::uint32_t hashes, std::uint32_t groups) {
    auto p = store_->norm_backfill_step(hashes, groups);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? *p : NormBackfillProgress{};
  }
  static FixtureItem item(std::string id, std::string text, std::optional<std::int64_t> pinned = std::nullopt) {
    FixtureItem f;
    f.id = std::move(id);
    f.text = std::move(text);
    f.pinned_at = pinned;
    return f;
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<sql::Connection> conn_;
};

// Items 1 to 3 differ only in surrounding white space and line ends, so they share a norm hash;
// item 4 stands alone.
TEST_F(BackfillTest, HashesInBatchesMergesDuplicatesAndSetsTheFlag) {
  open_old({item("01J00000000000000000000001", "same\r\n"), item("01J00000000000000000000002", " same", 500),
            item("01J00000000000000000000003", "same"), item("01J00000000000000000000004", "other")},
           {10, 30, 20, 40});
  auto pending = store_->norm_backfill_pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(*pending);
  // The fixture items are inserted in order, so rowid 4 is the item with the text "other".
  ASSERT_TRUE(conn_->execute("DELETE FROM item_bodies WHERE item_rowid = 4").has_value());

  // The fields are hashed, groups_merged, items_removed and done. Four rows in batches of three
  // give 3 and then 1.
  EXPECT_EQ(step(3, 500), (NormBackfillProgress{3, 0, 0, false}));
  EXPECT_EQ(step(3, 500), (NormBackfillProgress{1, 0, 0, false}));
  // The item without a body got an empty hash and is never grouped.
  EXPECT_EQ(count_rows(*conn_, "SELECT length(norm_hash) FROM items WHERE rowid = 4"), 0);
  // The row without a body counts as well: it is marked as backfilled although its hash is empty.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE norm_src = 1"), 4);
  const auto expected = base::norm_hash_text(store_->local_hash_key(), "same");
  auto stored = conn_->query_row("SELECT norm_hash FROM items WHERE rowid = 3",
                                 [](const sql::Statement& r) { return r.get_blob(0); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, sql::Bytes(expected.begin(), expected.end()));

  // The use times 10, 30 and 20 make item 2 the one to keep, so one merged group removes items 1
  // and 3.
  EXPECT_EQ(step(3, 500), (NormBackfillProgress{0, 1, 2, false}));
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 2);
  // The most recently used member stays and keeps the group's pin.
  EXPECT_EQ(count_rows(*conn_, "SELECT pinned_at FROM items WHERE id = '01J00000000000000000000002'"), 500);
  // The step refreshes the cached count itself; the store is not reopened here.
  EXPECT_EQ(store_->cached_item_count(), 2u);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_hidden"), 2);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM item_sync"), 0);  // no sync account

  // The first of these calls finds nothing left and writes the flag. The second returns as soon as
  // it sees the flag, with the same result.
  EXPECT_EQ(step(3, 500), (NormBackfillProgress{0, 0, 0, true}));
  EXPECT_EQ(step(3, 500), (NormBackfillProgress{0, 0, 0, true}));
  pending = store_->norm_backfill_pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(*pending);
}

TEST_F(BackfillTest, PinPassesOnOnlyWhenLaterAndCapturesAreNeverMerged) {
  // Item 1 was used later (30 against 10) and also has the later pin (600 against 500), so the
  // merge has no pin to pass on.
  open_old({item("01J00000000000000000000001", "dup", 600), item("01J00000000000000000000002", "dup\n", 500)},
           {30, 10});
  testing::sign_in_sync(*conn_, "01J00000000000000000000DEV", 4);
  // A capture of this build has its hash written with norm_src 0.
  const auto captured = testing::capture_text(*store_, "dup ", 50);
  EXPECT_EQ(captured.status, IngestStatus::Inserted);

  // Takes three calls: two rows hashed, one group merged, the flag written.
  while (!step(2000, 500).done) {
  }
  // Both backfilled rows formed one group; the kept item was already pinned later, so it stays.
  EXPECT_EQ(count_rows(*conn_, "SELECT pinned_at FROM items WHERE id = '01J00000000000000000000001'"), 600);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = '01J00000000000000000000002'"), 0);
  // Its normalised text equals that of the merged group, yet it stays, because only rows with
  // norm_src = 1 are grouped.
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = ?1", *captured.item_id), 1);
  // With sync signed in, the removal leaves a row in item_sync, unlike in the test above; the 4 is
  // the number given to sign_in_sync.
  EXPECT_EQ(count_rows(*conn_,
                       "SELECT del_seq FROM item_sync WHERE item_id = '01J00000000000000000000002' AND user_removed = 1"),
            4);
}

TEST_F(BackfillTest, ThreadRunsToTheEndAndAnnounces) {
  open_old({item("01J00000000000000000000001", "x"), item("01J00000000000000000000002", "x\r\n")}, {1, 2});
  testing::EventLog log;
  log.attach(*store_);
  // Called directly on the test's thread, so it has run to its end before the checks below.
  norm_backfill_thread(store_);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 1);
  // One notice for the whole run, naming item 2, which was used last.
  ASSERT_EQ(log.items().size(), 1u);
  EXPECT_EQ(log.items()[0].top_id, std::optional<std::string>("01J00000000000000000000002"));
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM kv WHERE k = 'norm_backfill_done'"), 1);
}

}  // namespace
}  // namespace zorvane::store
