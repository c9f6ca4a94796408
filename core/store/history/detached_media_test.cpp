// Detached media records: written at sign-out for remote-only media items, listed and restored at
// the next sign-in, dropped by a clear.
#include "core/store/history/detached_media.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include "core/store/history/history_testing.hpp"
#include "core/store/history/internal/detached_media.hpp"
#include "core/store/internal/sync_state.hpp"

namespace zorvane::store {
namespace {

using testing::count_rows;

// Fixture rows go in through conn_, and the functions under test run on the store's writer
// connection. Once a test holds the writer, its further writes go through that connection too,
// including those of the insert callback.
class DetachedMediaTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    conn_ = raw_conn();
  }
  // A media item of `kind` received from another device, optionally with its bytes stored here.
  void media_item(const std::string& id, std::int64_t kind, std::optional<std::string> blob_path = std::nullopt,
                  std::optional<std::int64_t> pinned = std::nullopt) {
    // The fixture insert makes an ordinary item. The update below then turns it into media and
    // sets last_used_at to 70, the value the detach test expects to find in the record.
    testing::FixtureItem f;
    f.id = id;
    f.text = "media " + id;
    f.pinned_at = pinned;
    f.origin = 1;
    testing::insert_fixture_item(*conn_, f);
    // A blob_path of nullopt is bound as NULL, which is what makes the item remote-only. An ASSERT
    // in a helper leaves only the helper, so the calling test runs on after a failure here.
    ASSERT_TRUE(conn_->execute("UPDATE items SET kind = ?2, blob_path = ?3, last_used_at = 70 WHERE id = ?1", id, kind,
                               blob_path)
                    .has_value());
  }
  void remote(const std::string& remote_id, const std::string& item_id, std::string_view kind) {
    // The ids are spliced in without JSON escaping, so they must not contain quotes or
    // backslashes.
    const std::string wire = R"({"id":")" + remote_id + R"(","kind":")" + std::string(kind) + R"("})";
    ASSERT_TRUE(conn_->execute("INSERT INTO media_remote (remote_id, item_id, wire) VALUES (?1, ?2, ?3)", remote_id,
                               item_id, sql::Blob(std::string_view(wire)))
                    .has_value());
  }
  // Stores the value's bytes unchecked under the full key, so the caller supplies the prefix and
  // the account as well as the item id.
  void put_record(const std::string& key, std::string_view value) {
    ASSERT_TRUE(kv_set(*conn_, key, sql::Blob(value)).has_value());
  }
  // Keeps the order of the wires, so comparing the result also checks their order. A wire without
  // a text id shows up as an empty string.
  static std::vector<std::string> ids_of(const std::vector<json::Value>& wires) {
    std::vector<std::string> out;
    for (const auto& w : wires) out.push_back(wire_item_id(w));
    return out;
  }

  // As a member of the derived fixture it is destroyed before the base fixture's own members.
  std::unique_ptr<sql::Connection> conn_;
};

constexpr const char* kImage = "01J0000000000000000000IMG1";
constexpr const char* kFiles = "01J0000000000000000000FIL1";
constexpr const char* kLocal = "01J0000000000000000000LOC1";

// Covers which items get a record, the order of the wires inside it and the overwrite by a second
// detach.
TEST_F(DetachedMediaTest, DetachWritesOneRecordPerRemoteOnlyItemOwnWireFirst) {
  media_item(kImage, 2, std::nullopt, 40);
  remote("01J0000000000000000000AAA0", kImage, "image");  // sorts before the item's own id
  remote(kImage, kImage, "image");
  media_item(kFiles, 3);
  remote(kFiles, kFiles, "file");
  media_item(kLocal, 2, "blobs/01J0000000000000000000LOC1.png");  // its bytes are here
  remote(kLocal, kLocal, "image");
  testing::captured_id(*store_, "a text", 10);

  auto w = StoreAccess::writer(*store_);
  auto written = detach_media_rows(w.conn(), "ACC");
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // Four items exist but two records are due: LOC1 has a blob_path, and the captured text was
  // given no media_remote row.
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(count_rows(w.conn(), "SELECT COUNT(*) FROM kv WHERE k GLOB 'detached_media/*'"), 2);

  auto bytes = kv_get(w.conn(), std::string("detached_media/ACC/") + kImage);
  ASSERT_TRUE(bytes && *bytes);
  auto snapshot = parse_item_snapshot(**bytes);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_EQ(snapshot->pinned_at, std::optional<std::int64_t>(40));
  EXPECT_EQ(snapshot->last_used_at, 70);
  // Ordering by remote_id alone would put the AAA0 wire first. The record must start with the wire
  // whose id is the item's own.
  EXPECT_EQ(ids_of(snapshot->items), (std::vector<std::string>{kImage, "01J0000000000000000000AAA0"}));

  // A later sign-out replaces the record.
  ASSERT_TRUE(w->execute("DELETE FROM media_remote WHERE remote_id = '01J0000000000000000000AAA0'").has_value());
  // The second run writes the same two keys. IMG1 now has one wire and FIL1 has one, so the
  // listing gives 2; a leftover first record would make it 3.
  ASSERT_TRUE(detach_media_rows(w.conn(), "ACC").has_value());
  auto listed = list_detached_media(w.conn(), "ACC");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
}

