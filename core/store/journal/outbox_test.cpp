/*
 * Tests which local changes end up as rows in the outbox table, in what order and with what JSON
 * body, and which marks they leave in item_sync. The first fixture calls the journal functions
 * directly inside a transaction; a derived one drives the same rules through the store's capture,
 * pin and removal. A last pair of tests covers pruning and marking item_sync. Sync state is set up
 * first, by testing::sign_in or by the last_device_id key alone, because it decides whether an
 * operation is queued. Results are then read back with plain SQL, so the tests depend on table and
 * column names as well as on the functions.
 */
#include "core/store/journal/outbox.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include "base/expected_macros.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/journal/internal/sync_marks.hpp"
#include "core/store/history/delete.hpp"

namespace zorvane::store {
namespace {

using testing::in_tx;
using testing::int_value;
using testing::item_id;
using testing::text_value;

// Holds one row as rows() reads it. Its fields follow the SELECT's column order and must change
// together with it. tries starts at -1, so a 0 seen by a test was read from the table.
struct OutboxRow {
  std::int64_t type = 0;
  std::string item_id;
  std::int64_t ts = 0;
  std::string body;
  std::int64_t tries = -1;
  std::optional<std::string> payload;
};

class OutboxTest : public testing::StoreTest {
 protected:
  // With queued_add left false the item counts as one whose add was not queued yet, and created_at
  // then decides whether a pin must queue the add first.
  void add_item(int n, std::int64_t created_at = 1000, bool queued_add = false) {
    auto w = StoreAccess::writer(*store_);
    testing::insert_fixture_item(*w, {item_id(n), "text " + std::to_string(n), created_at});
    if (queued_add) {
      ASSERT_TRUE(w->execute("UPDATE items SET queued_add = 1 WHERE id = ?1", item_id(n)).has_value());
    }
  }
  // This key is what lets a device without a sync_state row still queue pins and deletes; see the
  // table in GateByState.
  void set_last_device(std::string_view d) {
    auto w = StoreAccess::writer(*store_);
    ASSERT_TRUE(kv_set(*w, "last_device_id", d).has_value());
  }
  void alias(int alias_n, int item_n) {
    auto w = StoreAccess::writer(*store_);
    ASSERT_TRUE(w->execute("INSERT INTO item_alias (alias_id, item_id) VALUES (?1, ?2)", item_id(alias_n),
                           item_id(item_n))
                    .has_value());
  }
  // Sorted by rowid, so the tests can check the order in which operations were queued by index.
  std::vector<OutboxRow> rows() {
    auto w = StoreAccess::writer(*store_);
    auto r = w->query_rows("SELECT type, item_id, ts, body, tries, payload FROM outbox ORDER BY rowid",
                           [](const sql::Statement& st) {
                             return st.row_as<OutboxRow, std::int64_t, std::string, std::int64_t,
                                              sql::TextOrBlobString, std::int64_t,
                                              std::optional<sql::TextOrBlobString>>();
                           });
    // An ASSERT cannot be used here, because it returns void from the enclosing function. A failed
    // query is reported and then yields an empty list, so the size checks in the callers fail too.
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<OutboxRow>{};
  }
  void pin(int n, bool pinned, std::int64_t at) {
    in_tx(*store_, [&](sql::Connection& c) { return record_item_op(c, item_id(n), pinned, at); });
  }
};

TEST_F(OutboxTest, PinWhileSignedOutUsesTheLastDeviceId) {
  set_last_device("DEVICE-D");
  // Item 1 has its add marked as queued, so the pin alone should produce a row.
  add_item(1, 1000, /*queued_add=*/true);
  add_item(2);
  pin(1, true, 5000);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, 2);
  EXPECT_EQ(r[0].tries, 0);
  EXPECT_EQ(r[0].payload, std::nullopt);
  auto op = parse_op_wire(r[0].body);
  ASSERT_TRUE(op.has_value());
  // The op_id is generated, so it is taken from the parsed body and put back into the expected
  // text. Comparing the whole string also pins down the key order and the lack of spaces, which
  // comparing parsed fields would miss.
  EXPECT_EQ(r[0].body, "{\"op_id\":\"" + op->op_id + "\",\"device_id\":\"DEVICE-D\",\"ts\":5000,\"type\":\"pin\","
                       "\"item_id\":\"" + item_id(1) + "\"}");
  // A captured text is not queued for sending while signed out.
  auto text = [&] {
    auto w = StoreAccess::writer(*store_);
    return load_text_item_for_sync(*w, item_id(2));
  }();
  // The outer check is for a failed load, the inner one for an item that was not found.
  ASSERT_TRUE(text && *text);
  auto queued = StoreAccess::write(*store_, [&](sql::Transaction& tx) {
    return queue_captured_text_add(*store_, tx.conn(), item_id(2), 6000, **text, false);
  });
  ASSERT_TRUE(queued.has_value());
  // A closed gate is a successful call that returns false, not an error.
  EXPECT_FALSE(*queued);
  EXPECT_EQ(rows().size(), 1u);
}

// Which operations the gate lets through, by sync state.
TEST_F(OutboxTest, GateByState) {
  struct Case {
    const char* name;
    // No value means no sync_state row at all, which is how signed out is represented. That
    // differs from a row with enabled = false.
    std::optional<std::pair<bool, bool>> row;  // (enabled, paused)
    std::optional<std::string> last_device;
    // One expectation for adds and one shared by pin, unpin and delete. They differ only when
    // signed out with a last device: the add is refused while the other three pass.
    bool add, pin;
  };
  const std::vector<Case> cases = {
      {"active", std::pair{true, false}, std::nullopt, true, true},
      {"paused", std::pair{true, true}, "D", false, false},
      {"disabled", std::pair{false, false}, "D", false, false},
      {"signed out with last device", std::nullopt, "D", false, true},
      {"never signed in", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& tc : cases) {
    testing::TempDir dir;
    // A new store per case keeps the sync state and last device of one case from leaking into the
    // next.
    store_ = testing::open_test_store(dir.path());
    if (tc.row) testing::sign_in(*store_, "ACTIVE", tc.row->first, tc.row->second);
    if (tc.last_device) set_last_device(*tc.last_device);
    for (const OpType t : {OpType::Add, OpType::Pin, OpType::Unpin, OpType::Delete}) {
      auto r = StoreAccess::write(*store_, [&](sql::Transaction& tx) { return enqueue_outbox_op(tx.conn(), t, "ITEM", 1); });
      ASSERT_TRUE(r.has_value());
      // The case name and operation code are printed on failure, since the loop would otherwise
      // hide which combination broke.
      EXPECT_EQ(*r, t == OpType::Add ? tc.add : tc.pin) << tc.name << " " << static_cast<int>(t);
    }
    // Drops the store before dir goes out of scope at the end of the iteration, so the directory
    // outlives the store opened in it.
    store_.reset();
  }
}

TEST_F(OutboxTest, PinOfAnItemFromBeforeTheSignInQueuesItsAddFirst) {
  // Created at 500, before the sign-in at 1000, and without queued_add: nothing has announced this
  // item to the account yet, so a pin alone would refer to an unknown id.
  add_item(1, /*created_at=*/500);
  testing::sign_in(*store_, "DEV", true, false, 0, /*logged_in_at=*/1000);
  pin(1, true, 7000);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 1);
  // The add row carries the time of the pin, 7000, while the payload keeps the item's own
  // created_at of 500.
  EXPECT_EQ(r[0].ts, 7000);
  ASSERT_TRUE(r[0].payload.has_value());
  EXPECT_EQ(*r[0].payload, "{\"text\":\"text 1\",\"source_app\":null,\"source_title\":null,\"created_at\":500,"
                           "\"preview\":\"text 1\"}");
  EXPECT_EQ(r[1].type, 2);
  EXPECT_EQ(r[1].ts, 7000);
  EXPECT_EQ(r[1].item_id, item_id(1));
  // The flag is set along with the add, so a later pin does not queue the add a second time.
  EXPECT_EQ(int_value(*store_, "SELECT queued_add FROM items"), 1);
}

TEST_F(OutboxTest, PinTargetsAliasesFirst) {
  testing::sign_in(*store_, "DEV");
  add_item(1, 1000, true);
  alias(8, 1);
  alias(9, 1);
  pin(1, true, 10);
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  // Rows 0 and 1 belong to the aliases 8 and 9, in either order; the item's own id must come last.
  EXPECT_EQ(r[2].item_id, item_id(1));
  EXPECT_NE(r[0].item_id, item_id(1));
  EXPECT_NE(r[1].item_id, item_id(1));

  // Deleted on the server: the aliases only.
  testing::exec(*store_, "DELETE FROM outbox");
  // A del_seq of 0 already counts as deleted; only NULL or a missing row means not deleted.
  testing::exec(*store_, ("INSERT INTO item_sync (item_id, del_seq) VALUES ('" + item_id(1) + "', 0)").c_str());
  pin(1, false, 11);
  r = rows();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& row : r) {
    EXPECT_EQ(row.type, 3);
    EXPECT_NE(row.item_id, item_id(1));
  }
}

