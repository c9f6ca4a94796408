#include <gtest/gtest.h>

#include <fstream>

#include "core/store/journal/outbox.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/search.hpp"

namespace zorvane::store {
namespace {

using testing::capture_text;
using testing::count_rows;

constexpr std::string_view kFileItem = "01J00000000000000000000FSX";
constexpr std::string_view kImageItem = "01J00000000000000000000PNG";

class ItemsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    conn_ = raw_conn();
  }
  // A media row of the given kind with the given stored columns.
  void insert_media(std::string_view id, int kind, std::int64_t size, int origin, std::optional<std::string> blob) {
    auto r = conn_->execute(
        "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, device_id, "
        "blob_path, preview) VALUES (?1, 1, 1, ?2, ?3, ?4, 0, ?5, ?1, 'DEV', ?6, 'p')",
        id, kind, kind + 2, size, origin, blob);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void insert_file_entry(std::string_view item, int ord, std::string_view path, bool dir,
                         std::optional<std::int64_t> size) {
    auto r = conn_->execute(
        "INSERT INTO item_files (item_id, ord, path, name, is_dir, size) VALUES (?1, ?2, ?3, ?3, ?4, ?5)", item, ord,
        path, dir, size);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  HistoryItem row(std::string_view id) {
    auto r = store_->item_row(id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : HistoryItem{};
  }
  std::unique_ptr<sql::Connection> conn_;
};

TEST_F(ItemsTest, FileSetSizeRule) {
  struct Case {
    const char* name;
    std::int64_t size;
    int origin;
    std::vector<std::tuple<bool, std::optional<std::int64_t>>> entries;
    std::optional<std::uint64_t> byte_size;
    bool partial;
  };
  const Case cases[] = {
      {"folder and files: a lower bound", 0, 0, {{true, std::nullopt}, {false, 4}, {false, 6}}, 10, true},
      {"only a folder", 0, 0, {{true, std::nullopt}}, std::nullopt, false},
      {"no entries", 0, 0, {}, std::nullopt, false},
      {"files of size 0", 0, 0, {{false, 0}}, 0, false},
      {"zero files beside an unknown size", 0, 0, {{false, 0}, {false, std::nullopt}}, std::nullopt, false},
      {"received through cloud sync", 0, 1, {{true, std::nullopt}, {false, 4}}, 0, false},
      {"stored size wins", 42, 0, {{false, 4}}, 42, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "01J00000000000000000FILES" + std::to_string(n++);
    insert_media(id, 3, c.size, c.origin, std::nullopt);
    int ord = 0;
    for (const auto& [dir, size] : c.entries) {
      insert_file_entry(id, ord, "e" + std::to_string(ord), dir, size);
      ++ord;
    }
    const HistoryItem h = row(id);
    EXPECT_EQ(h.byte_size, c.byte_size) << c.name;
    EXPECT_EQ(h.byte_size_partial, c.partial) << c.name;
    EXPECT_EQ(h.kind, ItemKindCode::Files) << c.name;
    EXPECT_EQ(h.has_local_media, c.origin == 0) << c.name;
  }
}

TEST_F(ItemsTest, UnknownCodesReadAsTextAndBadWidthsFail) {
  const std::string id = capture_text(*store_, "codes", 1000).item_id.value();
  ASSERT_TRUE(conn_->execute("UPDATE items SET kind = 7, category = 9 WHERE id = ?1", id).has_value());
  EXPECT_EQ(row(id).kind, ItemKindCode::Text);
  EXPECT_EQ(row(id).category, CategoryCode::Text);
  ASSERT_TRUE(conn_->execute("UPDATE items SET category = 0, width = 640 WHERE id = ?1", id).has_value());
  EXPECT_EQ(row(id).category, CategoryCode::Text);
  EXPECT_EQ(row(id).width, 640u);
  ASSERT_TRUE(conn_->execute("UPDATE items SET width = -1 WHERE id = ?1", id).has_value());
  EXPECT_FALSE(store_->item_row(id).has_value());
  EXPECT_FALSE(store_->search(SearchQuery{.limit = 10}).has_value());
}

TEST_F(ItemsTest, GetItemAndContent) {
  const auto out = capture_text(*store_, "content body", 1000, std::string("app.exe"));
  auto item = store_->get_item(*out.item_id);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->text, std::optional<std::string>("content body"));
  EXPECT_EQ((*item)->hash.size(), 32u);
  EXPECT_EQ((*item)->source_app, std::optional<std::string>("app.exe"));
  EXPECT_EQ((*item)->created_at, 1000);
  auto none = store_->get_item("01J00000000000000000000000");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  auto content = store_->item_content(*out.item_id);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->text, std::optional<std::string>("content body"));
  EXPECT_TRUE(content->files.empty());
  auto missing = store_->item_content("01J00000000000000000000000");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "item not found: 01J00000000000000000000000");

  // A stored file set joins its entries under the data directory; its text is the paths.
  insert_media(kFileItem, 3, 0, 0, "files/" + std::string(kFileItem));
  ASSERT_TRUE(conn_->execute("INSERT INTO item_bodies (item_rowid, text) VALUES (last_insert_rowid(), 'ignored')")
                  .has_value());
  insert_file_entry(kFileItem, 0, "a.txt", false, 1);
  insert_file_entry(kFileItem, 1, "dir", true, std::nullopt);
  auto files = store_->item_content(kFileItem);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  const std::string base = (dir_.path() / "files" / kFileItem).string();
  EXPECT_EQ(files->text, std::optional<std::string>(base + "/a.txt\r\n" + base + "/dir"));
  ASSERT_EQ(files->files.size(), 2u);
  EXPECT_TRUE(files->files[1].is_dir);

  // An entry that would climb out of its folder is refused.
  insert_file_entry(kFileItem, 2, "../../escape", false, 1);
  auto escaped = store_->item_content(kFileItem);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().kind, StoreErrorKind::Io);
}

