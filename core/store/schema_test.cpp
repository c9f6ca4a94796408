#include "core/store/internal/schema.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>

#include "base/expected_macros.hpp"
#include "core/store/test_support.hpp"
#include "core/store/internal/sync_state.hpp"

namespace zorvane::store {
namespace {

using testing::build_schema_fixture;
using testing::FixtureItem;
using testing::insert_fixture_item;
using testing::kv_text;
using testing::TempDir;

std::unique_ptr<sql::Connection> open_raw(const std::filesystem::path& db) {
  auto c = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate);
  EXPECT_TRUE(c.has_value());
  if (!c) return nullptr;
  EXPECT_TRUE((*c)->exec("PRAGMA synchronous = OFF;").has_value());  // test files need no durability
  return std::move(*c);
}

std::set<std::string> schema_names(sql::Connection& conn, std::string_view type) {
  auto names = conn.query_rows("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'",
                               [](const sql::Statement& st) { return st.get_text(0); }, type);
  EXPECT_TRUE(names.has_value());
  return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

// Every table with its columns in order, every index and trigger with its SQL: what two databases
// must agree on to have the same schema.
std::string schema_dump(sql::Connection& conn) {
  std::string out;
  auto rows = conn.query_rows(
      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name",
      [](const sql::Statement& st) { return st.get_text(0); });
  EXPECT_TRUE(rows.has_value());
  for (const auto& r : *rows) out += r + "\n";
  for (const auto& table : schema_names(conn, "table")) {
    auto cols = conn.query_rows("SELECT name || ' ' || type FROM pragma_table_info(?1)",
                                [](const sql::Statement& st) { return st.get_text(0); }, table);
    out += table + ":";
    for (const auto& c : *cols) out += " " + c;
    out += "\n";
  }
  return out;
}

bool has_column(sql::Connection& conn, std::string_view table, std::string_view column) {
  auto r = column_exists(conn, table, column);
  EXPECT_TRUE(r.has_value());
  return r && *r;
}

const std::set<std::string> kPeerTables = {"peer_self", "peer_op",    "peer_progress", "peer_gap",  "peer_tomb",
                                           "peer_hidden", "peer_pin", "peer_media",    "peer_roster", "peer_group",
                                           "peer_seen"};

TEST(SchemaTest, FreshDatabaseReachesVersion16WithEveryObject) {
  TempDir dir;
  auto conn = open_raw(dir.db_path());
  ASSERT_TRUE(migrate_schema(*conn).has_value());
  EXPECT_EQ(kv_text(*conn, "schema_version"), "16");
  EXPECT_EQ(kv_text(*conn, "norm_backfill_done"), "\x01");

  std::set<std::string> tables = {"kv",        "items",        "item_bodies", "item_alias", "outbox",
                                  "item_sync", "devices",      "app_blacklist", "sync_state", "item_files",
                                  "media_upload", "media_remote", "pair_used", "item_rich"};
  tables.insert(kPeerTables.begin(), kPeerTables.end());
  for (const auto& t : tables) EXPECT_TRUE(schema_names(*conn, "table").count(t)) << t;
  EXPECT_TRUE(schema_names(*conn, "table").count("items_fts"));
  for (const char* i : {"idx_items_recent", "idx_items_cat", "idx_outbox_item", "idx_item_alias_item",
                        "idx_items_norm_hash", "idx_items_blob_path", "idx_media_remote_item", "idx_items_kind_created",
                        "idx_peer_op_seq", "idx_peer_op_id", "idx_peer_op_item"}) {
    EXPECT_TRUE(schema_names(*conn, "index").count(i)) << i;
  }
  EXPECT_EQ(schema_names(*conn, "trigger"), (std::set<std::string>{"items_ad", "item_bodies_ai", "item_bodies_ad",
                                                                    "item_bodies_au", "trg_items_snapshot_adds"}));
  for (const char* c : {"norm_hash", "queued_add", "norm_src", "width", "height", "file_count", "media_cached_at",
                        "local_only", "source_app_name"}) {
    EXPECT_TRUE(has_column(*conn, "items", c)) << c;
  }
  EXPECT_TRUE(has_column(*conn, "item_rich", "op"));
  EXPECT_TRUE(has_column(*conn, "sync_state", "host_fingerprint"));
  EXPECT_TRUE(has_column(*conn, "outbox", "payload"));
  EXPECT_TRUE(has_column(*conn, "outbox", "held_until"));
  // Column names compare case-sensitively.
  EXPECT_FALSE(has_column(*conn, "items", "Norm_Hash"));

  auto epoch = conn->query_row("SELECT device || '|' || COALESCE(cert, 'null') || '|' || epoch_at, epoch FROM peer_self",
                               [](const sql::Statement& st) {
                                 return st.row_as<std::pair<std::string, std::int64_t>, std::string, std::int64_t>();
                               });
  ASSERT_TRUE(epoch.has_value() && epoch->has_value());
  EXPECT_EQ((*epoch)->first, "|null|0");
  EXPECT_NE((*epoch)->second, 0);

  // Opening again runs no step and changes nothing.
  const std::string before = schema_dump(*conn);
  ASSERT_TRUE(migrate_schema(*conn).has_value());
  EXPECT_EQ(schema_dump(*conn), before);
}

TEST(SchemaTest, VersionGuards) {
  struct Case {
    std::string stored;
    std::optional<std::string> error;  // the full display text, or none when the open succeeds
  };
  const Case cases[] = {
      {"17", "unsupported database schema version 17 (max supported 16)"},
      {"4294967295", "unsupported database schema version 4294967295 (max supported 16)"},
      {"4294967296", "invalid argument: invalid schema_version integer in kv"},
      {"7 ", "invalid argument: invalid schema_version integer in kv"},
      {" 7", "invalid argument: invalid schema_version integer in kv"},
      {"-7", "invalid argument: invalid schema_version integer in kv"},
      {"+", "invalid argument: invalid schema_version integer in kv"},
      {"", "invalid argument: invalid schema_version integer in kv"},
      {"\xff\xfe", "invalid argument: corrupted schema_version in kv"},
      {"+7", std::nullopt},
      {"016", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    const std::uint32_t built = c.stored == "+7" ? 7 : 16;
    build_schema_fixture(dir.db_path(), built);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto conn = open_raw(dir.db_path());
    ASSERT_TRUE(kv_set(*conn, "schema_version", std::string_view(c.stored)).has_value());
    auto r = migrate_schema(*conn);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_EQ(kv_text(*conn, "schema_version"), c.stored);  // refused before any step
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(kv_text(*conn, "schema_version"), c.stored == "+7" ? "16" : c.stored);
    }
  }
}

TEST(SchemaTest, Version3WithItemsMigratesStepByStep) {
  TempDir dir;
  build_schema_fixture(dir.db_path(), 3);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto conn = open_raw(dir.db_path());
  ASSERT_FALSE(has_column(*conn, "items", "norm_hash"));
  insert_fixture_item(*conn, {.id = "01HA0000000000000000000001", .text = "queued"});
  insert_fixture_item(*conn, {.id = "01HA0000000000000000000002", .text = "plain"});
  ASSERT_TRUE(conn->execute("INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('op1', 1, ?1, 5, x'00')",
                            "01HA0000000000000000000001")
                  .has_value());

  ASSERT_TRUE(migrate_schema(*conn).has_value());
  EXPECT_EQ(kv_text(*conn, "schema_version"), "16");
  EXPECT_EQ(kv_text(*conn, "norm_backfill_done"), std::nullopt);  // history not empty
  auto queued = conn->query_rows("SELECT id FROM items WHERE queued_add = 1",
                                 [](const sql::Statement& st) { return st.get_text(0); });
  EXPECT_EQ(*queued, std::vector<std::string>{"01HA0000000000000000000001"});
  for (const auto& t : kPeerTables) EXPECT_TRUE(schema_names(*conn, "table").count(t)) << t;

  // The migrated file has the same schema as a new one.
  TempDir fresh;
  auto fresh_conn = open_raw(fresh.db_path());
  ASSERT_TRUE(migrate_schema(*fresh_conn).has_value());
  EXPECT_EQ(schema_dump(*conn), schema_dump(*fresh_conn));
}

// A database recorded at version 12 keeps the step-13 special case: no peer tables are made there.
TEST(SchemaTest, Version12SkipsThePeerTablesInStep13) {
  TempDir dir;
  build_schema_fixture(dir.db_path(), 12);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto conn = open_raw(dir.db_path());
  ASSERT_EQ(kv_text(*conn, "schema_version"), "12");
  ASSERT_FALSE(has_column(*conn, "items", "local_only"));
  ASSERT_TRUE(migrate_schema(*conn).has_value());
  EXPECT_EQ(kv_text(*conn, "schema_version"), "16");
  EXPECT_TRUE(has_column(*conn, "items", "local_only"));
  EXPECT_TRUE(has_column(*conn, "items", "source_app_name"));
  EXPECT_TRUE(has_column(*conn, "item_rich", "ts"));
  for (const auto& t : kPeerTables) EXPECT_FALSE(schema_names(*conn, "table").count(t)) << t;
}

TEST(SchemaTest, Version16MissingNormColumnsGetsThemOnOpen) {
  TempDir dir;
  build_schema_fixture(dir.db_path(), 16);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto conn = open_raw(dir.db_path());
  ASSERT_TRUE(conn->exec("ALTER TABLE items DROP COLUMN norm_src; ALTER TABLE item_sync DROP COLUMN pin_val;"
                         "DROP INDEX idx_items_norm_hash;")
                  .has_value());
  ASSERT_TRUE(migrate_schema(*conn).has_value());
  EXPECT_TRUE(has_column(*conn, "items", "norm_src"));
  EXPECT_TRUE(has_column(*conn, "item_sync", "pin_val"));
  EXPECT_TRUE(schema_names(*conn, "index").count("idx_items_norm_hash"));
  EXPECT_EQ(kv_text(*conn, "schema_version"), "16");
}

// The statements of the migration that begin and end steps or touch "schema_version", as the
// connection ran them (parameters filled in). Also checks that each step records its number as
// its last statement before COMMIT.
std::vector<std::string> traced_version_statements(sql::Connection& conn) {
  std::vector<std::string> all;
  const auto on_statement = [](unsigned, void* ctx, void* stmt, void*) -> int {
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (text == nullptr) return 0;
    const std::string_view sql(text);
    if (sql.rfind("--", 0) != 0) static_cast<std::vector<std::string>*>(ctx)->emplace_back(sql);  // not a trigger's
    sqlite3_free(text);
    return 0;
  };
  EXPECT_EQ(sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_STMT, on_statement, &all), SQLITE_OK);
  EXPECT_TRUE(migrate_schema(conn).has_value());
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& sql = all[i];
    if (sql == "COMMIT") {
      EXPECT_TRUE(i > 0 && all[i - 1].find("'schema_version'") != std::string::npos) << all[i - 1];
    }
    if (sql.rfind("BEGIN", 0) == 0 || sql == "COMMIT" || sql == "ROLLBACK" ||
        sql.find("schema_version") != std::string::npos) {
      seen.push_back(sql);
    }
  }
  return seen;
}

