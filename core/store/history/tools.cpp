/*
 * Answers the store's counting, export and sync-state questions, and rebuilds text items from the
 * indexes and bodies when their row in `items` cannot be read. An export walks `items` or
 * `item_bodies` in rowid order, the caller passing the last rowid it received to get the next
 * page, while the keys merged from three indexes are joined to those pages by rowid. Damage to a
 * body, a rich form or an index scan is absorbed where something useful remains; other database
 * errors are passed up. The sync note is the one piece of state held in memory, and its mutex
 * guards each access here.
 */
#include "core/store/history/tools.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <map>

#include "base/expected_macros.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/internal/item_keys.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/history/items.hpp"
#include "core/sync/server_url.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "crypto/keys.hpp"

namespace zorvane::store {
namespace {

// A query that yields no row counts as 0.
StoreResult<std::uint64_t> count_of(sql::Connection& conn, std::string_view sql) {
  ZV_ASSIGN_OR_RETURN(auto n, conn.query_row(sql, [](const sql::Statement& r) { return r.get_i64(0); }));
  return non_negative(n.value_or(0));
}

bool is_blank(std::string_view s) { return base::trim_white_space(s).empty(); }

}  // namespace

// Spellings that differ only in outer spaces or ASCII case form one group, so '  Code.EXE ' and
// 'code.exe' give one entry with a count of 2. With a single MAX in the query, SQLite takes the
// bare TRIM(source_app) from the row that supplied the maximum, so the spelling and the name
// returned belong together when a name exists.
StoreResult<std::vector<SourceAppCount>> Store::source_apps() {
  auto conn = read();
  return conn->query_rows(
      "SELECT TRIM(source_app), COUNT(*), MAX(source_app_name) FROM items\n"
      "WHERE source_app IS NOT NULL AND TRIM(source_app) <> ''\n"
      "GROUP BY lower(TRIM(source_app))\n"
      "ORDER BY 2 DESC, lower(TRIM(source_app))",
      [](const sql::Statement& r) -> StoreResult<SourceAppCount> {
        ZV_ASSIGN_OR_RETURN(auto row, (r.columns<std::string, std::int64_t, std::optional<std::string>>()));
        auto& [app, count, name] = row;
        SourceAppCount c{std::move(app), std::move(name), non_negative(count)};
        // MAX skips NULL but can still pick a name made only of white space, which is reported as
        // no name.
        if (c.app_name && is_blank(*c.app_name)) c.app_name.reset();
        return c;
      });
}

// Rows of origin 0 are gathered under '' whatever device_id they carry, the same value a search
// takes to mean this device.
StoreResult<std::vector<DeviceCount>> Store::device_counts() {
  auto conn = read();
  return conn->query_rows(
      "SELECT CASE WHEN origin = 0 THEN '' ELSE device_id END AS d, COUNT(*) FROM items\n"
      "GROUP BY d ORDER BY 2 DESC, d",
      [](const sql::Statement& r) -> StoreResult<DeviceCount> {
        ZV_ASSIGN_OR_RETURN(auto row, (r.columns<std::string, std::int64_t>()));
        auto& [d, count] = row;
        return DeviceCount{std::move(d), non_negative(count)};
      });
}

namespace {

// Needs e.rowid to be set already. An item with no stored text ends with no text and
// text_unreadable false; the flag is true only when damage hid the text and the preview could not
// replace it.
StoreResult<void> read_export_text(sql::Connection& conn, ExportRow& e, std::string preview, std::int64_t char_count) {
  ZV_ASSIGN_OR_RETURN(auto read, read_readable_text(conn, e.rowid, std::move(preview), char_count));
  e.text = std::move(read.text);
  e.text_unreadable = read.unreadable;
  return {};
}

// Whether the item has an HTML or RTF form; a damaged page of the rich forms reads as none (the
// item is exported as plain text).
StoreResult<bool> export_has_rich(sql::Connection& conn, std::string_view id) {
  auto rich = conn.exists("SELECT 1 FROM item_rich WHERE item_id = ?1 AND (html IS NOT NULL OR rtf IS NOT NULL)", id);
  // Only damage is turned into "none"; another error still reaches the caller, so a passing
  // failure does not silently drop formatting from an export.
  if (!rich && sql::is_damage_error(rich.error())) return false;
  return rich;
}

}  // namespace

// Pages by rowid rather than by offset, so a page costs the same however deep it lies and
// deletions between calls shift nothing. Passing 0 starts at rowid 1.
StoreResult<std::vector<ExportRow>> Store::export_page(std::int64_t after_rowid, std::uint32_t page_size) {
  // No rowid can follow the largest one, and adding 1 to it below would overflow a signed integer.
  if (after_rowid == INT64_MAX) return std::vector<ExportRow>{};
  auto conn = read();
  // "rowid >= after + 1", not "rowid > after": SQLite seeks the first row of a ">" range through
  // the page that holds `after`, so on a damaged file the row after a damaged page could be read
  // only by a lookup of its own; a ">=" seek goes straight to the page of the row it asks for.
  // The body and the rich forms are read a row at a time, so that a damaged page of theirs costs
  // only what it holds.
  return conn->query_rows(
      "SELECT i.rowid, i.id, i.kind, i.category, i.preview, i.char_count, i.source_app, i.source_app_name,\n"
      "i.device_id, i.origin, i.pinned_at, i.created_at, i.last_used_at,\n"
      "(i.blob_path IS NOT NULL OR (i.kind = 3 AND i.origin = 0))\n"
      "FROM items i\n"
      "WHERE i.rowid >= ?1 ORDER BY i.rowid LIMIT ?2",
      [&conn](const sql::Statement& r) -> StoreResult<ExportRow> {
        // The kind first (it says whether the text is read), then the columns in order.
        ExportRow e;
        ZV_ASSIGN_OR_RETURN(auto kind, r.get_i64(2));
        e.kind = kind_from_db(kind);
        ZV_ASSIGN_OR_RETURN(auto head, (r.columns<std::int64_t, std::string>()));
        std::tie(e.rowid, e.id) = std::move(head);
        ZV_ASSIGN_OR_RETURN(auto category, r.get_i64(3));
        e.category = category_from_db(category);
        // Starts at column 6, source_app, and runs to the end of the SELECT list; the tuple's
        // types must keep that list's order. Columns 4 and 5, preview and char_count, are left for
        // the text branch.
        ZV_ASSIGN_OR_RETURN(auto rest, (r.columns<std::optional<std::string>, std::optional<std::string>, std::string,
                                                  std::int64_t, std::optional<std::int64_t>, std::int64_t, std::int64_t,
                                                  bool>(6)));
        auto& [app, app_name, device, origin, pinned, created, used, media] = rest;
        e.source_app = std::move(app);
        e.source_app_name = std::move(app_name);
        e.device_id = std::move(device);
        e.this_device = origin == 0;
        e.pinned = pinned.has_value();
        e.created_at = created;
        e.last_used_at = used;
        e.has_media = media;
        // Other kinds keep the default text, text_unreadable and has_rich. The two reads below use
        // the rowid and id filled in above, so they must come after them.
        if (e.kind == ItemKindCode::Text) {
          ZV_ASSIGN_OR_RETURN(auto shown, (r.columns<std::string, std::int64_t>(4)));
          auto& [preview, chars] = shown;
          ZV_TRY(read_export_text(*conn, e, std::move(preview), chars));
          ZV_ASSIGN_OR_RETURN(e.has_rich, export_has_rich(*conn, e.id));
        }
        return e;
      },
      after_rowid + 1, page_size);
}

// Never touches `items`, so it also returns bodies whose item row is unreadable. Rows with NULL
// text are skipped, which leaves gaps in the rowids: continue from the last rowid returned, not
// from a count.
StoreResult<std::vector<ExportBody>> Store::export_bodies(std::int64_t after_rowid, std::uint32_t page_size) {
  if (after_rowid == INT64_MAX) return std::vector<ExportBody>{};
  auto conn = read();
  // ">=" for the reason export_page gives.
  return conn->query_rows(
      "SELECT item_rowid, text FROM item_bodies WHERE item_rowid >= ?1 AND text IS NOT NULL\n"
      "ORDER BY item_rowid LIMIT ?2",
      [](const sql::Statement& r) { return r.row_as<ExportBody, std::int64_t, std::string>(); }, after_rowid + 1,
      page_size);
}

namespace {

// What one index of `items` holds of each row, read without the table; what an index read before
// it met a damaged page of its own is kept.
template <class Set>
StoreResult<void> read_index_keys(sql::Connection& conn, std::string_view sql, std::map<std::int64_t, ExportKey>& keys,
                                  Set set) {
  // The query must give the rowid as column 0; `set` reads its own fields from column 1 onwards.
  ZV_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  for (;;) {
    auto row = st.step();
    // Damage ends this index's scan as a success, so the following indexes are still read and can
    // fill in what this one lacks.
    if (!row && sql::is_damage_error(row.error())) return {};
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
    ZV_ASSIGN_OR_RETURN(auto rowid, st.get_i64(0));
    // Creates the entry at the first index that knows the rowid and extends it at later ones, so
    // any field may stay unset.
    ZV_TRY(set(keys[rowid], st));
  }
}

}  // namespace

// Scans three whole indexes, so the cost grows with the history. INDEXED BY makes SQLite refuse
// the query rather than choose another plan, which could go through the damaged table. If a page
// of the id index is lost, its rows can still appear with kind, category and times but no id.
StoreResult<std::map<std::int64_t, ExportKey>> read_item_keys(sql::Connection& conn) {
  std::map<std::int64_t, ExportKey> keys;
  ZV_TRY(read_index_keys(conn, "SELECT rowid, id FROM items INDEXED BY sqlite_autoindex_items_1", keys,
                         [](ExportKey& k, const sql::Statement& r) -> StoreResult<void> {
                           ZV_ASSIGN_OR_RETURN(k.id, r.get_text(1));
                           return {};
                         }));
  ZV_TRY(read_index_keys(conn, "SELECT rowid, kind, created_at FROM items INDEXED BY idx_items_kind_created", keys,
                         [](ExportKey& k, const sql::Statement& r) -> StoreResult<void> {
                           ZV_ASSIGN_OR_RETURN(auto cols, (r.columns<std::int64_t, std::int64_t>(1)));
                           k.kind = kind_from_db(std::get<0>(cols));
                           k.created_at = std::get<1>(cols);
                           return {};
                         }));
  ZV_TRY(read_index_keys(conn, "SELECT rowid, category, last_used_at FROM items INDEXED BY idx_items_cat", keys,
                         [](ExportKey& k, const sql::Statement& r) -> StoreResult<void> {
                           ZV_ASSIGN_OR_RETURN(auto cols, (r.columns<std::int64_t, std::int64_t>(1)));
                           k.category = category_from_db(std::get<0>(cols));
                           k.last_used_at = std::get<1>(cols);
                           return {};
                         }));
  return keys;
}

// The id index stores the rowid beside the id, so the lookup succeeds even when the item's own row
// is damaged. An unknown id gives an empty optional.
StoreResult<std::optional<std::int64_t>> item_rowid_by_id(sql::Connection& conn, std::string_view id) {
  return conn.query_row("SELECT rowid FROM items INDEXED BY sqlite_autoindex_items_1 WHERE id = ?1",
                        [](const sql::Statement& r) { return r.get_i64(0); }, id);
}

StoreResult<std::optional<std::string>> read_body_text(sql::Connection& conn, std::int64_t rowid) {
  ZV_ASSIGN_OR_RETURN(auto body, conn.query_row("SELECT text FROM item_bodies WHERE item_rowid = ?1",
                                                [](const sql::Statement& r) { return r.get_opt_text(0); }, rowid));
  // Flattens two cases into one: no body row, and a body row whose text is NULL.
  return body.value_or(std::nullopt);
}

// The preview replaces a damaged body only when it holds the whole text, judged by comparing its
// length with char_count. "pinned first" with a char_count of 12 is accepted; the same preview
// with a char_count of 5000 is reported unreadable.
StoreResult<ReadableText> read_readable_text(sql::Connection& conn, std::int64_t rowid, std::string preview,
                                             std::int64_t char_count) {
  auto body = read_body_text(conn, rowid);
  if (body) return ReadableText{std::move(*body), false};
  if (!sql::is_damage_error(body.error())) return fail(std::move(body).error());
  // Counts Unicode scalars, not bytes, so "é" is 1. A negative char_count is clamped to 0 before
  // the cast, which would otherwise wrap to a huge number.
  if (base::utf8_scalar_count(preview) == static_cast<std::size_t>(std::max<std::int64_t>(char_count, 0))) {
    return ReadableText{std::move(preview), false};
  }
  return ReadableText{std::nullopt, true};
}

// An id is required, since later calls address the item by it. An unknown kind is accepted as text
// because the caller already holds a text for it; a known kind other than text is refused.
std::optional<HistoryItem> history_item_from_keys(const ExportKey& key, std::string_view text) {
  if (!key.id || (key.kind && *key.kind != ItemKindCode::Text)) return std::nullopt;
  HistoryItem item;
  item.id = *key.id;
  item.kind = ItemKindCode::Text;
  item.category = key.category.value_or(CategoryCode::Text);
  // The stored preview and count are in the unreadable row, so both are computed again from the
  // text.
  const TextMetrics metrics = text_metrics(text);
  item.preview = metrics.preview;
  item.char_count = metrics.char_count;
  // Each time stands in for the other: with only last_used_at known as 1500, both become 1500, and
  // with neither known both are 0.
  item.created_at = key.created_at.value_or(key.last_used_at.value_or(0));
  item.last_used_at = key.last_used_at.value_or(item.created_at);
  // The indexes read here do not give the origin, so the item is not claimed as this device's.
  item.is_local = false;
  return item;
}

// An empty result means nothing could be rebuilt: the id is unknown, the kind is not text, the
// body is damaged or it holds no text. Damage met while looking up the id is returned as an error
// instead.
StoreResult<std::optional<ItemContent>> text_content_from_keys(sql::Connection& conn, std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto rowid, item_rowid_by_id(conn, id));
  if (!rowid) return std::optional<ItemContent>{};
  ZV_ASSIGN_OR_RETURN(const auto keys, read_item_keys(conn));
  const auto key = keys.find(*rowid);
  // A missing entry or an unset kind does not stop the read; only a kind known to be something
  // else does.
  if (key != keys.end() && key->second.kind && *key->second.kind != ItemKindCode::Text) {
    return std::optional<ItemContent>{};
  }
  auto text = read_body_text(conn, *rowid);
  if (!text && sql::is_damage_error(text.error())) return std::optional<ItemContent>{};
  if (!text) return fail(std::move(text).error());
  if (!*text) return std::optional<ItemContent>{};
  ItemContent c;
  c.id = std::string(id);
  c.text = std::move(*text);
  c.kind = ItemKindCode::Text;
  return c;
}