TEST_F(ItemsTest, ReadItemBlobOpensOnlyManagedImagePaths) {
  const std::string png = "blobs/" + std::string(kImageItem) + ".png";
  std::filesystem::create_directories(dir_.path() / "blobs");
  std::ofstream(dir_.path() / png) << "PNGDATA";
  insert_media(kImageItem, 2, 7, 0, png);
  auto bytes = store_->read_item_blob(kImageItem);
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), "PNGDATA");

  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"no path", std::nullopt},
      {"not an id", std::string("blobs/not-an-id-at-all-at-all.png")},
      {"outside blobs", std::string("thumbs/") + std::string(kImageItem) + ".png"},
      {"climbing out", std::string("blobs/../") + std::string(kImageItem) + ".png"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn_->execute("UPDATE items SET blob_path = ?1 WHERE id = ?2", c.path, kImageItem).has_value());
    auto r = store_->read_item_blob(kImageItem);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(*r) << c.name;
  }
  // A link is never followed; a missing file is absent.
  ASSERT_TRUE(conn_->execute("UPDATE items SET blob_path = ?1 WHERE id = ?2", png, kImageItem).has_value());
  std::filesystem::remove(dir_.path() / png);
  std::filesystem::create_symlink("/etc/hostname", dir_.path() / png);
  auto link = store_->read_item_blob(kImageItem);
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(*link);
  // Text items have no blob; an unknown id is not found.
  const auto text = capture_text(*store_, "text", 1000);
  auto t = store_->read_item_blob(*text.item_id);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(*t);
  EXPECT_FALSE(store_->read_item_blob("01J00000000000000000000000").has_value());
}

