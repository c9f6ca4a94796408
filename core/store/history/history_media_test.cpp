/*
 * Runs resolve_item_files over a table of item rows and compares the paths, names and folder flags
 * it returns. Each case writes one item and its item_files rows through the store's writer, then
 * resolves them against the store's data directory. The listed files are not created, since
 * resolving works on rows and path text alone.
 */
#include "core/store/history/history_media.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include "core/store/test_support.hpp"
#include "core/store/history/internal/history_media.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;

// The rows of a file item as they may stand in a history: a set stored in the data folder (by
// this version, or by one that kept another data folder's absolute paths) resolves by its entries'
// names there; a set referenced where it was copied from keeps its paths.
TEST(ResolveItemFiles, AStoredSetIsFoundByItsNamesWhateverItsPathsSay) {
  // Declared before the store, so it is destroyed after it and the folder outlives the open
  // database.
  testing::TempDir dir;
  auto store = testing::open_test_store(dir.path());
  ASSERT_NE(store, nullptr);
  // Has to be a valid item id. Otherwise "files/<id>" would not count as a stored set, and the
  // cases would get their path column back unchanged.
  const std::string id = "01J0000000000000000000000F";
  const fs::path data = store->data_dir_path();
  struct Row {
    std::string path;
    std::string name;
    bool is_dir;
  };
  struct Case {
    const char* name;
    std::optional<std::string> blob_path;
    std::vector<Row> rows;
    std::vector<fs::path> want;  // empty: an error
  };
  // The path column deliberately disagrees with the names in several cases. With blob_path set,
  // "/old/data/files/<id>/a.txt" must resolve to a.txt in the current folder; with nullopt,
  // "/home/me/a.txt" must come back as it is.
  const std::vector<Case> cases = {
      {"received here: absolute paths into this data folder", "files/" + id,
       {{(data / "files" / id / "a.txt").string(), "a.txt", false}, {(data / "files" / id / "d").string(), "d", true},
        {(data / "files" / id / "d/b.txt").string(), "d/b.txt", false}},
       {data / "files" / id / "a.txt", data / "files" / id / "d", data / "files" / id / "d/b.txt"}},
      {"received under a data folder that has since moved", "files/" + id,
       {{"/old/data/files/" + id + "/a.txt", "a.txt", false}},
       {data / "files" / id / "a.txt"}},
      {"a relative path column", "files/" + id, {{"a.txt", "a.txt", false}}, {data / "files" / id / "a.txt"}},
      {"referenced where it was copied", std::nullopt,
       {{"/home/me/a.txt", "a.txt", false}, {"/home/me/d", "d", true}},
       {"/home/me/a.txt", "/home/me/d"}},
      {"a name that climbs out of the folder", "files/" + id, {{"/x/a.txt", "../a.txt", false}}, {}},
      {"an absolute name", "files/" + id, {{"/etc/passwd", "/etc/passwd", false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = StoreAccess::writer(*store);
    auto& conn = w.conn();
    // All cases reuse the same id, so the item of the case before has to go first.
    ASSERT_TRUE(conn.execute("DELETE FROM items").has_value());
    ASSERT_TRUE(conn.execute("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, hash, "
                             "device_id, preview, blob_path) VALUES (?1, 1, 1, 3, 5, 0, 0, x'01', 'd', '', ?2)",
                             id, c.blob_path)
                    .has_value());
    // The index becomes ord, the column the resolver sorts by, so result i can be compared with
    // row i below.
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      ASSERT_TRUE(conn.execute("INSERT INTO item_files (item_id, ord, path, name, is_dir) VALUES (?1, ?2, ?3, ?4, ?5)",
                               id, static_cast<std::int64_t>(i), c.rows[i].path, c.rows[i].name, c.rows[i].is_dir)
                      .has_value());
    }
    auto got = resolve_item_files(conn, data, id);
    // Both refused names belong to stored sets. The whole call must fail with an Io error, not
    // return a shorter list.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, StoreErrorKind::Io);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // In the cases that resolve, a blob_path is present exactly when the set is stored, so its
    // presence serves as the expected flag.
    EXPECT_EQ(got->under_data_dir, c.blob_path.has_value());
    std::vector<fs::path> paths;
    for (const auto& f : got->files) paths.push_back(f.path);
    EXPECT_EQ(paths, c.want);
    for (std::size_t i = 0; i < got->files.size(); ++i) {
      // Names come back as written even where the path was rebuilt: "d/b.txt" keeps its folder
      // part.
      EXPECT_EQ(got->files[i].name, c.rows[i].name);
      EXPECT_EQ(got->files[i].is_dir, c.rows[i].is_dir);
    }
  }
}

}  // namespace
}  // namespace zorvane::store
