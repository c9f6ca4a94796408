/*
 * Keeps the remote descriptions of media items that have no local file in the `kv` table, so that
 * they outlast a sign-out and can be restored at the next sign-in to the same account. Each item
 * has one JSON record, keyed by prefix, account and item id, holding its pin, its last use and its
 * wire values. Detaching, listing and restoring work on one account, while clearing, dropping and
 * marking cover the records of all accounts. No function here opens a transaction, so steps that
 * belong together need one from the caller.
 */
#include "core/store/history/detached_media.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/history/internal/detached_media.hpp"

#include "base/expected_macros.hpp"
#include "base/log.hpp"

namespace zorvane::store {
namespace {

// The closing slash keeps one account from matching another whose id merely starts the same way:
// `AC/` is no prefix of `ACC/X1`.
std::string account_prefix(std::string_view account_id) {
  return std::string(kDetachedMediaPrefix) + std::string(account_id) + "/";
}

std::string all_records_glob() { return std::string(kDetachedMediaPrefix) + "*"; }

// The condition "the record is of an unpinned item", for the record value `v`. A value that is not
// valid JSON counts as unpinned; json_extract is never reached for it (CASE evaluates lazily).
std::string unpinned(std::string_view v) {
  // `v` is pasted into the SQL text, so it has to be a column name and never data. The cast is
  // there because records are stored as blobs, while the JSON functions are meant to read text.
  const std::string text = "CAST(" + std::string(v) + " AS TEXT)";
  return "CASE WHEN json_valid(" + text + ") THEN json_extract(" + text + ", '$.pinned_at') IS NULL ELSE 1 END";
}

// The query sets no order, so callers must not rely on the order of the records.
StoreResult<std::vector<sql::Bytes>> account_records(sql::Connection& conn, std::string_view account_id) {
  // A prefix test, not GLOB: "*", "?" and "[" in an account id are plain characters.
  return conn.query_rows("SELECT v FROM kv WHERE substr(k, 1, length(?1)) = ?1",
                         [](const sql::Statement& r) { return r.get_bytes(0); }, account_prefix(account_id));
}

void warn_corrupt_records(sql::Connection& conn) {
  auto n = conn.query_row(
      "SELECT COUNT(*) FROM kv WHERE k GLOB ?1 AND NOT json_valid(CAST(v AS TEXT))",
      [](const sql::Statement& r) { return r.get_i64(0); }, all_records_glob());
  // A failed count is ignored on purpose: it only feeds the log and must not stop the removal that
  // follows.
  if (n && n->value_or(0) > 0) {
    base::log_warn(std::to_string(**n) + " detached media record(s) are not valid JSON; treated as unpinned");
  }
}

}  // namespace

StoreResult<ItemSnapshot> parse_item_snapshot(std::span<const std::uint8_t> bytes) {
  auto parsed = json::from_json<ItemSnapshot>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return fail(StoreError::serialization(parsed.error().message));
  return std::move(*parsed);
}

// Writes one record per item without a local file, replacing an older one under the same key. The
// wire value whose remote id equals the item id comes first, since a false comparison sorts before
// a true one: for item B with remotes A, B and C the order is B, A, C. An item with no valid wire
// value gets no record.
StoreResult<std::uint64_t> detach_media_rows(sql::Connection& conn, std::string_view account_id) {
  // A wire value that is not valid JSON is left out instead of failing the whole sign-out.
  ZV_TRY(conn.execute(
      "INSERT OR REPLACE INTO kv (k, v) SELECT ?1 || id, CAST(json_object('pinned_at', pinned_at, 'last_used_at', "
      "last_used_at, 'items', json_group_array(json(CAST(wire AS TEXT)))) AS BLOB) FROM (SELECT items.id, "
      "items.pinned_at, items.last_used_at, media_remote.wire FROM items JOIN media_remote ON media_remote.item_id = "
      "items.id WHERE items.blob_path IS NULL AND json_valid(CAST(media_remote.wire AS TEXT)) ORDER BY items.id, "
      "media_remote.remote_id != items.id, media_remote.remote_id) GROUP BY id",
      account_prefix(account_id)));
  return static_cast<std::uint64_t>(conn.changes());
}

// A missing or non-string id gives an empty string, so callers need no separate error path.
std::string wire_item_id(const json::Value& wire) {
  const json::Value* v = wire.find("id");
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
}

std::string wire_item_kind(const json::Value& wire) {
  const json::Value* v = wire.find("kind");
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
}

// Only a failed query is returned as an error.
StoreResult<std::vector<json::Value>> list_detached_media(sql::Connection& conn, std::string_view account_id) {
  ZV_ASSIGN_OR_RETURN(auto records, account_records(conn, account_id));
  std::vector<json::Value> out;
  for (const auto& bytes : records) {
    // One unreadable record must not block every sign-in to the account: it is left out.
    auto snapshot = parse_item_snapshot(bytes);
    if (!snapshot) {
      base::log_warn("sync: skipped an unreadable detached media record: " + snapshot.error().message());
      continue;
    }
    for (auto& item : snapshot->items) out.push_back(std::move(item));
  }
  return out;
}

// Puts back the listed media items of one account and reports whether anything changed. An error
// from `insert` returns at once with earlier items already written, so undoing them depends on the
// caller's transaction.
StoreResult<bool> restore_detached_items(sql::Connection& conn, std::string_view account_id,
                                         const std::set<std::string>& ids, const RestoreItemInserter& insert) {
  if (ids.empty()) return false;
  ZV_ASSIGN_OR_RETURN(auto records, account_records(conn, account_id));
  bool changed = false;
  for (const auto& bytes : records) {
    auto parsed = parse_item_snapshot(bytes);
    if (!parsed) continue;  // left out by list_detached_media as well
    const ItemSnapshot& snapshot = *parsed;
    for (const auto& item : snapshot.items) {
      const std::string id = wire_item_id(item);
      const std::string kind = wire_item_kind(item);
      if (!ids.contains(id)) continue;
      if (kind != "image" && kind != "file") continue;
      ZV_ASSIGN_OR_RETURN(auto result, insert(conn, item));
      changed = changed || result.changed;
      // Only a newly inserted item takes over the stored pin and last use; one that already
      // existed keeps its own pin. `MAX` keeps the insert's time if it is the later one.
      if (result.inserted) {
        ZV_TRY(conn.execute("UPDATE items SET pinned_at = ?1, last_used_at = MAX(last_used_at, ?2)\nWHERE id = ?3",
                            snapshot.pinned_at, snapshot.last_used_at, id));
      }
    }
  }
  return changed;
}

// Takes pinned records as well, for every account.
StoreResult<std::uint64_t> clear_detached_media(sql::Connection& conn) {
  ZV_TRY(conn.execute("DELETE FROM kv WHERE k GLOB ?1", all_records_glob()));
  return static_cast<std::uint64_t>(conn.changes());
}

StoreResult<std::uint64_t> drop_unpinned_detached_media(sql::Connection& conn) {
  // The warning has to come first, because the delete below removes the very records it counts.
  warn_corrupt_records(conn);
  ZV_TRY(conn.execute("DELETE FROM kv WHERE k GLOB ?1 AND " + unpinned("v"), all_records_glob()));
  return static_cast<std::uint64_t>(conn.changes());
}

// Must run before `drop_unpinned_detached_media`, which deletes the records the ids are read from.
StoreResult<std::uint64_t> mark_detached_items_removed(sql::Connection& conn, std::int64_t seq) {
  // Wire entries are read only from valid records whose "items" is an array, and ids only from
  // entries that are objects, so that no stored value can make the statement fail.
  const std::string v = "CAST(kv.v AS TEXT)";
  // An id comes from the key, as the part after the account's slash (`ACC/X1` gives `X1`), or from
  // a wire entry, and `UNION` merges duplicates. An existing mark never goes back: a `del_seq` of
  // 12 stays 12 when `seq` is 9, and a null one counts as 0.
  ZV_TRY(conn.execute(
      "INSERT INTO item_sync (item_id, pin_seq, del_seq, user_removed) SELECT id, NULL, ?2, 1 FROM ("
      "SELECT substr(k, length(?1) + 1 + instr(substr(k, length(?1) + 1), '/')) AS id FROM kv WHERE k GLOB ?1 || '*' "
      "AND " + unpinned("v") +
          " UNION SELECT CASE WHEN wire.type = 'object' THEN json_extract(wire.value, '$.item.id') END FROM kv, "
          "json_each(CASE WHEN json_valid(" + v + ") THEN CASE WHEN json_type(" + v +
          ", '$.items') = 'array' THEN json_extract(" + v + ", '$.items') END END) AS wire WHERE kv.k GLOB ?1 || '*' "
          "AND " + unpinned("kv.v") +
          ") WHERE id IS NOT NULL AND id != '' ON CONFLICT(item_id) DO UPDATE SET del_seq = MAX(COALESCE(del_seq, 0), "
          "?2), user_removed = 1",
      std::string(kDetachedMediaPrefix), seq));
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace zorvane::store
