/*
 * Runs the queries on `media_remote`, which holds the remote copies of an item's media, and the
 * related questions about `items`, such as whether a blob is stored. Rows are tied to items by
 * item_id, and the `expired` flag decides which copy is preferred or left out. The functions work
 * on the caller's connection and begin no transaction, so a caller that needs several steps to
 * hold together must supply one.
 */
#include "core/store/media/media_remote.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/media/internal/media_remote.hpp"

#include "base/expected_macros.hpp"

namespace zorvane::store {

// There is no conflict clause, so a row that breaks a constraint comes back as an error. Without a
// thumbnail an empty optional is bound.
StoreResult<void> insert_media_remote(sql::Connection& conn, std::string_view remote_id, std::string_view item_id,
                                      std::string_view wire, std::optional<std::span<const std::uint8_t>> thumbnail) {
  std::optional<sql::Blob> thumb;
  if (thumbnail) thumb = sql::Blob(*thumbnail);
  return conn.execute("INSERT INTO media_remote (remote_id, item_id, wire, thumbnail) VALUES (?1, ?2, ?3, ?4)",
                      remote_id, item_id, sql::Blob(wire), thumb);
}

// Adds an image row that has no blob yet; attach_received_image can fill that in later. `?2`
// serves as both the creation and the last-used time. An item with the same id is left untouched
// and gives false.
StoreResult<bool> insert_remote_image_item(sql::Connection& conn, const RemoteImageItem& item) {
  std::optional<sql::Blob> norm;
  if (item.norm_hash) norm = sql::Blob(*item.norm_hash);
  ZV_TRY(conn.execute(
      "INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, sensitive, origin, hash, "
      "norm_hash, device_id, source_app, source_title, preview, width, height) VALUES (?1, ?2, ?2, 2, ?3, ?4, 0, 0, "
      "1, ?5, ?6, ?7, ?8, ?9, '', ?10, ?11) ON CONFLICT(id) DO NOTHING",
      item.id, item.created_at, item.category, item.size, sql::Blob(item.hash), norm, item.device_id,
      item.source_app, item.source_title, item.width, item.height));
  // DO NOTHING counts as no change, which is how an existing id is told from a new row. This must
  // be read before another statement runs on the connection.
  return conn.changes() != 0;
}

StoreResult<bool> media_remote_exists(sql::Connection& conn, std::string_view item_id, std::string_view remote_id) {
  ZV_ASSIGN_OR_RETURN(
      auto row, conn.query_row("SELECT EXISTS(SELECT 1 FROM media_remote WHERE item_id = ?1 AND remote_id = ?2)",
                               [](const sql::Statement& st) { return st.get_i64(0); }, item_id, remote_id));
  return row.value_or(0) != 0;
}

// The `expired = 0` condition makes only the first marking return true; a repeat or an unknown
// pair returns false.
StoreResult<bool> mark_media_remote_expired(sql::Connection& conn, std::string_view item_id,
                                            std::string_view remote_id) {
  ZV_TRY(conn.execute("UPDATE media_remote SET expired = 1 WHERE item_id = ?1 AND remote_id = ?2 AND expired = 0",
                      item_id, remote_id));
  return conn.changes() > 0;
}

// Succeeds without a change when the copy is not marked or does not exist.
StoreResult<void> clear_media_remote_expired(sql::Connection& conn, std::string_view item_id,
                                             std::string_view remote_id) {
  return conn.execute("UPDATE media_remote SET expired = 0 WHERE item_id = ?1 AND remote_id = ?2 AND expired = 1",
                      item_id, remote_id);
}

// The item itself stays, even when this was its last remote copy. An unknown id is not an error.
StoreResult<void> delete_media_remote(sql::Connection& conn, std::string_view remote_id) {
  return conn.execute("DELETE FROM media_remote WHERE remote_id = ?1", remote_id);
}

// Deletes items that exist only as remote copies and turns the others into purely local ones. If
// three items have remote copies and one of them has a blob, two are deleted, the third keeps its
// file, and the result is 2.
StoreResult<std::uint64_t> clear_remote_media(sql::Connection& conn) {
  // Must run before media_remote is emptied, since those rows show which items are remote-only.
  // The ids are read in full before any row is deleted.
  ZV_ASSIGN_OR_RETURN(auto ids, conn.query_rows(
                                    "SELECT id FROM items WHERE blob_path IS NULL\n"
                                    "  AND EXISTS (SELECT 1 FROM media_remote m WHERE m.item_id = items.id)",
                                    [](const sql::Statement& s) { return s.get_text(0); }));
  for (const auto& id : ids) ZV_TRY(conn.execute("DELETE FROM items WHERE id = ?1", id));
  // Without a remote copy a blob cannot be fetched again. Clearing the time takes it out of the
  // cache total and out of eviction.
  ZV_TRY(conn.execute("UPDATE items SET media_cached_at = NULL WHERE media_cached_at IS NOT NULL"));
  ZV_TRY(conn.execute("DELETE FROM media_remote"));
  return static_cast<std::uint64_t>(ids.size());
}

// Unexpired copies sort first, then the lowest remote_id. With `live_only` false an expired copy
// is still returned when there is no other; with it true the result is then empty.
StoreResult<std::optional<std::string>> media_remote_wire(sql::Connection& conn, std::string_view item_id,
                                                          bool live_only) {
  return conn.query_row(
      "SELECT wire FROM media_remote WHERE item_id = ?1 AND (expired = 0 OR NOT ?2)\n"
      "             ORDER BY expired, remote_id LIMIT 1",
      [](const sql::Statement& st) { return st.get<sql::TextOrBlobString>(0); },
      item_id, live_only);
}

// Picks by the same order as media_remote_wire; `automatic` leaves out expired copies. The cast is
// needed because `wire` is stored as a blob and read here as a text string.
StoreResult<std::optional<RemoteCopy>> media_remote_copy(sql::Connection& conn, std::string_view item_id,
                                                         bool automatic) {
  return conn.query_row(
      "SELECT remote_id, CAST(wire AS TEXT) FROM media_remote WHERE item_id = ?1 AND (?2 = 0 OR "
      "expired = 0) ORDER BY expired, remote_id LIMIT 1",
      [](const sql::Statement& r) { return r.row_as<RemoteCopy, std::string, std::string>(); }, item_id, automatic);
}

// Empty means no item of kind 2 or 3 with this id, which differs from false, an item without a
// blob.
StoreResult<std::optional<bool>> media_item_has_blob(sql::Connection& conn, std::string_view item_id) {
  return conn.query_row("SELECT blob_path IS NOT NULL FROM items WHERE id = ?1 AND kind IN (2, 3)",
                        [](const sql::Statement& st) { return st.get_bool(0); }, item_id);
}

// For callers that take a missing item as an error: the empty result becomes not_found.
StoreResult<bool> item_has_blob(sql::Connection& conn, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(auto r, media_item_has_blob(conn, item_id));
  if (!r) return tl::unexpected(StoreError::not_found(std::string(item_id)));
  return *r;
}

// Here a missing item, another kind and a missing blob are all just false.
StoreResult<bool> item_blob_exists(sql::Connection& conn, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(
      auto r, conn.query_row("SELECT EXISTS(SELECT 1 FROM items WHERE id = ?1 AND kind IN (2, 3) AND blob_path IS NOT NULL)",
                             [](const sql::Statement& st) { return st.get_bool(0); }, item_id));
  return r.value_or(false);
}

// Unlike media_item_has_blob this accepts an item of any kind.
StoreResult<std::optional<bool>> item_blob_present(sql::Connection& conn, std::string_view item_id) {
  return conn.query_row("SELECT blob_path IS NOT NULL FROM items WHERE id = ?1",
                        [](const sql::Statement& r) { return r.get_bool(0); }, item_id);
}

StoreResult<std::optional<ItemKindBlob>> item_kind_and_blob(sql::Connection& conn, std::string_view item_id) {
  return conn.query_row("SELECT kind, blob_path IS NOT NULL FROM items WHERE id = ?1",
                        [](const sql::Statement& st) { return st.row_as<ItemKindBlob, std::int64_t, bool>(); },
                        item_id);
}

// Only whether held_until is set matters; its time is not compared with the clock, so a time in
// the past still counts. EXISTS yields a row even for an unknown item, which therefore reads as
// false and not as empty.
StoreResult<std::optional<bool>> text_add_held(sql::Connection& conn, std::string_view item_id) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM outbox o JOIN items i ON i.id = o.item_id\n"
                        "         WHERE o.item_id = ?1 AND o.type = 1 AND o.held_until IS NOT NULL AND i.kind = 1)",
                        [](const sql::Statement& st) { return st.get_bool(0); }, item_id);
}

// The left join keeps items without an upload; their four upload columns are NULL, hence the
// optional types. If the first EXISTS is true and the second false, all remote copies have
// expired.
StoreResult<std::optional<MediaSyncRow>> media_sync_row(sql::Connection& conn, std::string_view item_id) {
  return conn.query_row(
      "SELECT i.blob_path IS NOT NULL, u.state, u.blocks_done, u.plan, u.failure, i.kind,\n"
      "           EXISTS (SELECT 1 FROM media_remote WHERE item_id = i.id),\n"
      "           EXISTS (SELECT 1 FROM media_remote WHERE item_id = i.id AND expired = 0)\n"
      "         FROM items i LEFT JOIN media_upload u ON u.item_id = i.id WHERE i.id = ?1 AND i.kind IN (2, 3)",
      [](const sql::Statement& st) {
        // The types are matched to the selected columns by position, so the query, this list and
        // the fields of MediaSyncRow must change together.
        return st.row_as<MediaSyncRow, bool, std::optional<std::string>, std::optional<std::int64_t>,
                         std::optional<sql::Bytes>, std::optional<std::string>, std::int64_t, bool, bool>();
      },
      item_id);
}

}  // namespace zorvane::store