std::string hex_text(std::string_view s) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Steps 1-4 begin DEFERRED and record their number by upsert; steps 5-16 begin IMMEDIATE and record
// it by UPDATE; step 12 does not exist. From version 12 only steps 13-16 run; at 16 none does.
TEST(SchemaTest, EachStepHasItsBeginModeAndRecordsItsNumberLast) {
  for (const std::uint32_t from : {0u, 12u, 16u}) {
    SCOPED_TRACE(from);
    TempDir dir;
    if (from != 0) build_schema_fixture(dir.db_path(), from);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto conn = open_raw(dir.db_path());
    std::vector<std::string> expected = {"SELECT v FROM kv WHERE k = 'schema_version'"};
    for (std::uint32_t step = from + 1; step <= 16; ++step) {
      if (step == 12) continue;
      const std::string number = hex_text(std::to_string(step));
      if (step <= 4) {
        expected.emplace_back("BEGIN DEFERRED");
        expected.push_back("INSERT INTO kv (k, v) VALUES ('schema_version', x'" + number +
                           "') ON CONFLICT(k) DO UPDATE SET v = excluded.v");
      } else {
        expected.emplace_back("BEGIN IMMEDIATE");
        expected.push_back("UPDATE kv SET v = x'" + number + "' WHERE k = 'schema_version'");
      }
      expected.emplace_back("COMMIT");
    }
    EXPECT_EQ(traced_version_statements(*conn), expected);
  }
}

