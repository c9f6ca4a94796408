/*
 * Tests the peer tables on a real, freshly migrated database holding one item, ITEM, with the
 * aliases A1 and A2. The tests call the table functions directly, then read the outcome back,
 * partly with raw SQL, to check reruns, pin order, id lookup and what outlives a deleted item.
 */
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include "core/store/internal/schema.hpp"
#include "core/store/test_support.hpp"

namespace zorvane::store {
namespace {

class PeerTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Connection::open(dir_.db_path(), sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c.has_value());
    conn_ = std::move(*c);
    // SQLite by default leaves foreign keys unenforced on a new connection, so this precedes the
    // first rows.
    ASSERT_TRUE(conn_->exec("PRAGMA foreign_keys = ON;").has_value());
    ASSERT_TRUE(migrate_schema(*conn_).has_value());
    testing::insert_fixture_item(*conn_, {.id = "ITEM", .text = "a"});
    ASSERT_TRUE(conn_->exec("INSERT INTO item_alias VALUES ('A1', 'ITEM'), ('A2', 'ITEM');").has_value());
  }
  // Gives -1 for a failed query, which also fails the test, and for a missing row, which does not.
  std::int64_t scalar(std::string_view sql) {
    auto v = conn_->query_row(sql, [](const sql::Statement& st) { return st.get_i64(0); });
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : -1;
  }
  testing::TempDir dir_;
  // Declared after dir_, so the connection is destroyed before the directory holding its file.
  std::unique_ptr<sql::Connection> conn_;
};

TEST_F(PeerTablesTest, SecondRunKeepsTheFirstEpoch) {
  // The migration in SetUp already made the row, so the call below is the second run.
  const auto epoch = scalar("SELECT epoch FROM peer_self WHERE id = 1");
  ASSERT_TRUE(create_peer_tables(*conn_).has_value());
  EXPECT_EQ(scalar("SELECT epoch FROM peer_self WHERE id = 1"), epoch);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_self"), 1);
}

TEST_F(PeerTablesTest, PinStateIsLastWriterWinsByStampThenOpId) {
  ASSERT_TRUE(upsert_peer_pin(*conn_, "ITEM", true, 10, "op-m").has_value());
  ASSERT_TRUE(upsert_peer_pin(*conn_, "ITEM", false, 10, "op-a").has_value());  // lower op id: ignored
  EXPECT_EQ(scalar("SELECT pinned FROM peer_pin"), 1);
  // At the same stamp op-z sorts after op-m and wins; below, stamp 9 loses even with op-zz, as the
  // stamp is compared first.
  ASSERT_TRUE(upsert_peer_pin(*conn_, "ITEM", false, 10, "op-z").has_value());
  EXPECT_EQ(scalar("SELECT pinned FROM peer_pin"), 0);
  ASSERT_TRUE(upsert_peer_pin(*conn_, "ITEM", true, 9, "op-zz").has_value());  // older
  EXPECT_EQ(scalar("SELECT pinned FROM peer_pin"), 0);
  // A1 is an alias of ITEM, so its stamp 30 beats the 10 stored for ITEM in the lookup below.
  ASSERT_TRUE(upsert_peer_pin(*conn_, "A1", true, 30, "op-b").has_value());
  EXPECT_EQ(latest_peer_pin_ts(*conn_, "ITEM").value(), 30);
  EXPECT_EQ(latest_peer_pin_ts(*conn_, "NONE").value(), std::nullopt);
}

TEST_F(PeerTablesTest, IdsResolveToTheItemFirst) {
  // OTHER becomes both an alias of ITEM and an item of its own; the item must win.
  ASSERT_TRUE(conn_->exec("INSERT INTO item_alias VALUES ('OTHER', 'ITEM');").has_value());
  testing::insert_fixture_item(*conn_, {.id = "OTHER", .text = "b"});
  EXPECT_EQ(resolve_local_id(*conn_, "OTHER").value(), "OTHER");
  EXPECT_EQ(resolve_local_id(*conn_, "A2").value(), "ITEM");
  EXPECT_EQ(resolve_local_id(*conn_, "NONE").value(), std::nullopt);
  EXPECT_EQ(item_id_with_aliases(*conn_, "ITEM").value().front(), "ITEM");
}

TEST_F(PeerTablesTest, HidingAndTombstonesOutliveTheItem) {
  // Hiding covers the id and its two aliases, 3 rows; repeating it adds none.
  ASSERT_TRUE(hide_item_from_group(*conn_, "ITEM").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_hidden"), 3);
  ASSERT_TRUE(hide_item_from_group(*conn_, "ITEM").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_hidden"), 3);
  // The repeated ITEM collapses, which leaves 2 rows.
  ASSERT_TRUE(add_peer_tomb(*conn_, {"ITEM", "A1", "ITEM"}).has_value());
  EXPECT_TRUE(is_peer_tombed(*conn_, "A1").value());
  EXPECT_TRUE(is_peer_hidden(*conn_, "A2").value());
  ASSERT_TRUE(upsert_peer_pin(*conn_, "ITEM", true, 1, "op").has_value());
  ASSERT_TRUE(conn_->exec("INSERT INTO peer_media VALUES ('ITEM', 0, '{}'); DELETE FROM items;").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_media"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_tomb") + scalar("SELECT COUNT(*) FROM peer_hidden") +
                scalar("SELECT COUNT(*) FROM peer_pin"),
            2 + 3 + 1);
}

}  // namespace
}  // namespace zorvane::store
