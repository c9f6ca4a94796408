/*
 * Brings a SQLite database up to schema version 16, with the version kept as decimal text in the
 * kv table. migrate_schema reads that version, refuses a newer one, runs the missing steps in
 * ascending order, each in its own transaction, and then repairs the norm columns. The steps
 * tolerate tables, indexes and columns that are already there, through IF NOT EXISTS and
 * column_exists. ensure_search_indexes stands apart from the version and needs the items table to
 * exist.
 */
#include "core/store/internal/schema.hpp"
#include "core/store/internal/connections.hpp"

#include <string>

#include "base/expected_macros.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "base/utf8.hpp"

namespace zorvane::store {

namespace {

// Raising this needs a new case in run_step and a matching test in newest_step_has_run; otherwise
// a database with a damaged version row would be taken as current on the strength of an older
// step's columns.
constexpr std::uint32_t kMaxVersion = 16;
constexpr std::string_view kVersionKey = "schema_version";

constexpr std::string_view kCreateKv = "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB NOT NULL);";

// The indexed part of a body: the first fts_chars characters when fts_chars is set.
#define ZS_FTS_TEXT(row) "CASE WHEN " row ".fts_chars IS NULL THEN " row ".text ELSE substr(" row ".text, 1, " row ".fts_chars) END"

// This table and the next two are in both step 1 and step 3: a new database gets them from step 1,
// one recorded at version 1 or 2 from step 3, where IF NOT EXISTS passes over those already there.
constexpr std::string_view kCreateItemAlias =
    "CREATE TABLE IF NOT EXISTS item_alias (\n"
    "  alias_id TEXT PRIMARY KEY,\n"
    "  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE\n"
    ");\n";
// Columns added later, such as payload and held_until, stay out of this text: IF NOT EXISTS leaves
// an existing table as it is, so an older database gets them only through ALTER TABLE.
constexpr std::string_view kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "  op_id TEXT PRIMARY KEY,\n"
    "  type INTEGER NOT NULL,\n"
    "  item_id TEXT NOT NULL,\n"
    "  ts INTEGER NOT NULL,\n"
    "  body BLOB NOT NULL,\n"
    "  tries INTEGER NOT NULL DEFAULT 0\n"
    ");\n";
// There is no foreign key to items, so a row here outlives the deletion of its item.
constexpr std::string_view kCreateItemSync =
    "CREATE TABLE IF NOT EXISTS item_sync (\n"
    "  item_id TEXT PRIMARY KEY,\n"
    "  pin_seq INTEGER,\n"
    "  del_seq INTEGER\n"
    ");\n";

// A body shares its item's rowid, and items_ad removes it after the item. items_fts keeps no copy
// of the text, so the triggers must hand its 'delete' command exactly the text that was indexed.
// With text "abcdef" and fts_chars 4, "abcd" goes in and "abcd" must come out; passing the full
// text would corrupt the index. That is why old and new rows go through the same expression, and
// why a change of fts_chars alone also fires the update trigger.
const std::string& step1_script() {
  static const std::string s = std::string(
      "CREATE TABLE IF NOT EXISTS items (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  pinned_at INTEGER,\n"
      "  last_used_at INTEGER NOT NULL,\n"
      "  created_at INTEGER NOT NULL,\n"
      "  kind INTEGER NOT NULL,\n"
      "  category INTEGER NOT NULL,\n"
      "  size INTEGER NOT NULL,\n"
      "  char_count INTEGER NOT NULL,\n"
      "  sensitive INTEGER NOT NULL DEFAULT 0, -- deprecated: always 0; kept to avoid migration risk\n"
      "  origin INTEGER NOT NULL DEFAULT 0,\n"
      "  expires_at INTEGER, -- deprecated: always NULL; kept to avoid migration risk\n"
      "  hash BLOB NOT NULL UNIQUE,\n"
      "  device_id TEXT NOT NULL,\n"
      "  source_app TEXT,\n"
      "  source_title TEXT,\n"
      "  blob_path TEXT,\n"
      "  preview TEXT NOT NULL\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS item_bodies (\n"
      "  item_rowid INTEGER PRIMARY KEY,\n"
      "  text TEXT,\n"
      "  fts_chars INTEGER\n"
      ");\n"
      "DROP INDEX IF EXISTS idx_items_order;\n"
      "CREATE INDEX IF NOT EXISTS idx_items_recent ON items(last_used_at DESC);\n"
      "CREATE INDEX IF NOT EXISTS idx_items_cat ON items(category, last_used_at DESC);\n"
      "CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(\n"
      "  text,\n"
      "  content='item_bodies',\n"
      "  content_rowid='item_rowid',\n"
      "  tokenize='trigram'\n"
      ");\n"
      "CREATE TRIGGER IF NOT EXISTS items_ad AFTER DELETE ON items BEGIN\n"
      "  DELETE FROM item_bodies WHERE item_rowid = old.rowid;\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS item_bodies_ai AFTER INSERT ON item_bodies WHEN new.text IS NOT NULL BEGIN\n"
      "  INSERT INTO items_fts (rowid, text) VALUES (new.item_rowid, " ZS_FTS_TEXT("new") ");\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS item_bodies_ad AFTER DELETE ON item_bodies WHEN old.text IS NOT NULL BEGIN\n"
      "  INSERT INTO items_fts (items_fts, rowid, text) VALUES ('delete', old.item_rowid, " ZS_FTS_TEXT("old") ");\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS item_bodies_au AFTER UPDATE OF text, fts_chars ON item_bodies BEGIN\n"
      "  INSERT INTO items_fts (items_fts, rowid, text)\n"
      "    SELECT 'delete', old.item_rowid, " ZS_FTS_TEXT("old") " WHERE old.text IS NOT NULL;\n"
      "  INSERT INTO items_fts (rowid, text)\n"
      "    SELECT new.item_rowid, " ZS_FTS_TEXT("new") " WHERE new.text IS NOT NULL;\n"
      "END;\n") +
      std::string(kCreateItemAlias) + std::string(kCreateOutbox) + std::string(kCreateItemSync) +
      "CREATE TABLE IF NOT EXISTS devices (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  name TEXT NOT NULL,\n"
      "  platform TEXT NOT NULL,\n"
      "  last_seen INTEGER\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS app_blacklist (\n"
      "  app TEXT PRIMARY KEY,\n"
      "  platform TEXT NOT NULL\n"
      ");\n";
  return s;
}

#undef ZS_FTS_TEXT

// The CHECK on id limits sync_state to a single row. The two indexes serve lookups by item, which
// the primary keys of outbox and item_alias do not cover.
const std::string& step3_script() {
  static const std::string s = std::string(kCreateOutbox) + std::string(kCreateItemSync) +
                               std::string(kCreateItemAlias) +
                               "CREATE TABLE IF NOT EXISTS sync_state (\n"
                               "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
                               "  server_url TEXT NOT NULL,\n"
                               "  account TEXT NOT NULL,\n"
                               "  account_id TEXT NOT NULL,\n"
                               "  device_id TEXT NOT NULL,\n"
                               "  last_seq INTEGER NOT NULL DEFAULT 0,\n"
                               "  enabled INTEGER NOT NULL DEFAULT 1,\n"
                               "  logged_in_at INTEGER NOT NULL\n"
                               ");\n"
                               "CREATE INDEX IF NOT EXISTS idx_outbox_item ON outbox(item_id);\n"
                               "CREATE INDEX IF NOT EXISTS idx_item_alias_item ON item_alias(item_id);\n";
  return s;
}

// WITHOUT ROWID stores the rows in key order, so the files of one item lie together, sorted by
// ord, without a further index.
constexpr std::string_view kStep5Script =
    "CREATE INDEX IF NOT EXISTS idx_items_blob_path ON items(blob_path) WHERE blob_path IS NOT NULL;\n"
    "CREATE TABLE IF NOT EXISTS item_files (\n"
    "  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,\n"
    "  ord INTEGER NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  is_dir INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (item_id, ord)\n"
    ") WITHOUT ROWID;\n";

// media_remote rows go with their item where foreign keys are enforced; media_upload has no such
// reference, so an upload row stays after its item is deleted.
constexpr std::string_view kStep6Script =
    "CREATE TABLE IF NOT EXISTS media_upload (\n"
    "  item_id TEXT PRIMARY KEY,\n"
    "  op_id TEXT NOT NULL UNIQUE,\n"
    "  state TEXT NOT NULL DEFAULT 'queued',\n"
    "  plan BLOB,\n"
    "  repair INTEGER NOT NULL DEFAULT 0,\n"
    "  blocks_done INTEGER NOT NULL DEFAULT 0,\n"
    "  failure TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS media_remote (\n"
    "  remote_id TEXT PRIMARY KEY,\n"
    "  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,\n"
    "  wire BLOB NOT NULL,\n"
    "  thumbnail BLOB\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_media_remote_item ON media_remote(item_id);\n";

constexpr std::string_view kStep9Script =
    "CREATE TABLE IF NOT EXISTS pair_used (\n"
    "  session_id BLOB PRIMARY KEY,\n"
    "  expires_at INTEGER NOT NULL\n"
    ");\n";

constexpr std::string_view kStep15Script =
    "CREATE TABLE IF NOT EXISTS item_rich (\n"
    "  item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,\n"
    "  html TEXT,\n"
    "  rtf BLOB\n"
    ");\n";

// It must run BEFORE the delete, while the item's body is still there to copy. Queued ops of type
// 1 without a payload get the item's data as JSON, so they can still be carried out once the item
// is gone; a payload already set is kept. If the body text is NULL, the subquery finds no row and
// the payload stays NULL.
constexpr std::string_view kSnapshotAddsTrigger =
    "CREATE TRIGGER IF NOT EXISTS trg_items_snapshot_adds BEFORE DELETE ON items\n"
    "WHEN EXISTS (SELECT 1 FROM outbox WHERE item_id = old.id AND type = 1 AND payload IS NULL)\n"
    "BEGIN\n"
    "  UPDATE outbox SET payload = (\n"
    "    SELECT CAST(json_object('text', b.text, 'source_app', old.source_app, 'source_title', old.source_title,\n"
    "                            'created_at', old.created_at, 'preview', old.preview) AS BLOB)\n"
    "    FROM item_bodies b WHERE b.item_rowid = old.rowid AND b.text IS NOT NULL\n"
    "  )\n"
    "  WHERE item_id = old.id AND type = 1 AND payload IS NULL;\n"
    "END;";

// The three strings go unquoted into the SQL text, so they must be constants from the code, never
// input.
struct ColumnSpec {
  std::string_view table;
  std::string_view column;
  std::string_view type;
};

// "ALTER TABLE {} ADD COLUMN {} {};" for each column that is missing, in order.
StoreResult<void> add_missing_columns(sql::Connection& conn, std::span<const ColumnSpec> specs) {
  for (const ColumnSpec& c : specs) {
    ZV_ASSIGN_OR_RETURN(auto has, column_exists(conn, c.table, c.column));
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error; this
    // check lets a step run again.
    if (has) continue;
    ZV_TRY(conn.exec("ALTER TABLE " + std::string(c.table) + " ADD COLUMN " + std::string(c.column) + " " +
                     std::string(c.type) + ";"));
  }
  return {};
}

// read_version is the version found before the first step of this run, not the step before this
// one; step 13 depends on that.
StoreResult<void> run_step(sql::Connection& conn, std::uint32_t step, std::uint32_t read_version) {
  switch (step) {
    case 1: return conn.exec(step1_script());
    case 2: return conn.exec("DROP INDEX IF EXISTS idx_items_exp;");
    case 3: return conn.exec(step3_script());
    case 4:
      // The columns come first because mark_queued_adds writes items.queued_add, which this call
      // creates.
      ZV_TRY(migrate_norm_columns(conn));
      ZV_TRY(mark_queued_adds(conn));
      return init_norm_backfill_flag(conn);
    case 5: {
      static constexpr ColumnSpec cols[] = {
          {"items", "width", "INTEGER"}, {"items", "height", "INTEGER"}, {"items", "file_count", "INTEGER"}};
      ZV_TRY(add_missing_columns(conn, cols));
      return conn.exec(kStep5Script);
    }
    case 6: {
      static constexpr ColumnSpec cols[] = {{"items", "media_cached_at", "INTEGER"}};
      ZV_TRY(add_missing_columns(conn, cols));
      return conn.exec(kStep6Script);
    }
    case 7: {
      ZV_ASSIGN_OR_RETURN(auto has_quota, column_exists(conn, "media_upload", "quota_retry_at"));
      // The UPDATE belongs to the moment the column is created. Outside this branch, a repeated
      // step would set retry times already stored back to 0.
      if (!has_quota) {
        ZV_TRY(conn.exec(
            "ALTER TABLE media_upload ADD COLUMN quota_retry_at INTEGER;\n"
            "UPDATE media_upload SET quota_retry_at = 0 WHERE failure = 'quota';"));
      }
      static constexpr ColumnSpec cols[] = {{"outbox", "media_delete", "INTEGER NOT NULL DEFAULT 0"}};
      return add_missing_columns(conn, cols);
    }
    case 8: {
      // SQLite accepts a NOT NULL column on an existing table only with a default that is not
      // NULL; existing upload rows thus read kind 2 and changes 0, while the other three columns
      // read NULL.
      static constexpr ColumnSpec cols[] = {
          {"item_files", "size", "INTEGER"},
          {"item_files", "mtime", "INTEGER"},
          {"media_upload", "kind", "INTEGER NOT NULL DEFAULT 2"},
          {"media_upload", "changes", "INTEGER NOT NULL DEFAULT 0"},
          {"media_upload", "retry_at", "INTEGER"},
      };
      return add_missing_columns(conn, cols);
    }
    case 9: return conn.exec(kStep9Script);
    case 10: {
      static constexpr ColumnSpec cols[] = {
          {"media_remote", "expired", "INTEGER NOT NULL DEFAULT 0"},
          {"sync_state", "paused", "INTEGER NOT NULL DEFAULT 0"},
          {"outbox", "held_until", "INTEGER"},
          {"item_sync", "user_removed", "INTEGER NOT NULL DEFAULT 0"},
      };
      return add_missing_columns(conn, cols);
    }
    case 11: {
      static constexpr ColumnSpec cols[] = {{"sync_state", "host_fingerprint", "BLOB"}};
      return add_missing_columns(conn, cols);
    }
    case 13: {
      static constexpr ColumnSpec cols[] = {{"items", "local_only", "INTEGER NOT NULL DEFAULT 0"}};
      ZV_TRY(add_missing_columns(conn, cols));
      // A database recorded at version 12 skips the peer tables here.
      if (read_version == 12) return {};
      // A database that started at version 11 passes over step 12 and gets its peer tables here.
      return create_peer_tables(conn);
    }
    case 14: {
      static constexpr ColumnSpec cols[] = {{"items", "source_app_name", "TEXT"}};
      return add_missing_columns(conn, cols);
    }
    case 15: return conn.exec(kStep15Script);
    case 16: {
      static constexpr ColumnSpec cols[] = {
          {"item_rich", "ts", "INTEGER NOT NULL DEFAULT 0"}, {"item_rich", "op", "TEXT NOT NULL DEFAULT ''"}};
      return add_missing_columns(conn, cols);
    }
    default: return {};
  }
}

// One step in its own transaction, recording the version as its last statement.
StoreResult<void> run_step_transaction(sql::Connection& conn, std::uint32_t step, std::uint32_t read_version) {
  // The first four steps write the version with an upsert, since a new database has no version row
  // yet. From step 5 on the row exists, and a plain UPDATE is enough. Those later steps also begin
  // IMMEDIATE, which takes the write lock at once and not at the first write.
  const bool early = step <= 4;
  return sql::run_transaction(
      conn, early ? sql::BeginMode::Deferred : sql::BeginMode::Immediate, [&](sql::Transaction&) -> StoreResult<void> {
        ZV_TRY(run_step(conn, step, read_version));
        const std::string text = std::to_string(step);
        if (early) {
          return conn.execute("INSERT INTO kv (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                              kVersionKey, sql::Blob(std::string_view(text)));
        }
        return conn.execute("UPDATE kv SET v = ?1 WHERE k = ?2", sql::Blob(std::string_view(text)), kVersionKey);
      });
}

}  // namespace

// Accepts decimal digits with an optional leading "+", so "+16" gives 16 and "007" gives 7; empty
// text, blanks and a minus sign are errors.
StoreResult<std::uint32_t> parse_schema_version(std::span<const std::uint8_t> value) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!base::is_valid_utf8(text)) return fail(StoreError::invalid_argument("corrupted schema_version in kv"));
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(StoreError::invalid_argument("invalid schema_version integer in kv"));
  std::uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail(StoreError::invalid_argument("invalid schema_version integer in kv"));
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checking after each digit keeps v small enough that the next multiplication fits in 64 bits.
    // "4294967296" fails on its last digit, one above the 32-bit maximum.
    if (v > UINT32_MAX) return fail(StoreError::invalid_argument("invalid schema_version integer in kv"));
  }
  return static_cast<std::uint32_t>(v);
}

