/*
 * Answers the store's summary and export queries, installs the key used for item hashes, and
 * remembers what is known about the current sync server. The queries each take a connection from
 * read(), while the key installation holds the writer from its login checks through any rehash.
 * The server note lives in memory under its own mutex: set_sync_server_note replaces it,
 * sync_session_state looks it up by account and URL, and file_sync_active combines that answer
 * with the stored sync row.
 */
#include "core/store/tools.hpp"

#include "base/expected_macros.hpp"
#include "core/store/hash_keys.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/sync/server_url.hpp"
#include "base/text.hpp"
#include "crypto/keys.hpp"

namespace zorvane::store {
namespace {

// A query that yields no row counts as 0; a read error is passed on to the caller.
StoreResult<std::uint64_t> count_of(sql::Connection& conn, std::string_view sql) {
  ZV_ASSIGN_OR_RETURN(auto n, conn.query_row(sql, [](const sql::Statement& r) { return r.get_i64(0); }));
  return non_negative(n.value_or(0));
}

bool is_blank(std::string_view s) { return base::trim_white_space(s).empty(); }

}  // namespace

// Groups names without regard to ASCII case or surrounding spaces, so "Firefox" and " firefox"
// form one entry with count 2. In SQLite a plain column beside a single MAX comes from the row
// holding the maximum, so the spelling returned belongs to the row with the greatest app name.
// Equal counts are ordered by name to keep the list stable.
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
        // MAX skips NULL but not blank text, so a group whose names are all blank arrives here
        // with a blank name and is reported as having none.
        if (c.app_name && is_blank(*c.app_name)) c.app_name.reset();
        return c;
      });
}

// Items of origin 0 share the empty id whatever their device_id says. Three of those and two from
// device "A" give ("", 3), then ("A", 2).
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

StoreResult<std::vector<ExportRow>> Store::export_page(std::int64_t after_rowid, std::uint32_t page_size) {
  // No rowid can be greater, and after_rowid + 1 below would overflow.
  if (after_rowid == INT64_MAX) return std::vector<ExportRow>{};
  auto conn = read();
  // "rowid >= after + 1", not "rowid > after": SQLite seeks the first row of a ">" range through
  // the page that holds `after`, so on a damaged file the row after a damaged page could be read
  // only by a lookup of its own; a ">=" seek goes straight to the page of the row it asks for.
  return conn->query_rows(
      "SELECT i.rowid, i.id, i.kind, i.category, b.text, i.source_app, i.source_app_name,\n"
      "i.device_id, i.origin, i.pinned_at, i.created_at, i.last_used_at,\n"
      "(i.blob_path IS NOT NULL OR (i.kind = 3 AND i.origin = 0)),\n"
      "EXISTS (SELECT 1 FROM item_rich WHERE item_id = i.id AND (html IS NOT NULL OR rtf IS NOT NULL))\n"
      "FROM items i LEFT JOIN item_bodies b ON b.item_rowid = i.rowid\n"
      "WHERE i.rowid >= ?1 ORDER BY i.rowid LIMIT ?2",
      [](const sql::Statement& r) -> StoreResult<ExportRow> {
        // The kind first (it says whether the text is read), then the columns in order.
        ExportRow e;
        ZV_ASSIGN_OR_RETURN(auto kind, r.get_i64(2));
        e.kind = kind_from_db(kind);
        ZV_ASSIGN_OR_RETURN(auto head, (r.columns<std::int64_t, std::string>()));
        std::tie(e.rowid, e.id) = std::move(head);
        ZV_ASSIGN_OR_RETURN(auto category, r.get_i64(3));
        e.category = category_from_db(category);
        if (e.kind == ItemKindCode::Text) {
          // Other kinds leave the text empty without reading the column. A text item with no body
          // row also gets none, because the LEFT JOIN yields NULL.
          ZV_ASSIGN_OR_RETURN(e.text, r.get_opt_text(4));
        }
        // Reads result columns 5 to 13, so these nine types must keep the order of the SELECT
        // list.
        ZV_ASSIGN_OR_RETURN(auto rest, (r.columns<std::optional<std::string>, std::optional<std::string>, std::string,
                                                  std::int64_t, std::optional<std::int64_t>, std::int64_t, std::int64_t,
                                                  bool, bool>(5)));
        auto& [app, app_name, device, origin, pinned, created, used, media, rich] = rest;
        e.source_app = std::move(app);
        e.source_app_name = std::move(app_name);
        e.device_id = std::move(device);
        e.this_device = origin == 0;
        e.pinned = pinned.has_value();
        e.created_at = created;
        e.last_used_at = used;
        // True for a file item of origin 0 even when it has no blob path.
        e.has_media = media;
        e.has_rich = rich;
        return e;
      },
      after_rowid + 1, page_size);
}