TEST_F(ItemsTest, PinsAndTheirSyncRecords) {
  testing::sign_in_sync(*conn_);
  const auto item = capture_text(*store_, "pin me", 1000);
  const std::string& id = *item.item_id;
  auto top = store_->set_pinned(id, true, 2000);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, std::optional<std::string>(id));
  EXPECT_EQ(count_rows(*conn_, "SELECT pinned_at FROM items WHERE id = ?1", id), 2000);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE item_id = ?1 AND type = 2", id), 1);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1 AND kind = 3", id), 1);

  // Unpinning an item that was never pinned records nothing.
  const auto other = capture_text(*store_, "never pinned", 1100);
  ASSERT_TRUE(store_->set_pinned(*other.item_id, false, 2100).has_value());
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE item_id = ?1 AND type IN (2, 3)", *other.item_id), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1 AND kind IN (3, 4)", *other.item_id),
            0);

  // A local-only item's pin stays on this device.
  const auto local = capture_text(*store_, "local pin", 1200, std::nullopt, false);
  ASSERT_TRUE(store_->set_pinned(*local.item_id, true, 2200).has_value());
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE item_id = ?1", *local.item_id), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1", *local.item_id), 0);

  // A text over 1 MiB gets the LAN pin but no cloud pin.
  const auto big = capture_text(*store_, std::string(kMaxCloudTextBytes + 1, 'b'), 1300);
  const auto edge = capture_text(*store_, std::string(kMaxCloudTextBytes, 'e'), 1400);
  ASSERT_TRUE(store_->set_pinned(*big.item_id, true, 2300).has_value());
  ASSERT_TRUE(store_->set_pinned(*edge.item_id, true, 2400).has_value());
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE item_id = ?1 AND type = 2", *big.item_id), 0);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op WHERE item_id = ?1 AND kind = 3", *big.item_id), 1);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM outbox WHERE item_id = ?1 AND type = 2", *edge.item_id), 1);

  auto unknown = store_->set_pinned("01J00000000000000000000000", true, 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "item not found: 01J00000000000000000000000");
}

TEST_F(ItemsTest, PinFailingInItsBookkeepingChangesNothing) {
  testing::sign_in_sync(*conn_);
  const auto item = capture_text(*store_, "pin fails", 1000);
  // The cloud pin operation cannot be written: the LAN record and the pin itself roll back too.
  testing::exec_ok(*conn_, "CREATE TRIGGER no_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'no'); END;");
  const auto ops_before = count_rows(*conn_, "SELECT COUNT(*) FROM peer_op");
  auto pinned = store_->set_pinned(*item.item_id, true, 2000);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().kind, StoreErrorKind::Database);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items WHERE id = ?1 AND pinned_at IS NULL", *item.item_id), 1);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_op"), ops_before);
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM peer_pin"), 0);
}

TEST_F(ItemsTest, TouchAndNotices) {
  testing::EventLog log;
  const auto a = capture_text(*store_, "older", 1000);
  const auto b = capture_text(*store_, "newer", 2000);
  log.attach(*store_);
  auto top = store_->touch_item(*a.item_id, 3000);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, a.item_id);
  EXPECT_FALSE(store_->touch_item("01J00000000000000000000000", 1).has_value());

  const std::uint64_t version = store_->store_change_version();
  ASSERT_TRUE(store_->touch_item_and_notify(*b.item_id).has_value());
  EXPECT_EQ(store_->store_change_version(), version);  // a touch does not advance the watch
  ASSERT_TRUE(store_->pin_item_and_notify(*a.item_id, true).has_value());
  EXPECT_EQ(store_->store_change_version(), version + 1);
  const auto events = log.items();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (ItemsChanged{std::nullopt, std::nullopt, b.item_id}));
  EXPECT_EQ(events[1], (ItemsChanged{std::nullopt, std::nullopt, b.item_id}));
  EXPECT_FALSE(store_->pin_item_and_notify("01J00000000000000000000000", true).has_value());
  EXPECT_EQ(log.items().size(), 2u);
}

TEST_F(ItemsTest, RenameDevice) {
  ASSERT_TRUE(store_->rename_device("  New Name ").has_value());
  EXPECT_EQ(store_->local_device().name, "  New Name ");
  auto name = conn_->query_row("SELECT name FROM devices WHERE id = ?1",
                               [](const sql::Statement& r) { return r.get_text(0); }, store_->local_device().id);
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "  New Name ");
}

TEST_F(ItemsTest, OneRowQuestions) {
  const auto out = capture_text(*store_, "question", 1000);
  auto w = StoreAccess::writer(*store_);
  auto pin = item_pinned_at(w.conn(), *out.item_id);
  ASSERT_TRUE(pin.has_value());
  EXPECT_FALSE(*pin);
  auto none = item_pinned_at(w.conn(), "01J00000000000000000000000");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(is_no_row(none.error()));
  auto dedup = item_dedup_hash(w.conn(), *out.item_id);
  ASSERT_TRUE(dedup.has_value());
  EXPECT_EQ(dedup->size(), 32u);
  auto held = outbox_has_held(w.conn());
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(*held);
}

}  // namespace
}  // namespace zorvane::store