// The counterpart of the pin test above: an unpin does not pull the add in with it, so the item
// stays unannounced.
TEST_F(OutboxTest, UnpinOfAnUncoveredItemWithoutAliasesQueuesNothing) {
  add_item(1, 500);
  testing::sign_in(*store_, "DEV", true, false, 0, 1000);
  pin(1, false, 10);
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxTest, RemovingAnItemWhoseAddIsHeld) {
  testing::sign_in(*store_, "DEV");
  add_item(1, 1000, true);
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    auto queued = enqueue_outbox_op(c, OpType::Add, item_id(1), 1, std::string("{}"));
    EXPECT_TRUE(queued && *queued);
    // Runs before the pin is queued, so the add is the only row that gets held.
    ZV_TRY(c.execute("UPDATE outbox SET held_until = 99"));
    auto pinned = enqueue_outbox_op(c, OpType::Pin, item_id(1), 2);
    EXPECT_TRUE(pinned && *pinned);
    // False says that no delete was queued. The held add and the pin that depends on it are
    // dropped instead, and item_sync gets no mark.
    auto removed = record_item_removal(c, item_id(1), 3, false);
    EXPECT_TRUE(removed && !*removed);
    return {};
  });
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM item_sync"), 0);
}

TEST_F(OutboxTest, RemovingAnItemWithPendingPins) {
  testing::sign_in(*store_, "DEV");
  add_item(1, 1000, true);
  pin(1, true, 1);
  pin(1, false, 2);
  // An existing pin mark for the same item, to check that the removal updates this row and leaves
  // pin_seq at 4.
  testing::exec(*store_, ("INSERT INTO item_sync (item_id, pin_seq, pin_val) VALUES ('" + item_id(1) + "', 4, 1)").c_str());
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    auto removed = record_item_removal(c, item_id(1), 3, /*media=*/true);
    EXPECT_TRUE(removed && *removed);
    return {};
  });
  auto r = rows();
  // The pending pin and unpin are gone, as they would be pointless after the delete; the type 4
  // row is the one left.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, 4);
  EXPECT_EQ(int_value(*store_, "SELECT media_delete FROM outbox"), 1);
  EXPECT_EQ(int_value(*store_, "SELECT user_removed FROM item_sync"), 1);
  // Zero is the mark of a deletion made here that has no server sequence yet.
  EXPECT_EQ(int_value(*store_, "SELECT del_seq FROM item_sync"), 0);
  EXPECT_EQ(int_value(*store_, "SELECT pin_seq FROM item_sync"), 4);
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    // A local deletion waiting in the outbox counts as deleted remotely: no second delete.
    EXPECT_TRUE(is_item_deleted_remotely(c, item_id(1)).value());
    EXPECT_FALSE(record_item_removal(c, item_id(1), 4, false).value());
    return {};
  });
}

