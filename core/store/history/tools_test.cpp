/*
 * Runs the store's tool reads and sync-account calls against a real database and checks results
 * and refusals. The tests share one arrangement: `store_` takes the calls under test, while
 * `conn_` reaches the same database directly, to plant column values and to read back what a call
 * wrote. Items mostly enter through the capture path first, and SQL on `conn_` then alters them,
 * so the order of statements within a test matters.
 */
#include <gtest/gtest.h>

#include "core/store/history/history_testing.hpp"
#include "core/store/internal/connections.hpp"
#include "base/text.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/history/tools.hpp"
#include "base/hash.hpp"

namespace zorvane::store {
namespace {

using testing::capture_text;
using testing::count_rows;

// `conn_` belongs to the derived class, so it is destroyed before the members of the base fixture.
class ToolsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only this override, so the base set-up has to be invoked here, before
    // `raw_conn()` is used.
    StoreTest::SetUp();
    conn_ = raw_conn();
  }
  std::unique_ptr<sql::Connection> conn_;
};

// An empty history is a success with empty lists and zero counts, not an error.
TEST_F(ToolsTest, EmptyHistory) {
  EXPECT_EQ(store_->source_apps(), StoreResult<std::vector<SourceAppCount>>({}));
  EXPECT_EQ(store_->device_counts(), StoreResult<std::vector<DeviceCount>>({}));
  auto page = store_->export_page(0, 200);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->empty());
  EXPECT_EQ(store_->sync_status_counts(), StoreResult<std::uint64_t>(0));
  EXPECT_EQ(store_->quota_failed_uploads(), StoreResult<std::uint64_t>(0));
}

// Names are grouped ignoring case and outer spaces: "Editor" and "editor " make one group of 2,
// "Term" and "term" another.
TEST_F(ToolsTest, ApplicationAndDeviceCounts) {
  capture_text(*store_, "a", 1, std::string("Editor"));
  capture_text(*store_, "b", 2, std::string("editor "));
  capture_text(*store_, "c", 3, std::string("Term"));
  // A blank application forms no group, yet the item still counts for its device, which is why the
  // empty device id reaches 4 below.
  capture_text(*store_, "d", 4, std::string("   "));
  const std::string remote = capture_text(*store_, "e", 5, std::string("term")).item_id.value();
  ASSERT_TRUE(conn_->execute("UPDATE items SET origin = 1, device_id = 'X', source_app_name = ' ' WHERE id = ?1",
                             remote).has_value());
  ASSERT_TRUE(conn_->execute("UPDATE items SET source_app_name = 'Editor App' WHERE source_app = 'Editor'").has_value());

  auto apps = store_->source_apps();
  ASSERT_TRUE(apps.has_value());
  ASSERT_EQ(apps->size(), 2u);
  // Lower-cased because either spelling in the group may be the one returned.
  EXPECT_EQ(zorvane::base::to_ascii_lower((*apps)[0].app), "editor");
  EXPECT_EQ((*apps)[0].count, 2u);
  EXPECT_EQ((*apps)[0].app_name, std::optional<std::string>("Editor App"));
  EXPECT_EQ((*apps)[1].count, 2u);
  EXPECT_EQ((*apps)[1].app_name, std::nullopt);  // a blank name is absent

  auto devices = store_->device_counts();
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(*devices, (std::vector<DeviceCount>{{"", 4}, {"X", 1}}));
}

TEST_F(ToolsTest, ExportPages) {
  const std::string a = capture_text(*store_, "first", 1).item_id.value();
  const std::string b = capture_text(*store_, "second", 2).item_id.value();
  // Codes 7 and 9 are read back as Text below, so an unknown code does not fail the page.
  ASSERT_TRUE(conn_->execute("UPDATE items SET kind = 7, category = 9 WHERE id = ?1", b).has_value());
  ASSERT_TRUE(conn_->execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, "
                             "device_id, preview, origin) VALUES ('IMG', 3, 3, 2, 4, 1, 0, x'01', 'D', 'p', 1)")
                  .has_value());
  // `last_insert_rowid()` is kept per connection, so this must directly follow the item's insert
  // on `conn_`.
  ASSERT_TRUE(conn_->execute("INSERT INTO item_bodies (item_rowid, text) VALUES (last_insert_rowid(), 'body')")
                  .has_value());
  ASSERT_TRUE(store_->set_pinned(a, true, 9).has_value());

  // Three items at a page size of 2 give pages of 2, 1 and 0 rows; the empty page ends the walk.
  auto first = store_->export_page(0, 2);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].id, a);
  EXPECT_TRUE((*first)[0].pinned);
  EXPECT_TRUE((*first)[0].this_device);
  EXPECT_EQ((*first)[0].text, std::optional<std::string>("first"));
  EXPECT_EQ((*first)[1].kind, ItemKindCode::Text);
  EXPECT_EQ((*first)[1].category, CategoryCode::Text);

  // The cursor is the last rowid already seen and is exclusive, so that row is not returned again.
  auto second = store_->export_page(first->back().rowid, 2);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].kind, ItemKindCode::Image);
  EXPECT_FALSE((*second)[0].text);  // an image's body is never exported as text
  EXPECT_FALSE((*second)[0].has_media);
  EXPECT_FALSE((*second)[0].this_device);

  auto end = store_->export_page((*second)[0].rowid, 200);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty());
}