StoreResult<std::map<std::int64_t, ExportKey>> Store::export_keys() {
  auto conn = read();
  return read_item_keys(*conn);
}

StoreResult<std::uint64_t> Store::sync_status_counts() {
  auto conn = read();
  return count_of(*conn, "SELECT COUNT(*) FROM outbox");
}

// The join leaves out uploads whose item no longer exists.
StoreResult<std::uint64_t> Store::quota_failed_uploads() {
  auto conn = read();
  return count_of(*conn,
                  "SELECT COUNT(*) FROM media_upload u JOIN items i ON i.id = u.item_id\n"
                  "WHERE u.failure = 'quota'");
}

StoreResult<std::optional<SyncState>> Store::get_sync_state() {
  auto conn = read();
  return load_sync_state(*conn);
}

// The URL is stored as given, so callers must pass it normalised, or sync_session_state will not
// match it. The strings are copied before the lock is taken, and the note is replaced whole, so a
// reader never sees one account's id with another's flag.
void Store::set_sync_server_note(std::string_view account_id, std::string_view server_url, bool flag) {
  SyncServerNote note{std::string(account_id), std::string(server_url), static_cast<std::uint8_t>(flag ? 1 : 0)};
  base::MutexLock lock(sync_server_note_mutex_);
  sync_server_note_ = std::move(note);
}

// Returns the noted flag, 0 or 1, when both account and server match, and 2 when there is no note
// for that pair.
std::uint8_t Store::sync_session_state(std::string_view account_id, std::string_view server_url) const {
  base::MutexLock lock(sync_server_note_mutex_);
  if (!sync_server_note_ || sync_server_note_->account_id != account_id) return 2;
  // The note keeps the normalised form; a URL that does not normalise matches nothing.
  const auto url = sync::normalize_server_url(server_url);
  if (!url || *url != sync_server_note_->server_url) return 2;
  return sync_server_note_->flag;
}

// Only a matching note of 0 turns an enabled row off; the 2 of an absent note counts as active.
bool Store::file_sync_active(const SyncState& row) const {
  return row.enabled && sync_session_state(row.account_id, row.server_url) != 0;
}

}  // namespace zorvane::store
