// Shared fixtures of the store's tests: a temporary data directory, an opened store, and builders
// of database files as older versions of the program left them. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/fs_checks.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/internal/schema.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/sync_state.hpp"
#include "base/temp_dir_test_support.hpp"

namespace zorvane::store::testing {

// A fresh directory for one test, with the path the store gives its database file there.
class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("store") {}
  [[nodiscard]] std::filesystem::path db_path() const { return path() / kDatabaseFileName; }
};

inline LocalDevice test_device(std::string id = "01HZZZZZZZZZZZZZZZZZZZZZZZ") {
  return LocalDevice{std::move(id), "Test Device", "linux"};
}

inline DirProbe test_dir_probe() {
  return [](const std::filesystem::path& p) { return dir_probe(p); };
}

// `open_store` on `dir` (no background threads, default settings cached); fails the test on error.
inline std::shared_ptr<Store> open_test_store(const std::filesystem::path& dir, LocalDevice device = test_device()) {
  auto s = open_store(dir, std::move(device), test_dir_probe());
  if (!s) {
    ADD_FAILURE() << "open_store failed: " << s.error().message();
    return nullptr;
  }
  return std::move(*s);
}

// A test with a temporary data directory and a store opened in it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_test_store(dir_.path());
    ASSERT_NE(store_, nullptr);
  }
  // A raw read-write connection on the store's file, for setting up and checking rows.
  [[nodiscard]] std::unique_ptr<sql::Connection> raw_conn() const {
    auto c = sql::Connection::open(dir_.db_path(), sql::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->exec("PRAGMA busy_timeout = 5000;").has_value());
    return std::move(*c);
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

// ---- notices ----

// Sends `notice` through the store's one door, as a change made by the store's own code does, for
// tests of what the receivers hear.
inline void publish_notice(Store& store, StoreNotice notice) { detail::publish_notice(store, std::move(notice)); }

// Advances the change watch by one version and tells nothing else: what the LAN sessions and the
// peer auto-download wait for when the history changes.
inline void advance_change_watch(Store& store) { publish_notice(store, StoreNotice{.advance_watch = true}); }

// ---- fixture databases ----

// Creates a database file at `db` as a build that knew only versions up to `version` left it:
// steps 1..version (schema_version = version; a version of 12 is recorded as the text "12" as the
// build that wrote it did). A version of 0 leaves only the kv table.
inline void build_schema_fixture(const std::filesystem::path& db, std::uint32_t version) {
  auto c = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  sql::Connection& conn = **c;
  ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF;").has_value());
  ASSERT_TRUE(conn.exec("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB NOT NULL);").has_value());
  auto r = run_schema_steps(conn, 0, version);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  if (version == 12) {
    ASSERT_TRUE(kv_set(conn, "schema_version", std::string_view("12")).has_value());
  }
}

// A text item row with the columns every schema version has (step 1), and its body.
struct FixtureItem {
  std::string id;
  std::string text;
  std::int64_t created_at = 1'700'000'000'000;
  std::optional<std::int64_t> pinned_at;
  std::string device_id = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  std::optional<std::string> source_app;
  int origin = 0;
};

// Inserts the item (kind 1, category 1, hash = the text's bytes with the id appended, so rows never
// collide) and its body.
inline void insert_fixture_item(sql::Connection& conn, const FixtureItem& item) {
  const std::string hash = item.text + "#" + item.id;
  auto r = conn.execute(
      "INSERT INTO items (id, pinned_at, last_used_at, created_at, kind, category, size, char_count, origin, hash, "
      "device_id, source_app, source_title, blob_path, preview) "
      "VALUES (?1, ?2, ?3, ?3, 1, 1, ?4, ?4, ?5, ?6, ?7, ?8, NULL, NULL, ?9)",
      item.id, item.pinned_at, item.created_at, static_cast<std::int64_t>(item.text.size()), item.origin,
      sql::Blob(std::string_view(hash)), item.device_id, item.source_app, item.text.substr(0, 64));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  r = conn.execute("INSERT INTO item_bodies (item_rowid, text, fts_chars) VALUES (?1, ?2, NULL)",
                   conn.last_insert_rowid(), item.text);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// The value of a key-value row as text, or none.
inline std::optional<std::string> kv_text(sql::Connection& conn, std::string_view key) {
  auto v = kv_get(conn, key);
  EXPECT_TRUE(v.has_value());
  if (!v || !*v) return std::nullopt;
  return std::string((*v)->begin(), (*v)->end());
}

}  // namespace zorvane::store::testing