TEST_F(OutboxTest, RewriteDeviceId) {
  set_last_device("OLD");
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(enqueue_outbox_op(c, OpType::Delete, item_id(i), i).value());
    // An integer body and, below, a two-byte blob: neither can be parsed as an operation, so the
    // rewrite must pass over both without failing.
    ZV_TRY(c.execute("INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('Y', 4, 'I', 0, 17)"));
    return c.execute("INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('X', 4, 'I', 0, x'00ff')");
  });
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    // Rows that already carry the requested id are not counted, hence 0 for OLD and then 2 for
    // NEW.
    EXPECT_EQ(rewrite_outbox_device(c, "OLD").value(), 0u);
    EXPECT_EQ(rewrite_outbox_device(c, "NEW").value(), 2u);
    return {};
  });
  EXPECT_EQ(int_value(*store_, "SELECT body FROM outbox WHERE op_id = 'Y'"), 17);  // unreadable bodies stay
  // rows() reads the body as text or blob, so the row with the integer body is taken out first.
  testing::exec(*store_, "DELETE FROM outbox WHERE op_id = 'Y'");
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(parse_op_wire(r[0].body)->device_id, "NEW");
  EXPECT_EQ(parse_op_wire(r[1].body)->device_id, "NEW");
  // The length is given explicitly because the first byte is zero and would end a plain C string.
  EXPECT_EQ(r[2].body, std::string("\x00\xff", 2));
}