// Creating kv first lets the query work on an empty database. A missing row reads as version 0,
// which makes every step run.
StoreResult<std::uint32_t> read_schema_version(sql::Connection& conn) {
  ZV_TRY(conn.exec(kCreateKv));
  ZV_ASSIGN_OR_RETURN(auto value, conn.query_row("SELECT v FROM kv WHERE k = ?1", [](const sql::Statement& st) { return st.get_bytes(0); },
                           kVersionKey));
  if (!value) return 0u;
  return parse_schema_version(*value);
}

StoreResult<bool> column_exists(sql::Connection& conn, std::string_view table, std::string_view column) {
  ZV_ASSIGN_OR_RETURN(auto st, conn.prepare("PRAGMA table_info(" + std::string(table) + ")"));
  for (;;) {
    ZV_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return false;
    ZV_ASSIGN_OR_RETURN(auto name, st.get_text(1));
    if (name == column) return true;
  }
}

// Runs in step 4 and again on each successful open, so every statement here must be harmless when
// repeated. The index follows the first group of columns because it needs norm_hash.
StoreResult<void> migrate_norm_columns(sql::Connection& conn) {
  static constexpr ColumnSpec first[] = {
      {"items", "norm_hash", "BLOB"},
      {"item_sync", "pin_val", "INTEGER"},
      {"items", "queued_add", "INTEGER NOT NULL DEFAULT 0"},
      {"items", "norm_src", "INTEGER NOT NULL DEFAULT 0"},
  };
  ZV_TRY(add_missing_columns(conn, first));
  ZV_TRY(conn.exec("CREATE INDEX IF NOT EXISTS idx_items_norm_hash ON items(norm_hash);"));
  // The trigger names outbox.payload before the column exists; SQLite resolves it only when the
  // trigger fires, by which time the next statement has added it.
  ZV_TRY(conn.exec(kSnapshotAddsTrigger));
  static constexpr ColumnSpec last[] = {{"outbox", "payload", "BLOB"}};
  return add_missing_columns(conn, last);
}