// The account ids contain GLOB wildcards on purpose. Used as a pattern, "a*" would also match the
// keys of "ab" and "a?", and one account would be offered another's media.
TEST_F(DetachedMediaTest, ListingComparesTheAccountPrefixLiterally) {
  put_record("detached_media/a*/X1", R"({"pinned_at":null,"last_used_at":1,"items":[{"id":"X1","kind":"image"}]})");
  put_record("detached_media/ab/X2", R"({"pinned_at":null,"last_used_at":1,"items":[{"id":"X2","kind":"image"}]})");
  put_record("detached_media/a?/X3", R"({"pinned_at":null,"last_used_at":1,"items":[{"id":"X3","kind":"image"}]})");
  auto w = StoreAccess::writer(*store_);
  // Account "a" begins all three stored ids yet must list nothing, because the slash after the
  // account id is part of the prefix.
  for (const auto& [account, expect] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"a*", {"X1"}}, {"a?", {"X3"}}, {"ab", {"X2"}}, {"a", {}}}) {
    auto listed = list_detached_media(w.conn(), account);
    ASSERT_TRUE(listed.has_value()) << account;
    EXPECT_EQ(ids_of(*listed), expect) << account;
  }
  // A record that does not parse is left out; the account's other records still list, so one
  // corrupt record cannot block every sign-in.
  ASSERT_TRUE(kv_set(w.conn(), "detached_media/ab/BAD", sql::Blob(std::string_view("{oops"))).has_value());
  auto broken = list_detached_media(w.conn(), "ab");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(ids_of(*broken), std::vector<std::string>{"X2"});
  EXPECT_TRUE(list_detached_media(w.conn(), "a*").has_value());
}

// The insert callback stands in for the synced-item inserts, so the test sees which wires reach it
// and what is done to the items afterwards.
TEST_F(DetachedMediaTest, RestoreInsertsOnlyChosenItemsAndPutsBackPinAndUseTime) {
  put_record("detached_media/ACC/NEW1",
             R"({"pinned_at":900,"last_used_at":5000,"items":[{"id":"NEW1","kind":"image"},{"id":"SKIP","kind":"text"}]})");
  put_record("detached_media/ACC/NEW2", R"({"pinned_at":null,"last_used_at":10,"items":[{"id":"NEW2","kind":"file"}]})");
  put_record("detached_media/ACC/DUP1", R"({"pinned_at":700,"last_used_at":9000,"items":[{"id":"DUP1","kind":"image"}]})");
  put_record("detached_media/OTHER/NEW3", R"({"pinned_at":null,"last_used_at":1,"items":[{"id":"NEW3","kind":"image"}]})");

  std::vector<std::string> inserted;
  // New ids become items (NEW2 already pinned and used later than its record); DUP1 merges into
  // an existing duplicate.
  const RestoreItemInserter insert = [&](sql::Connection& conn, const json::Value& wire) -> StoreResult<RestoreInsert> {
    const std::string id = wire_item_id(wire);
    inserted.push_back(id);
    // Reports a change without a new item and writes no row, as a merge into a duplicate would be
    // counted.
    if (id == "DUP1") return RestoreInsert{false, true};
    testing::FixtureItem f;
    f.id = id;
    f.text = "restored " + id;
    f.created_at = 100;
    // NEW2 starts with a pin of 3 while its record holds null, so the test can tell a pin that was
    // put back to null from one that was left alone.
    f.pinned_at = id == "NEW2" ? std::optional<std::int64_t>(3) : std::nullopt;
    testing::insert_fixture_item(conn, f);
    return RestoreInsert{true, true};
  };

  auto w = StoreAccess::writer(*store_);
  // An empty choice is a success that reports no change, not an error.
  auto nothing = restore_detached_items(w.conn(), "ACC", {}, insert);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(*nothing);
  // NOPE has no record at all, and NEW3 has one only under OTHER. Neither may restore anything for
  // ACC, nor reach the callback.
  auto unknown = restore_detached_items(w.conn(), "ACC", {"NOPE", "NEW3"}, insert);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
  EXPECT_TRUE(inserted.empty());

  // SKIP is only a wire inside NEW1's record and has no record of its own. Naming it among the
  // chosen ids must still not get its text wire inserted.
  auto restored = restore_detached_items(w.conn(), "ACC", {"NEW1", "NEW2", "DUP1", "SKIP"}, insert);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_TRUE(*restored);
  // Sorted because the order in which records are restored is not part of what is checked.
  std::sort(inserted.begin(), inserted.end());
  EXPECT_EQ(inserted, (std::vector<std::string>{"DUP1", "NEW1", "NEW2"}));  // the text entry is skipped
  EXPECT_EQ(count_rows(w.conn(), "SELECT pinned_at FROM items WHERE id = 'NEW1'"), 900);
  // The later time wins: NEW1's record says 5000, above the time its new row starts with. For NEW2
  // the record's 10 loses to 100.
  EXPECT_EQ(count_rows(w.conn(), "SELECT last_used_at FROM items WHERE id = 'NEW1'"), 5000);
  // The record's null pin is put back too; the use time never goes down.
  EXPECT_EQ(count_rows(w.conn(), "SELECT COUNT(*) FROM items WHERE id = 'NEW2' AND pinned_at IS NULL"), 1);
  EXPECT_EQ(count_rows(w.conn(), "SELECT last_used_at FROM items WHERE id = 'NEW2'"), 100);

  auto cleared = clear_detached_media(w.conn());
  ASSERT_TRUE(cleared.has_value());
  // Four records are still there to clear: restoring leaves NEW1, NEW2 and DUP1 in place, and the
  // clear covers OTHER's NEW3 as well, whatever the account.
  EXPECT_EQ(*cleared, 4u);
  EXPECT_EQ(count_rows(w.conn(), "SELECT COUNT(*) FROM kv WHERE k GLOB 'detached_media/*'"), 0);
}

}  // namespace
}  // namespace zorvane::store
