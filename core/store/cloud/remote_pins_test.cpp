#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include "base/expected_macros.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/cloud/internal/remote_pins.hpp"

namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;

namespace {

class RemotePinsTest : public zst::StoreTest {
 protected:
  std::optional<std::int64_t> pinned_at(const std::string& id) {
    return zst::int_value(*store_, "SELECT pinned_at FROM items WHERE id = '" + id + "'");
  }
  bool merge(const std::string& id, bool pin, std::int64_t ts, std::int64_t seq, bool own) {
    bool changed = false;
    zst::in_tx(*store_, [&](zs::sql::Connection& conn) -> zs::StoreResult<void> {
      ZV_ASSIGN_OR_RETURN(changed, zs::merge_remote_pin(conn, id, pin, ts, seq, own));
      return {};
    });
    return changed;
  }
  std::optional<std::string> resolve(const std::string& id) {
    std::optional<std::string> out;
    zst::in_tx(*store_, [&](zs::sql::Connection& conn) -> zs::StoreResult<void> {
      ZV_ASSIGN_OR_RETURN(out, zs::resolve_item_alias(conn, id));
      return {};
    });
    return out;
  }
};

}  // namespace

// One item through the branches of the merge, in order: each step starts from the state the
// previous one left.
TEST_F(RemotePinsTest, MergeFollowsTheServerSequence) {
  const std::string id = zst::capture_text(*store_, "to pin", 1'700'000'000'000);
  ASSERT_FALSE(id.empty());
  zst::exec(*store_, "DELETE FROM outbox");
  struct Step {
    const char* name;
    bool pin;
    std::int64_t ts, seq;
    bool own;
    bool want_changed;
    std::optional<std::int64_t> want_pinned;
  };
  const std::vector<Step> steps = {
      {"first pin", true, 100, 5, false, true, 100},
      {"older unpin of another device", false, 200, 4, false, false, 100},
      {"newer unpin clears the pin", false, 300, 6, false, true, std::nullopt},
      {"own older pin restores the newest state", true, 400, 3, true, false, std::nullopt},
      {"newer pin", true, 500, 8, false, true, 500},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(merge(id, s.pin, s.ts, s.seq, s.own), s.want_changed) << s.name;
    EXPECT_EQ(pinned_at(id), s.want_pinned) << s.name;
  }
  // The own echo puts back the newest applied state after a local change.
  zst::exec(*store_, "UPDATE items SET pinned_at = NULL");
  EXPECT_TRUE(merge(id, false, 600, 7, true));
  EXPECT_EQ(pinned_at(id), 500);
  // A queued local pin or unpin wins locally; the server's sequence is still recorded.
  zst::exec(*store_, ("INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('q', 3, '" + id + "', 1, x'7b7d')").c_str());
  EXPECT_FALSE(merge(id, false, 700, 9, false));
  EXPECT_EQ(pinned_at(id), 500);
  EXPECT_EQ(zst::int_value(*store_, "SELECT pin_seq FROM item_sync WHERE item_id = '" + id + "'"), 9);
}

TEST_F(RemotePinsTest, AliasesAndUnknownMedia) {
  const std::string text = zst::capture_text(*store_, "text", 1'700'000'000'000);
  ASSERT_FALSE(text.empty());
  zst::exec(*store_, "INSERT INTO item_alias (alias_id, item_id) VALUES ('REMOTE', '" + text + "')");
  auto conn = raw_conn();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, "
                            "hash, device_id, preview) VALUES ('IMG', 1, 1, 2, 2, 1, 0, 0, x'01', 'dev', 'img')")
                  .has_value());
  EXPECT_EQ(resolve(text), text);
  EXPECT_EQ(resolve("REMOTE"), text);
  EXPECT_EQ(resolve("IMG"), std::nullopt);  // a local image the account does not know
  ASSERT_TRUE(conn->execute("UPDATE items SET origin = 1 WHERE id = 'IMG'").has_value());
  EXPECT_EQ(resolve("IMG"), "IMG");
  EXPECT_EQ(resolve("NOTHING"), std::nullopt);
}
