// The capture steps' look-ups of an earlier item, on fixture rows written by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/history/items.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/history/internal/delete.hpp"
#include "core/store/history/internal/items.hpp"

namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;

namespace {

// Item rows go in by plain SQL, past the capture code, so a test can vary one filtered column at a
// time and see whether a look-up honours it. `row` and `found` each take the store's writer for
// their own scope.
class CaptureLookupsTest : public zst::StoreTest {
 protected:
  // One item row; `hash_byte` fills its 32-byte hash.
  void row(const std::string& id, int hash_byte, int kind, int origin, const char* blob_path, int local_only,
           std::optional<std::int64_t> pinned_at = std::nullopt) {
    // A null pointer has to become SQL NULL, since having a path is what sets F2 apart from F1.
    const std::optional<std::string> blob = blob_path ? std::optional<std::string>(blob_path) : std::nullopt;
    auto w = zs::StoreAccess::writer(*store_);
    auto r = w->execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, device_id, preview, "
        "origin, blob_path, local_only, pinned_at) VALUES (?1, 1, 1, ?2, 1, 0, 0, ?3, 'D', '', ?4, ?5, ?6, ?7)",
        id, kind, zs::sql::Blob(hash(hash_byte)), origin, blob, local_only, pinned_at);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Hashes differ in the last byte alone: 1 gives 31 zero bytes and then 01. The cast keeps eight
  // bits, so 257 would collide with 1.
  static std::vector<std::uint8_t> hash(int b) {
    std::vector<std::uint8_t> h(32, 0);
    h[31] = static_cast<std::uint8_t>(b);
    return h;
  }
  // The id found, "" for the no-row error, "error" for any other failure.
  template <class F>
  std::string found(F&& lookup) {
    auto w = zs::StoreAccess::writer(*store_);
    auto r = lookup(w.conn());
    if (r) return *r;
    // A failed query must not pass for an absent row: many cases expect "", and an SQL error would
    // otherwise satisfy them.
    return zs::is_no_row(r.error()) ? "" : "error";
  }
};

}  // namespace

// F2 to F5 each depart from F1 in one filtered column (blob path, local-only, origin, kind), so a
// condition lost from the look-up would show as that row's id. Hash 9 belongs to no row.
TEST_F(CaptureLookupsTest, FileSetsThatACaptureMayReuse) {
  row("F1", 1, 3, 0, nullptr, 0);                 // shared, captured here, no stored media: found
  row("F2", 2, 3, 0, "files/F2", 0);              // has its media stored
  row("F3", 3, 3, 0, nullptr, 1);                 // local-only
  row("F4", 4, 3, 1, nullptr, 0);                 // received from another device
  row("F5", 5, 2, 0, nullptr, 0);                 // an image
  struct Case {
    int hash;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{1, "F1"}, {2, ""}, {3, ""}, {4, ""}, {5, ""}, {9, ""}}) {
    EXPECT_EQ(found([&](zs::sql::Connection& conn) { return zs::file_item_by_hash(conn, hash(c.hash)); }), c.want)
        << c.hash;
  }
}

// Either of two reasons makes an unpinned local-only item match: a failed upload (L1) or a file
// without a size (L2, which has no upload row). L4 has an upload row too, but it is queued and its
// file has size 3, so neither reason holds. L5 repeats L1 with the local-only flag off.
TEST_F(CaptureLookupsTest, LocalOnlyItemsWaitingForTheirUploadOrSizes) {
  row("L1", 1, 2, 0, nullptr, 1);
  zst::exec(*store_, "INSERT INTO media_upload (item_id, op_id, state) VALUES ('L1', 'OP1', 'failed')");
  row("L2", 2, 3, 0, nullptr, 1);
  zst::exec(*store_, "INSERT INTO item_files (item_id, ord, path, name, is_dir) VALUES ('L2', 0, '/a', 'a', 0)");
  row("L3", 3, 2, 0, nullptr, 1, 5);  // pinned, although its upload failed
  zst::exec(*store_, "INSERT INTO media_upload (item_id, op_id, state) VALUES ('L3', 'OP3', 'failed')");
  row("L4", 4, 3, 0, nullptr, 1);  // upload queued, every file has its size
  zst::exec(*store_, "INSERT INTO media_upload (item_id, op_id, state) VALUES ('L4', 'OP4', 'queued')");
  zst::exec(*store_,
            "INSERT INTO item_files (item_id, ord, path, name, is_dir, size) VALUES ('L4', 0, '/b', 'b', 0, 3)");
  row("L5", 5, 2, 0, nullptr, 0);  // shared
  zst::exec(*store_, "INSERT INTO media_upload (item_id, op_id, state) VALUES ('L5', 'OP5', 'failed')");
  struct Case {
    int hash;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{1, "L1"}, {2, "L2"}, {3, ""}, {4, ""}, {5, ""}}) {
    EXPECT_EQ(found([&](zs::sql::Connection& conn) { return zs::local_only_item_by_hash(conn, hash(c.hash)); }),
              c.want)
        << c.hash;
  }
}

TEST_F(CaptureLookupsTest, ItemRowsAndTheirPinsAndBlobs) {
  row("T1", 1, 1, 0, nullptr, 0);
  row("I1", 2, 2, 0, "blobs/I1.png", 0, 77);
  EXPECT_EQ(found([&](zs::sql::Connection& conn) { return zs::item_by_hash_kind(conn, hash(1), 1); }), "T1");
  // Hash 1 exists and so does kind 2, but on different rows; both must match on the same row.
  EXPECT_EQ(found([&](zs::sql::Connection& conn) { return zs::item_by_hash_kind(conn, hash(1), 2); }), "");

  // Taken only now, because `found` above takes the writer itself.
  auto w = zs::StoreAccess::writer(*store_);
  auto t = zs::item_pin_and_blob(w.conn(), "T1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->pinned_at, std::nullopt);  // NULL reads as absent, not 0
  EXPECT_EQ(t->blob_path, std::nullopt);
  auto i = zs::item_pin_and_blob(w.conn(), "I1");
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->pinned_at, 77);
  EXPECT_EQ(i->blob_path, "blobs/I1.png");
  auto missing = zs::item_pin_and_blob(w.conn(), "NOPE");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(zs::is_no_row(missing.error()));
  EXPECT_EQ(zs::count_items(w.conn()), 2);
}

// A path comes back unchanged or not at all. The refused path with ".." before a well-formed file
// name shows that looking at the last component alone would not be enough.
TEST(CaptureLookups, BlobLocatorKeepsOnlyOneManagedBlobFile) {
  const std::string id = "01HZX8K2M4N6P8Q0R2S4T60000";
  struct Case {
    std::optional<std::string> path;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"blobs/" + id + ".png", true},
      {"blobs/" + id + ".bin", true},
      {"blobs/../x", false},
      {"blobs/../" + id + ".png", false},
      {"blobs/sub/" + id + ".png", false},
      {"blobs/" + id + ".png.tmp", false},
      {"files/" + id, false},
      {"/etc/passwd", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zs::keep_blob_locator(c.path), c.kept ? c.path : std::nullopt) << c.path.value_or("(none)");
  }
  // A given id is returned as it stands, although five letters make no ULID. A generated one has a
  // random part, so its length is what can be checked.
  EXPECT_EQ(zs::item_id_or_new_ulid(std::string("GIVEN"), 5), "GIVEN");
  EXPECT_EQ(zs::item_id_or_new_ulid(std::nullopt, 1'700'000'000'000).size(), 26u);
}