StoreResult<std::uint64_t> Store::sync_status_counts() {
  auto conn = read();
  return count_of(*conn, "SELECT COUNT(*) FROM outbox");
}

StoreResult<std::uint64_t> Store::quota_failed_uploads() {
  auto conn = read();
  // The join leaves out upload rows whose item no longer exists.
  return count_of(*conn,
                  "SELECT COUNT(*) FROM media_upload u JOIN items i ON i.id = u.item_id\n"
                  "WHERE u.failure = 'quota'");
}

StoreResult<std::optional<SyncState>> Store::get_sync_state() {
  auto conn = read();
  return load_sync_state(*conn);
}

StoreResult<void> Store::install_hash_key(std::span<const std::uint8_t, 32> data_key, std::string_view account_id,
                                          const std::shared_ptr<const ResetGeneration>& generation) {
  const Key32 key = crypto::derive_hash_key(Key32(data_key));
  auto w = writer();
  const auto not_logged_in = [] { return fail(StoreError::invalid_argument("not logged in to sync")); };
  // Compares the pointers, not their contents: a caller holding a different generation from the
  // writer's is refused, even if the account id would still match.
  if (generation != w.reset_generation()) return not_logged_in();
  ZV_ASSIGN_OR_RETURN(auto state, load_sync_state(w.conn()));
  if (!state || state->account_id != account_id) return not_logged_in();

  HashKey slot{};
  std::copy(key.data(), key.data() + key.size(), slot.begin());
  // The key is in place before the rehash starts, so an error further down returns with the new
  // key already installed.
  set_hash_key(slot);
  // Clears the local copy so the key bytes do not linger on the stack.
  wipe_bytes(slot.data(), slot.size());

  ZV_ASSIGN_OR_RETURN(auto dirty, is_hash_dirty(w.conn()));
  if (!dirty) return {};
  return sql::run_transaction(w.conn(), kBeginMode, [&](sql::Transaction& tx) -> StoreResult<void> {
    ZV_TRY(rehash_text_items(tx.conn(), key.span()));
    return {};
  });
}

// Only one note is kept, so a new account or server replaces the last. server_url must already be
// normalised, because lookups compare it with a normalised URL.
void Store::set_sync_server_note(std::string_view account_id, std::string_view server_url, bool flag) {
  SyncServerNote note{std::string(account_id), std::string(server_url), static_cast<std::uint8_t>(flag ? 1 : 0)};
  base::MutexLock lock(sync_server_note_mutex_);
  sync_server_note_ = std::move(note);
}

std::uint8_t Store::sync_session_state(std::string_view account_id, std::string_view server_url) const {
  base::MutexLock lock(sync_server_note_mutex_);
  // 2 means nothing is known for this account and server; otherwise the result is the noted flag,
  // 0 or 1.
  if (!sync_server_note_ || sync_server_note_->account_id != account_id) return 2;
  // The note keeps the normalised form; a URL that does not normalise matches nothing.
  const auto url = sync::normalize_server_url(server_url);
  if (!url || *url != sync_server_note_->server_url) return 2;
  return sync_server_note_->flag;
}

bool Store::file_sync_active(const SyncState& row) const {
  // Only a noted 0 turns file sync off for an enabled row; the unknown state 2 counts as active.
  return row.enabled && sync_session_state(row.account_id, row.server_url) != 0;
}

}  // namespace zorvane::store
