/*
 * Writes roster versions and the group row through the gated store functions, then reads the
 * tables back with plain SQL, so a wrong stored form shows even when the matching reader would
 * accept it. A paused gate must leave both tables empty.
 */
#include "core/store/peer_group_state.hpp"

#include <gtest/gtest.h>

#include "core/store/test_support.hpp"

namespace zorvane::store {
namespace {

class PeerGroupStateTest : public testing::StoreTest {
 protected:
  // Gives the first column of the query's row as text; a missing row and a NULL both come back as
  // none, while a failed query also fails the test.
  std::optional<std::string> row(const std::string& sql) {
    auto c = raw_conn();
    auto v = c->query_row(sql, [](const sql::Statement& st) { return st.get_opt_text(0); });
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : std::nullopt;
  }
  RosterVersionRow version(std::uint64_t n, std::string body) { return RosterVersionRow{n, std::move(body), {1}, {}}; }
  PeerSyncGate gate_;
};

TEST_F(PeerGroupStateTest, VersionRowsAndTheGroupRow) {
  ASSERT_TRUE(store_roster_version(*store_, gate_, version(1, "a"), false, GroupState{5, {"x"}}));
  EXPECT_EQ(row("SELECT body FROM peer_roster WHERE version = 1"), "a");
  EXPECT_EQ(row("SELECT count(*) || '' FROM peer_group"), "0");  // the flag was clear
  ASSERT_TRUE(store_roster_version(*store_, gate_, version(1, "b"), true, GroupState{}));
  EXPECT_EQ(row("SELECT body FROM peer_roster WHERE version = 1"), "b");  // replaced
  // An empty state is stored as NULL and an empty JSON array; coalesce is needed because NULL
  // joined to text gives NULL.
  EXPECT_EQ(row("SELECT coalesce(handover, 'NULL') || ' ' || moved FROM peer_group"), "NULL []");
  ASSERT_TRUE(store_group_state(*store_, gate_, GroupState{3, {"b", "a"}}));
  EXPECT_EQ(row("SELECT handover || ' ' || moved FROM peer_group"), "3 [\"a\",\"b\"]");
  auto conn = store_->read();
  EXPECT_EQ(read_peer_group(*conn).value(), (GroupState{3, {"a", "b"}}));
}

TEST_F(PeerGroupStateTest, PausedWritesTouchNothing) {
  gate_.set_paused(true);
  auto r = store_roster_version(*store_, gate_, version(1, "a"), true, GroupState{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid argument: peer sync is paused");
  EXPECT_EQ(store_group_state(*store_, gate_, GroupState{}).error().message(), "invalid argument: peer sync is paused");
  EXPECT_EQ(row("SELECT CAST((SELECT count(*) FROM peer_roster) + (SELECT count(*) FROM peer_group) AS TEXT)"), "0");
}

}  // namespace
}  // namespace zorvane::store