TEST_F(ToolsTest, InstallHashKey) {
  std::array<std::uint8_t, 32> data_key{};
  data_key.fill(7);
  // The install is tied to this generation object.
  const auto generation = StoreAccess::writer(*store_).reset_generation();

  auto refused = store_->install_hash_key(data_key, "ACC", generation);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid argument: not logged in to sync");

  testing::sign_in_sync(*conn_);
  // Signed in now, but as another account: the call is refused and leaves no key behind.
  EXPECT_FALSE(store_->install_hash_key(data_key, "OTHER", generation).has_value());
  EXPECT_FALSE(store_->hash_key());
  // The account is right here, but a newly made generation object is not the writer's current one,
  // so the install is still refused.
  EXPECT_FALSE(store_->install_hash_key(data_key, "ACC", std::make_shared<const ResetGeneration>()).has_value());

  // A text hashed without the account key is re-hashed once the key is installed.
  const std::string id = capture_text(*store_, "rehash me", 1).item_id.value();
  // Set by hand to mark hashes as pending; a successful install re-hashes the item and removes the
  // flag.
  ASSERT_TRUE(kv_set_flag(*conn_, "hash_dirty").has_value());
  auto before = conn_->query_row("SELECT hash FROM items WHERE id = ?1",
                                 [](const sql::Statement& r) { return r.get_blob(0); }, id);
  ASSERT_TRUE(store_->install_hash_key(data_key, "ACC", generation).has_value());
  ASSERT_TRUE(store_->hash_key());
  auto after = conn_->query_row("SELECT hash FROM items WHERE id = ?1",
                                [](const sql::Statement& r) { return r.get_blob(0); }, id);
  ASSERT_TRUE(before && after && *before && *after);
  EXPECT_NE(**before, **after);
  // Computed after the install, so it uses the new key; 1 is the kind code of a text.
  const auto expected = store_->content_hash(1, base::text_bytes("rehash me"));
  EXPECT_EQ(**after, sql::Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM kv WHERE k = 'hash_dirty'"), 0);
}

TEST_F(ToolsTest, SyncServerNote) {
  // The state is 2 when no note matches, 1 for a matching note set to true and 0 for one set to
  // false.
  EXPECT_EQ(store_->sync_session_state("ACC", "https://s.example"), 2);
  store_->set_sync_server_note("ACC", "https://s.example", true);
  EXPECT_EQ(store_->sync_session_state("ACC", "https://s.example//"), 1);
  // Both the account and the URL must match, so changing either one gives 2 again.
  EXPECT_EQ(store_->sync_session_state("ACC", "https://t.example"), 2);
  EXPECT_EQ(store_->sync_session_state("OTHER", "https://s.example"), 2);
  // A second note for the same pair replaces the first, taking the state from 1 to 0.
  store_->set_sync_server_note("ACC", "https://s.example", false);
  EXPECT_EQ(store_->sync_session_state("ACC", "https://s.example"), 0);
}

// The row's URL is compared in its normalised form; one that does not normalise never matches.
TEST_F(ToolsTest, SyncServerNoteComparesTheNormalisedUrl) {
  // The port and the path take part in the comparison: "/other" on the same host and port gives 2,
  // while outer spaces, letter case in scheme and host, and trailing slashes make no difference.
  store_->set_sync_server_note("ACC", "https://s.example:8443/base", true);
  struct Case {
    const char* row_url;
    std::uint8_t want;
  };
  const Case cases[] = {
      {"https://s.example:8443/base", 1},
      {"https://s.example:8443/base//", 1},
      {"  HTTPS://S.Example:8443/base/ ", 1},
      {"https://s.example:8443/other", 2},
      {"http://s.example:8443/base", 2},  // plain http to a public host does not normalise
      {"s.example:8443/base", 2},
      {"", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(store_->sync_session_state("ACC", c.row_url), c.want) << c.row_url;
}

}  // namespace
}  // namespace zorvane::store
