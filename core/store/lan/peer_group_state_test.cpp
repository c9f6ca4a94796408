/*
 * These tests write through the gated functions and then look at the raw tables, so a fault in the
 * readers cannot hide one in the writers. They cover replacing and ordering of stored values, a
 * paused gate that must leave both tables empty, and last-seen reads with damaged rows or a
 * failing query.
 */
#include "core/store/lan/peer_group_state.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "core/store/test_support.hpp"
#include "core/store/lan/internal/peer_group_state.hpp"
#include "base/log.hpp"

namespace zorvane::store {
namespace {

class PeerGroupStateTest : public testing::StoreTest {
 protected:
  // Returns the first column as text, so queries that yield a number turn it into text themselves.
  // None stands for a missing row, a NULL or a failed query; the failed query also fails the test.
  std::optional<std::string> row(const std::string& sql) {
    auto c = raw_conn();
    auto v = c->query_row(sql, [](const sql::Statement& st) { return st.get_opt_text(0); });
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : std::nullopt;
  }
  // The signature is one byte and the digest all zero, since storing a version does not verify
  // either.
  RosterVersionRow version(std::uint64_t n, std::string body) { return RosterVersionRow{n, std::move(body), {1}, {}}; }
  PeerSyncGate gate_;
};

TEST_F(PeerGroupStateTest, VersionRowsAndTheGroupRow) {
  // The state passed here is not empty on purpose: if the cleared flag were ignored, a group row
  // would show up in the count below.
  ASSERT_TRUE(store_roster_version(*store_, gate_, version(1, "a"), false, GroupState{5, {"x"}}));
  EXPECT_EQ(row("SELECT body FROM peer_roster WHERE version = 1"), "a");
  EXPECT_EQ(row("SELECT count(*) || '' FROM peer_group"), "0");  // the flag was clear
  ASSERT_TRUE(store_roster_version(*store_, gate_, version(1, "b"), true, GroupState{}));
  EXPECT_EQ(row("SELECT body FROM peer_roster WHERE version = 1"), "b");  // replaced
  // In SQL, joining NULL with text gives NULL, so coalesce is needed to make the empty handover
  // visible in the compared string.
  EXPECT_EQ(row("SELECT coalesce(handover, 'NULL') || ' ' || moved FROM peer_group"), "NULL []");
  // The ids are given as b, a and expected as a, b, which shows the order of the set and not that
  // of the call.
  ASSERT_TRUE(store_group_state(*store_, gate_, GroupState{3, {"b", "a"}}));
  EXPECT_EQ(row("SELECT handover || ' ' || moved FROM peer_group"), "3 [\"a\",\"b\"]");
  auto conn = StoreAccess::read(*store_);
  EXPECT_EQ(read_peer_group(*conn).value(), (GroupState{3, {"a", "b"}}));
}

TEST_F(PeerGroupStateTest, PausedWritesTouchNothing) {
  gate_.set_paused(true);
  // The group flag is set, so both tables would be written if the pause were not respected.
  auto r = store_roster_version(*store_, gate_, version(1, "a"), true, GroupState{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid argument: peer sync is paused");
  EXPECT_EQ(store_group_state(*store_, gate_, GroupState{}).error().message(), "invalid argument: peer sync is paused");
  // One sum covers both tables: counts cannot be negative, so 0 means that each is empty.
  EXPECT_EQ(row("SELECT CAST((SELECT count(*) FROM peer_roster) + (SELECT count(*) FROM peer_group) AS TEXT)"), "0");
}

// Each case refills peer_seen and reads it back. The case that replaces the table with a view has
// to stay last, because the DELETE at the top of the loop could not run on a view.
TEST_F(PeerGroupStateTest, LastSeenTimesAreEveryReadableRowOrTheQuerysError) {
  base::testing::TempDir logs{"peer-seen-log"};
  // The log must be open before the cases run, as the skipped row leaves its trace only there and
  // not in the returned map.
  auto log_path = base::open_log_file(logs.path());
  ASSERT_TRUE(log_path) << log_path.error();
  struct Case {
    const char* name;
    const char* setup;
    std::optional<std::map<std::string, std::int64_t>> want;  // none: an error
    // Null when the case does not look at the log.
    const char* logged;
  };
  const Case cases[] = {
      {"readable rows", "INSERT INTO peer_seen (device, at) VALUES ('a', 1), ('c', 3)",
       std::map<std::string, std::int64_t>{{"a", 1}, {"c", 3}}, nullptr},
      {"a row that cannot be read", "INSERT INTO peer_seen (device, at) VALUES ('a', 1), ('b', 'soon'), ('c', 3)",
       std::map<std::string, std::int64_t>{{"a", 1}, {"c", 3}}, "[WARN] peer: skipped an unreadable last-seen row: "},
      // The second row's step fails (integer overflow): no part of the table stands for all of it.
      {"a step that fails",
       "DROP TABLE peer_seen; CREATE VIEW peer_seen AS SELECT 'a' AS device, 1 AS at "
       "UNION ALL SELECT 'b', abs(-9223372036854775807 - 1)",
       std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = raw_conn();
    ASSERT_TRUE(raw->exec("DELETE FROM peer_seen;").has_value());
    ASSERT_TRUE(raw->exec(c.setup).has_value());
    auto seen = read_peer_seen(*raw);
    // An expected error is kept apart from an empty map: the failing view yields one good row
    // first, and returning that row alone would be wrong.
    if (c.want) {
      ASSERT_TRUE(seen.has_value()) << seen.error().message();
      EXPECT_EQ(*seen, *c.want);
    } else {
      EXPECT_FALSE(seen.has_value());
    }
    if (c.logged) {
      std::ifstream in(*log_path, std::ios::binary);
      const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace zorvane::store