StoreResult<void> mark_queued_adds(sql::Connection& conn) {
  // Type 1 is the same op type that the snapshot trigger looks for.
  return conn.execute("UPDATE items SET queued_add = 1 WHERE id IN (SELECT item_id FROM outbox WHERE type = ?1)", 1);
}

StoreResult<void> init_norm_backfill_flag(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(auto any, conn.exists("SELECT 1 FROM items LIMIT 1"));
  // With items present the done flag is not set, so their backfill still counts as open; an empty
  // table has nothing to fill and is marked done at once.
  if (any) return {};
  return conn.execute("INSERT INTO kv (k, v) VALUES (?1, x'01') ON CONFLICT(k) DO UPDATE SET v = x'01'",
                      "norm_backfill_done");
}

// Runs the steps after from_version up to to_version, both capped by kMaxVersion; equal versions
// run none. From 10 the order is 11, 13, 14, 15, 16. Each step commits on its own, so after a
// failure the earlier ones stay and the next open goes on from the recorded version.
StoreResult<void> run_schema_steps(sql::Connection& conn, std::uint32_t from_version, std::uint32_t to_version) {
  for (std::uint32_t step = from_version + 1; step <= to_version && step <= kMaxVersion; ++step) {
    if (step == 12) continue;
    ZV_TRY(run_step_transaction(conn, step, from_version));
  }
  return {};
}