TEST_F(OutboxTest, CapturedAddWithoutAccountKeyMarksHashDirty) {
  testing::sign_in(*store_, "DEV");
  add_item(1);
  auto queued = StoreAccess::write(*store_, [&](sql::Transaction& tx) {
    return queue_captured_text_add(*store_, tx.conn(), item_id(1), 5, TextItemForSync{"text 1", {}, {}, 1000, "t"},
                                   false);
  });
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(*queued);
  EXPECT_EQ(text_value(*store_, "SELECT v FROM kv WHERE k = 'hash_dirty'"), "\x01");
  // The flag is a one-byte blob, not the text or number 1; the typeof check guards that stored
  // form.
  EXPECT_EQ(int_value(*store_, "SELECT typeof(v) = 'blob' FROM kv WHERE k = 'hash_dirty'"), 1);
}

TEST_F(OutboxTest, CoveredAdds) {
  testing::sign_in(*store_, "DEV", true, false, 0, 1000);
  add_item(1, 500);            // from before the sign-in
  add_item(2, 2000);           // after: will be sent
  add_item(3, 2000, true);     // queued already
  add_item(4, 2000);
  testing::exec(*store_, ("UPDATE items SET origin = 1 WHERE id = '" + item_id(4) + "'").c_str());
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    // Created at 500, before the sign-in at 1000, and never queued.
    EXPECT_FALSE(item_add_is_covered(c, item_id(1)).value());
    EXPECT_TRUE(item_add_is_covered(c, item_id(2)).value());
    EXPECT_TRUE(item_add_is_covered(c, item_id(3)).value());
    EXPECT_TRUE(item_add_is_covered(c, item_id(4)).value());
    // Item 5 was never inserted; an unknown id gives false, not an error.
    EXPECT_FALSE(item_add_is_covered(c, item_id(5)).value());
    // With this flag a created_at after the sign-in no longer counts: item 2 flips to uncovered
    // although its time is still 2000 against 1000.
    ZV_TRY(kv_set_flag(c, "account_switched"));
    EXPECT_FALSE(item_add_is_covered(c, item_id(2)).value());
    return {};
  });
}

// The same rules through the store's own capture, pin and removal, on a database file.
class OutboxThroughTheStoreTest : public OutboxTest {
 protected:
  std::string capture(const std::string& text, std::int64_t at) { return testing::capture_text(*store_, text, at); }
  void set_pinned(const std::string& id, bool pinned, std::int64_t at) {
    auto r = store_->set_pinned(id, pinned, at);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void remove(const std::string& id) {
    auto r = store_->remove_item(id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Counts rows of peer_op, not of the outbox. The two number their kinds differently: a pin is 3
  // here and 2 in the outbox, a delete is 2 here and 4 there.
  std::optional<std::int64_t> lan_ops(const std::string& id, int kind) {
    return int_value(*store_, "SELECT COUNT(*) FROM peer_op WHERE item_id = '" + id + "' AND kind = " +
                                  std::to_string(kind));
  }
};

TEST_F(OutboxThroughTheStoreTest, SignedOutPinsAndRemovals) {
  // Captured while signed in; its add was sent; then the device signed out.
  testing::sign_in(*store_, "DEV");
  const std::string id = capture("sent before the sign-out", 1000);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(rows().size(), 1u);
  // Emptying the outbox stands for the add having been sent, and removing the sync_state row is
  // what signs the device out.
  testing::exec(*store_, "DELETE FROM outbox; DELETE FROM sync_state;");
  set_last_device("D");
  capture("signed out text", 2000);
  EXPECT_TRUE(rows().empty());  // no add while signed out
  set_pinned(id, true, 5000);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, 2);
  EXPECT_EQ(r[0].tries, 0);
  EXPECT_EQ(r[0].payload, std::nullopt);
  const auto op = parse_op_wire(r[0].body);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(r[0].body, "{\"op_id\":\"" + op->op_id + "\",\"device_id\":\"D\",\"ts\":5000,\"type\":\"pin\","
                       "\"item_id\":\"" + id + "\"}");
  EXPECT_EQ(lan_ops(id, 1), 1);  // the capture's Add
  EXPECT_EQ(lan_ops(id, 3), 1);  // the pin

  // Removed with its pin pending: one delete row, the pin dropped, the id marked removed here.
  remove(id);
  r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, 4);
  EXPECT_EQ(parse_op_wire(r[0].body)->device_id, "D");
  EXPECT_EQ(int_value(*store_, "SELECT user_removed FROM item_sync WHERE item_id = '" + id + "'"), 1);
  EXPECT_EQ(int_value(*store_, "SELECT del_seq FROM item_sync WHERE item_id = '" + id + "'"), 0);
  EXPECT_EQ(lan_ops(id, 2), 1);
}

TEST_F(OutboxThroughTheStoreTest, PausedSyncWritesNothing) {
  testing::sign_in(*store_, "DEV", /*enabled=*/true, /*paused=*/true);
  // A last device id is present, yet it must not open the gate: the paused sync_state row takes
  // precedence over it.
  set_last_device("D");
  const std::string id = capture("paused text", 1000);
  set_pinned(id, true, 2000);
  set_pinned(id, false, 3000);
  remove(id);
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxThroughTheStoreTest, RemovingAnItemWhoseAddIsHeldLeavesNoRow) {
  testing::sign_in(*store_, "DEV");
  const std::string id = capture("held text", 1000);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].type, 1);
  testing::exec(*store_, "UPDATE outbox SET held_until = 99");
  set_pinned(id, true, 2000);
  // The add and the pin. Only the add is held, since the UPDATE ran before the pin was queued.
  ASSERT_EQ(rows().size(), 2u);
  remove(id);
  EXPECT_TRUE(rows().empty());
}