// Step N begins DEFERRED for N <= 4 (recording the version by upsert) and IMMEDIATE above; a
// failure anywhere in a step leaves the database at the last committed step, and the next open
// finishes the job with the same result as an undisturbed migration.
TEST(SchemaTest, FailingAnyOperationResumesAtTheFailedStep) {
  TempDir reference_dir;
  build_schema_fixture(reference_dir.db_path(), 3);
  auto reference = open_raw(reference_dir.db_path());
  insert_fixture_item(*reference, {.id = "01HA0000000000000000000001", .text = "one"});
  ASSERT_TRUE(migrate_schema(*reference).has_value());
  const std::string expected = schema_dump(*reference);

  TempDir template_dir;
  build_schema_fixture(template_dir.db_path(), 3);
  {
    auto conn = open_raw(template_dir.db_path());
    insert_fixture_item(*conn, {.id = "01HA0000000000000000000001", .text = "one"});
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode = DELETE;").has_value());  // one file to copy
  }
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    TempDir dir;
    std::filesystem::copy_file(template_dir.db_path(), dir.db_path());
    auto conn = open_raw(dir.db_path());
    conn->fail_nth_operation(n);
    auto r = migrate_schema(*conn);
    conn->fail_nth_operation(0);
    EXPECT_FALSE(conn->in_transaction());
    if (r) break;
    const auto version = read_schema_version(*conn);
    ASSERT_TRUE(version.has_value());
    EXPECT_GE(*version, 3u);
    EXPECT_NE(*version, 12u);
    ASSERT_TRUE(migrate_schema(*conn).has_value());
    EXPECT_EQ(schema_dump(*conn), expected);
    EXPECT_EQ(kv_text(*conn, "norm_backfill_done"), std::nullopt);
    ASSERT_LT(n, 500u);
  }
}

class SchemaRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = open_raw(dir_.db_path());
    ASSERT_TRUE(conn_->exec("PRAGMA foreign_keys = ON;").has_value());
    ASSERT_TRUE(migrate_schema(*conn_).has_value());
    insert_fixture_item(*conn_, {.id = "01HA0000000000000000000001", .text = "hello world", .source_app = "editor"});
  }
  std::int64_t count(std::string_view sql) {
    auto n = conn_->query_row(sql, [](const sql::Statement& st) { return st.get_i64(0); });
    EXPECT_TRUE(n.has_value());
    return n && *n ? **n : -1;
  }
  TempDir dir_;
  std::unique_ptr<sql::Connection> conn_;
};

TEST_F(SchemaRowsTest, DeletingAnItemSnapshotsItsWaitingAdd) {
  ASSERT_TRUE(conn_->exec("INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES "
                          "('a', 1, '01HA0000000000000000000001', 1, x'00'),"
                          "('b', 1, '01HA0000000000000000000001', 1, x'00'),"
                          "('c', 2, '01HA0000000000000000000001', 1, x'00');"
                          "UPDATE outbox SET payload = CAST('kept' AS BLOB) WHERE op_id = 'b';"
                          "DELETE FROM items;")
                  .has_value());
  auto payloads = conn_->query_rows("SELECT op_id, payload FROM outbox ORDER BY op_id",
                                    [](const sql::Statement& st) -> StoreResult<std::pair<std::string, std::string>> {
                                      ZV_ASSIGN_OR_RETURN(auto row, (st.columns<std::string, std::optional<sql::TextOrBlobString>>()));
                                      auto& [op_id, payload] = row;
                                      return std::pair{std::move(op_id), payload.value_or("NULL")};
                                    });
  ASSERT_TRUE(payloads.has_value());
  ASSERT_EQ(payloads->size(), 3u);
  EXPECT_EQ((*payloads)[0].second,
            R"({"text":"hello world","source_app":"editor","source_title":null,"created_at":1700000000000,)"
            R"("preview":"hello world"})");
  EXPECT_EQ((*payloads)[1].second, "kept");
  EXPECT_EQ((*payloads)[2].second, "NULL");
}

TEST_F(SchemaRowsTest, DeletingAnItemTakesItsBodyIndexAndDependentRows) {
  ASSERT_TRUE(conn_->exec("INSERT INTO item_alias VALUES ('alias', '01HA0000000000000000000001');"
                          "INSERT INTO item_rich (item_id, html) VALUES ('01HA0000000000000000000001', '<b>');"
                          "INSERT INTO item_files (item_id, ord, path, name) VALUES ('01HA0000000000000000000001', 0, "
                          "'p', 'n');"
                          "INSERT INTO peer_media VALUES ('01HA0000000000000000000001', 0, '{}');"
                          "INSERT INTO peer_tomb VALUES ('01HA0000000000000000000001');")
                  .has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'wor'"), 1);
  ASSERT_TRUE(conn_->exec("DELETE FROM items;").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_bodies"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'wor'"), 0);
  for (const char* t : {"item_alias", "item_rich", "item_files", "peer_media"}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(t)), 0) << t;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_tomb"), 1);
}

TEST_F(SchemaRowsTest, ChangingTheIndexedLengthReindexes) {
  ASSERT_TRUE(conn_->exec("UPDATE item_bodies SET fts_chars = 5;").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'hel'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'wor'"), 0);
  ASSERT_TRUE(conn_->exec("UPDATE item_bodies SET fts_chars = NULL;").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH 'wor'"), 1);
}

}  // namespace
}  // namespace zorvane::store