namespace {

// Whether the newest step has run: the columns it adds are there. Steps run in order, so the
// schema is then the current one whatever the version row says.
StoreResult<bool> newest_step_has_run(sql::Connection& conn) {
  // On an older schema without item_rich the answer is false, not an error, as column_exists
  // reports a missing table that way.
  ZV_ASSIGN_OR_RETURN(const bool ts, column_exists(conn, "item_rich", "ts"));
  ZV_ASSIGN_OR_RETURN(const bool op, column_exists(conn, "item_rich", "op"));
  return ts && op;
}

}  // namespace

StoreResult<void> migrate_schema(sql::Connection& conn) {
  // The result is kept whole because a damage error takes its own path below, while other errors,
  // such as a version that does not parse, end the migration.
  auto version = read_schema_version(conn);
  if (!version && is_damage_error(version.error())) {
    // The version row sits on a damaged page of `kv`. A schema that is already the newest one is
    // opened as it is, and nothing is written over the row; an older one cannot be migrated
    // without knowing where it stands, and fails with the damage.
    ZV_ASSIGN_OR_RETURN(const bool newest, newest_step_has_run(conn));
    if (!newest) return tl::unexpected(std::move(version).error());
    return migrate_norm_columns(conn);
  }
  if (!version) return tl::unexpected(std::move(version).error());
  const std::uint32_t v = *version;
  // A database from a newer build is refused before a step or the column repair can change it.
  if (v > kMaxVersion) return fail(StoreError::unsupported_schema(v, kMaxVersion));
  ZV_TRY(run_schema_steps(conn, v, kMaxVersion));
  // Every open, outside a transaction: repairs norm columns that an older build may have missed.
  return migrate_norm_columns(conn);
}

// Can be called repeatedly. SQLite uses the application index only for queries that write the same
// expression, TRIM(source_app) with COLLATE NOCASE, so a change here must be made in those queries
// too.
StoreResult<void> ensure_search_indexes(sql::Connection& conn) {
  // Every list orders by "last_used_at DESC, rowid DESC". An ascending index walked backwards
  // yields exactly that order (each index entry ends with the rowid), so a page is read straight
  // off the index; the schema's descending index ties rowids the other way round and makes every
  // listing sort each run of equal times. The application index carries the time for the same
  // reason: the filtered listing reads its first page without sorting every item of the app.
  return conn.exec(
      "DROP INDEX IF EXISTS idx_items_source_app;\n"
      "CREATE INDEX IF NOT EXISTS idx_items_used ON items(last_used_at);\n"
      "CREATE INDEX IF NOT EXISTS idx_items_app_used ON items(TRIM(source_app) COLLATE NOCASE, last_used_at);");
}

}  // namespace zorvane::store