class SyncMarksTest : public testing::StoreTest {};

TEST_F(SyncMarksTest, PruneKeepsTheFiftyThousandBound) {
  // The bound is 120000 - 50000 = 70000. Marks with a del_seq below it may go, so 'old' at 69999
  // is removed and 'edge' at 70000 stays.
  testing::sign_in(*store_, "DEV", true, false, 120'000);
  {
    auto w = StoreAccess::writer(*store_);
    testing::insert_fixture_item(*w, {item_id(9), "kept", 1});
  }
  testing::exec(*store_,
                "INSERT INTO item_sync (item_id, del_seq, user_removed) VALUES "
                "('old', 69999, 0), ('edge', 70000, 0), ('mine', 10, 1), ('waiting', 0, 0), ('pinmark', NULL, 0);");
  // Item 9 still exists in items, so its mark survives although 5 is far below the bound.
  testing::exec(*store_, ("INSERT INTO item_sync (item_id, del_seq) VALUES ('" + item_id(9) + "', 5)").c_str());
  in_tx(*store_, [&](sql::Connection& c) { return prune_item_sync(c); });
  // 'mine' stays because it was removed by the user, and 'waiting' because 0 is a deletion not yet
  // sent. 'pinmark' goes: it has no deletion and no item.
  EXPECT_EQ(text_value(*store_, "SELECT group_concat(item_id) FROM (SELECT item_id FROM item_sync ORDER BY item_id)"),
            item_id(9) + ",edge,mine,waiting");

  // Signed out: the second statement's bound is negative and removes nothing.
  testing::exec(*store_, "DELETE FROM sync_state; INSERT INTO item_sync (item_id, del_seq) VALUES ('gone', 1);");
  in_tx(*store_, [&](sql::Connection& c) { return prune_item_sync(c); });
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM item_sync WHERE item_id = 'gone'"), 1);
}

TEST_F(SyncMarksTest, UserRemovedMarks) {
  // Never signed in: nothing.
  in_tx(*store_, [&](sql::Connection& c) { return mark_item_user_removed(c, "A"); });
  EXPECT_EQ(int_value(*store_, "SELECT COUNT(*) FROM item_sync"), 0);
  testing::sign_in(*store_, "DEV", true, false, 300);
  testing::exec(*store_, "INSERT INTO item_sync (item_id, pin_seq, pin_val, del_seq) VALUES ('A', 7, 1, 500)");
  in_tx(*store_, [&](sql::Connection& c) -> StoreResult<void> {
    ZV_TRY(mark_item_user_removed(c, "A"));
    return mark_item_user_removed(c, "B");
  });
  // An existing del_seq is kept, 500 and not the current 300; only a missing one is filled in, as
  // for B below.
  EXPECT_EQ(int_value(*store_, "SELECT del_seq FROM item_sync WHERE item_id = 'A'"), 500);
  EXPECT_EQ(int_value(*store_, "SELECT pin_seq FROM item_sync WHERE item_id = 'A'"), 7);
  EXPECT_EQ(int_value(*store_, "SELECT user_removed FROM item_sync WHERE item_id = 'A'"), 1);
  EXPECT_EQ(int_value(*store_, "SELECT del_seq FROM item_sync WHERE item_id = 'B'"), 300);
}

}  // namespace
}  // namespace zorvane::store
