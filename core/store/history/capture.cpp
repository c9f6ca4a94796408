/*
 * Turns a captured text into a history item, either by reusing one already stored or by inserting
 * a new one. insert_item turns away unusable captures, then opens one write transaction that looks
 * for the text by exact hash and, failing that, by comparing the bodies of items with the same
 * normalised hash. Either way the duplicates are deleted, the latest pin among them passes to the
 * item that stays, and the change is logged for peers and queued for the cloud unless the item is
 * local-only. The cached item count and the media files are touched only after the commit.
 */
#include "core/store/history/capture.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/history/items.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/history/internal/capture.hpp"
#include "core/store/history/internal/delete.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/history/internal/rich.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "core/store/journal/internal/sync_marks.hpp"
#include "core/store/history/rich.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::store {
namespace {

constexpr auto kTextKind = static_cast<std::uint8_t>(ItemKindCode::Text);

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// No pin ranks below any pin: none and 5 give 5, while two empty values stay empty.
std::optional<std::int64_t> max_pin(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// `hash` stands for the exact text, `norm_hash` for its normalised form, by which near duplicates
// are found.
struct TextHashes {
  HashKey hash;
  HashKey norm_hash;
};

// Local-only items are hashed with a leading 0x00, so that they never deduplicate against shared
// items (whose hashes have no such byte).
TextHashes text_hashes(const Store& store, std::string_view text, bool shareable) {
  // The exact hash uses whichever key content_hash picks, the norm hash the local key, so a change
  // of the peer key leaves stored norm hashes valid.
  if (shareable) return {store.content_hash(kTextKind, base::text_bytes(text)), store.local_norm_hash(text)};
  static constexpr std::uint8_t kLocalOnly[] = {0x00, kTextKind};
  const std::string normalized = base::normalize_text(text);
  return {base::hmac_sha256(store.local_hash_key(), {kLocalOnly, base::text_bytes(text)}),
          base::hmac_sha256(store.local_hash_key(), {kLocalOnly, base::text_bytes(normalized)})};
}

// Gives no value when no text item has this hash.
StoreResult<std::optional<std::string>> item_id_by_hash(sql::Connection& conn, const HashKey& hash) {
  return conn.query_row("SELECT id FROM items WHERE hash = ?1 AND kind = ?2",
                        [](const sql::Statement& r) { return r.get_text(0); }, sql::Blob(hash),
                        std::int64_t{kTextKind});
}

// Reads one item in the form that items_with_norm_hash returns, for an item which that search did
// not find.
StoreResult<std::optional<CandidateRow>> candidate_row(sql::Connection& conn, std::string_view id) {
  return conn.query_row(
      "SELECT pinned_at, blob_path FROM items WHERE id = ?1",
      [&](const sql::Statement& r) -> StoreResult<CandidateRow> {
        ZV_ASSIGN_OR_RETURN(auto cols, (r.columns<std::optional<std::int64_t>, std::optional<std::string>>()));
        return CandidateRow{std::get<0>(cols), std::string(id), std::move(std::get<1>(cols))};
      },
      id);
}

// A missing item and an unpinned one both give an empty result.
StoreResult<std::optional<std::int64_t>> pinned_at_of(sql::Connection& conn, std::string_view id) {
  ZV_ASSIGN_OR_RETURN(const auto r, conn.query_row("SELECT pinned_at FROM items WHERE id = ?1",
                                                   [](const sql::Statement& row) { return row.get_opt_i64(0); }, id));
  return r.value_or(std::nullopt);
}

// What a capture's transaction did: `item_count` becomes the cached count after the commit, still
// under the writer; the files go once the writer is released.
struct Committed {
  IngestOutcome outcome;
  std::vector<RemovedMedia> media;
  std::optional<std::uint64_t> item_count;  // the new cached item count, when it changed
};

// Brings `existing` up to date with the new capture and deletes every other candidate as its
// duplicate. The text of the item is left as it is; its use time, its rich forms and possibly its
// pin change.
StoreResult<Committed> reuse_item(sql::Transaction& tx, const std::string& existing,
                                  const std::vector<CandidateRow>& candidates, std::int64_t at,
                                  const std::optional<CapturedRich>& rich, bool shareable) {
  sql::Connection& conn = tx.conn();
  Committed c;
  std::vector<CandidateRow> others;
  std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(others),
               [&](const CandidateRow& r) { return r.id != existing; });
  if (!others.empty()) {
    // Read from the table because `candidates` need not contain `existing`, for instance when only
    // its exact hash matched.
    ZV_ASSIGN_OR_RETURN(const std::optional<std::int64_t> own_pin, pinned_at_of(conn, existing));
    ZV_ASSIGN_OR_RETURN(c.outcome.removed, delete_replaced_items(conn, others, c.media));
    std::optional<std::int64_t> p = own_pin;
    // With 500 on the reused item and 600 on a duplicate, 600 is written and logged. The other way
    // round the pin is already the latest and nothing is written.
    for (const auto& row : candidates) p = max_pin(p, row.pinned_at);
    if (p && p != own_pin) {
      ZV_TRY(conn.execute("UPDATE items SET pinned_at = ?1 WHERE id = ?2", *p, existing));
      if (shareable) {
        ZV_TRY(log_peer_op_for_item(conn, existing, true, *p));
        ZV_TRY(record_item_op(conn, existing, true, *p));
      }
    }
    // Counted only when duplicates were deleted. Otherwise the number of items is the same,
    // item_count stays empty and the cached count is left alone.
    ZV_ASSIGN_OR_RETURN(const std::int64_t count, count_items(conn));
    c.item_count = non_negative(count);
  }
  ZV_TRY(conn.execute("UPDATE items SET last_used_at = ?1 WHERE id = ?2", at, existing));

  // The reused item's rich forms are always those of the latest capture (none included), stamped
  // above whatever stamp they had.
  ZV_ASSIGN_OR_RETURN(const auto stamp, rich_stamp(conn, existing));
  const std::int64_t ts = next_rich_ts(at, stamp);
  // insert_new_item uses the item's id as the id of its Add op, so this later op on the item gets
  // an id of its own.
  const std::string op = base::new_ulid(base::now_ms());
  ZV_TRY(upsert_item_rich(conn, existing, rich, ts, op));
  if (shareable) ZV_TRY(append_local_op(conn, OpFields{op, existing, {}, ts, PeerOpKind::Format}));

  ZV_ASSIGN_OR_RETURN(c.outcome.top_id, latest_item_id(conn));
  c.outcome.status = IngestStatus::Deduplicated;
  c.outcome.item_id = existing;
  return c;
}

}  // namespace

// Writes the item row and then its body, two statements that belong in one transaction of the
// caller. Returns false only for a cloud item whose id is already stored; other conflicts are
// errors.
StoreResult<bool> insert_text_item(sql::Connection& conn, const NewTextItem& item) {
  const auto size = static_cast<std::int64_t>(item.text.size());
  const TextMetrics& m = item.metrics;
  switch (item.from) {
    case NewTextItem::From::Capture: {
      // The placeholders do not follow the column order: ?12 is the pin, the second column. A bind
      // must match the number and not the position.
      ZV_ASSIGN_OR_RETURN(auto insert, conn.prepare(
          "INSERT INTO items (id, pinned_at, last_used_at, created_at, kind, category, size, char_count, sensitive, "
          "origin, expires_at, hash, device_id, source_app, source_title, preview, norm_hash, local_only, "
          "source_app_name) VALUES (?1, ?12, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, NULL, ?8, ?9, ?10, ?11, ?13, ?14, ?15, ?16)"));
      insert.bind(1, item.id)
          .bind(2, item.created_at)
          .bind(3, item.created_at)
          .bind(4, std::int64_t{kTextKind})
          .bind(5, item.category)
          .bind(6, size)
          .bind(7, m.char_count)
          .bind(8, sql::Blob(item.hash))
          .bind(9, item.device_id)
          .bind(10, item.source_app)
          .bind(11, item.source_title)
          .bind(12, item.pinned_at)
          .bind(13, m.preview)
          .bind(14, sql::Blob(item.norm_hash))
          .bind(15, std::int64_t{item.local_only ? 1 : 0})
          .bind(16, item.source_app_name);
      ZV_TRY(insert.run());
      break;
    }
    case NewTextItem::From::Peer: {
      // Stored unpinned, with origin 1 and with created_at as the first use time as well.
      ZV_ASSIGN_OR_RETURN(auto insert, conn.prepare(
          "INSERT INTO items (id, pinned_at, last_used_at, created_at, kind, category, size, char_count, sensitive, "
          "origin, expires_at, hash, device_id, source_app, source_title, blob_path, preview, norm_hash, "
          "source_app_name) VALUES (?1, NULL, ?2, ?2, 1, ?3, ?4, ?5, 0, 1, NULL, ?6, ?7, ?8, ?9, NULL, ?10, ?11, ?12)"));
      insert.bind(1, item.id)
          .bind(2, item.created_at)
          .bind(3, item.category)
          .bind(4, size)
          .bind(5, m.char_count)
          .bind(6, sql::Blob(item.hash))
          .bind(7, item.device_id)
          .bind(8, item.source_app)
          .bind(9, item.source_title)
          .bind(10, m.preview)
          .bind(11, sql::Blob(item.norm_hash))
          .bind(12, item.source_app_name);
      ZV_TRY(insert.run());
      break;
    }
    case NewTextItem::From::Cloud:
      // The conflict clause covers the id alone; a clash on another unique column still fails the
      // call.
      ZV_TRY(conn.execute(
          "INSERT INTO items (id, pinned_at, last_used_at, created_at, kind, category, size, char_count, sensitive, "
          "origin, expires_at, hash, device_id, source_app, source_title, blob_path, preview, norm_hash) VALUES (?1, "
          "NULL, ?2, ?2, 1, ?3, ?4, ?5, 0, 1, NULL, ?6, ?7, ?8, ?9, NULL, ?10, ?11) ON CONFLICT(id) DO NOTHING",
          item.id, item.created_at, item.category, size, m.char_count, sql::Blob(item.hash), item.device_id,
          item.source_app, item.source_title, m.preview, sql::Blob(item.norm_hash)));
      // Must come before last_insert_rowid(): after a skipped insert that call still gives the
      // rowid of an earlier one, and the body would be attached to the wrong item.
      if (conn.changes() == 0) return false;
      break;
  }
  const std::int64_t rowid = conn.last_insert_rowid();
  ZV_TRY(conn.execute("INSERT INTO item_bodies (item_rowid, text, fts_chars) VALUES (?1, ?2, ?3)", rowid,
                      item.text, m.fts_chars));
  return true;
}

namespace {

// Stores the capture as a new item in place of all `candidates`. These are the near duplicates
// and, where there is one, the item with the same text that was deleted elsewhere.
StoreResult<Committed> insert_new_item(Store& store, sql::Transaction& tx, const ClipCapture& capture,
                                       std::string_view text, const TextHashes& hashes,
                                       const std::vector<CandidateRow>& candidates, std::int64_t at,
                                       const std::optional<CapturedRich>& rich, const Settings& settings,
                                       bool shareable, bool settings_unread) {
  sql::Connection& conn = tx.conn();
  Committed c;
  std::optional<std::int64_t> p;
  for (const auto& row : candidates) p = max_pin(p, row.pinned_at);
  // Deletion comes before the insert: an item that was deleted elsewhere can hold the very hash
  // the new item is about to get, and two rows cannot share it.
  ZV_ASSIGN_OR_RETURN(c.outcome.removed, delete_replaced_items(conn, candidates, c.media));

  // The ULID is made from the capture time, the same value that goes into created_at.
  const std::string id = base::new_ulid(at);
  const CategoryCode category = classify_item(kTextKind, text, capture.source_app);
  const TextMetrics metrics = text_metrics(text);
  const std::string device = store.local_device().id;

  ZV_TRY(insert_text_item(conn, NewTextItem{.from = NewTextItem::From::Capture,
                                            .id = id,
                                            .created_at = at,
                                            .category = static_cast<std::int64_t>(category),
                                            .text = text,
                                            .metrics = metrics,
                                            .hash = hashes.hash,
                                            .norm_hash = hashes.norm_hash,
                                            .device_id = device,
                                            .source_app = capture.source_app,
                                            .source_title = capture.source_title,
                                            .source_app_name = capture.source_app_name,
                                            .pinned_at = p,
                                            .local_only = !shareable}));
  // A new item has no older stamp to beat, so `at` serves directly as the stamp and the item's id
  // as the op id.
  if (rich) ZV_TRY(upsert_item_rich(conn, id, rich, at, id));

  if (shareable) {
    ZV_TRY(append_local_op(conn, OpFields{id, id, {}, at, PeerOpKind::Add}));
    if (p) ZV_TRY(log_peer_op_for_item(conn, id, true, *p));
    // The cloud queue takes the item only with an active sync device and a text within both
    // limits. A larger text is still stored and has already been logged for peers.
    ZV_ASSIGN_OR_RETURN(const auto device_for_sync, active_sync_device_id(conn));
    if (device_for_sync && text.size() <= kMaxCloudTextBytes &&
        text_payload_fits(text, capture.source_app, capture.source_title, metrics.preview)) {
      const TextItemForSync payload{std::string(text), capture.source_app, capture.source_title, at,
                                    metrics.preview};
      ZV_TRY(queue_captured_text_add(store, conn, id, at, payload, settings_unread));
      // The pin is queued only after its add, so the queue does not carry a pin for an item it was
      // not given.
      if (p) ZV_TRY(enqueue_outbox_op(conn, OpType::Pin, id, *p));
    }
  }

  // The item limit. The new item itself is never trimmed: with every older item protected the
  // trim would otherwise delete what was just stored and still report it inserted.
  // The cached count changes only once the transaction has committed.
  std::uint64_t count = store.cached_item_count() + 1;
  // Adding one is right only if nothing was deleted: with 10 cached and 3 replaced it gives 11,
  // while the table holds 8.
  bool recount = !c.outcome.removed.empty();
  // A limit of 0 means no limit. With a limit of 100 and 100 items stored, the new one makes 101
  // and the trim runs.
  if (settings.max_items != 0 && count > settings.max_items) {
    ZV_ASSIGN_OR_RETURN(const auto trimmed, trim_history(conn, settings.max_items, id));
    c.media.insert(c.media.end(), trimmed.removed_media.begin(), trimmed.removed_media.end());
    recount = true;
  }
  if (recount) {
    // Protected items can keep the trim from reaching the limit, so the number comes from the
    // table and not from the setting.
    ZV_ASSIGN_OR_RETURN(const std::int64_t n, count_items(conn));
    count = non_negative(n);
  }
  c.item_count = count;

  ZV_ASSIGN_OR_RETURN(c.outcome.top_id, latest_item_id(conn));
  c.outcome.status = IngestStatus::Inserted;
  c.outcome.item_id = id;
  return c;
}

}  // namespace

// The peer key comes first for every kind, then the store's hash key for text alone, then the
// local key. set_peer_hash_key chooses its rehash keys by the same order; if the two differed, new
// captures would stop matching the stored items.
HashKey Store::content_hash(std::uint8_t kind, std::span<const std::uint8_t> content) const {
  // The kind is part of the hashed input, so the same bytes stored as two kinds give two hashes.
  const std::uint8_t kind_byte[] = {kind};
  {
    base::ReaderLock lock(peer_hash_key_mutex_);
    if (peer_hash_key_) return base::hmac_sha256(*peer_hash_key_, {kind_byte, content});
  }
  // The lock on the peer key is released by now; this function does not hold both locks at once.
  if (kind == kTextKind) {
    base::ReaderLock lock(hash_key_mutex_);
    if (hash_key_) return base::hmac_sha256(*hash_key_, {kind_byte, content});
  }
  return base::hmac_sha256(local_hash_key_, {kind_byte, content});
}

HashKey Store::local_norm_hash(std::string_view text) const { return base::norm_hash_text(local_hash_key_, text); }

// Gives the reason to leave a capture out, or no value to accept it; text that is not valid UTF-8
// is an error instead. The first test that applies names the reason, so an empty capture while
// paused reports "paused".
StoreResult<std::optional<std::string_view>> text_refusal(const Store& store, const ClipCapture& capture,
                                                         const Settings& settings) {
  using Refusal = std::optional<std::string_view>;
  if (settings.paused) return Refusal{"paused"};
  if (is_default_blacklisted(store.platform_index(), capture.source_app)) return Refusal{"excluded_app"};
  if (capture.text.empty()) return Refusal{"empty"};
  // A text of exactly kMaxTextBytes is accepted. The test precedes the UTF-8 check and the trim,
  // so neither has to scan an oversized text.
  if (capture.text.size() > kMaxTextBytes) return Refusal{"too_large"};
  const std::string_view text = as_text(capture.text);
  if (!base::is_valid_utf8(text)) return fail(StoreError::invalid_utf8_text());
  if (base::trim_white_space(text).empty()) return Refusal{"whitespace"};
  if (app_in_list(settings.blacklist, capture.source_app)) return Refusal{"blacklisted"};
  return Refusal{};
}

TextMetrics text_metrics(std::string_view text) {
  TextMetrics m;
  m.preview = base::take_chars(text, kPreviewChars);
  // The 0 is for text that is not valid UTF-8; a capture has passed that check in text_refusal.
  m.char_count = base::utf8_scalar_count(text).value_or(0);
  if (auto n = base::char_count_within(text, kFtsIndexedBytes)) m.fts_chars = *n;
  return m;
}

// Callers depend on the order, most recently used first: norm_backfill keeps the first row, and
// insert_item reuses the first whose body is equal. only_backfilled limits the result to rows with
// norm_src = 1.
StoreResult<std::vector<CandidateRow>> items_with_norm_hash(sql::Connection& conn,
                                                            std::span<const std::uint8_t> norm_hash, std::int64_t kind,
                                                            bool only_backfilled) {
  // The unary plus keeps `kind` out of the index choice: without statistics the planner would
  // otherwise walk every item of the kind through idx_items_kind_created instead of looking the
  // hash up in idx_items_norm_hash, which makes each capture cost a scan of the history.
  return conn.query_rows(
      "SELECT id, pinned_at, blob_path FROM items\n"
      "WHERE norm_hash = ?1 AND +kind = ?2 AND (?3 = 0 OR norm_src = 1)\n"
      "ORDER BY last_used_at DESC, created_at DESC, rowid DESC",
      [](const sql::Statement& r) -> StoreResult<CandidateRow> {
        ZV_ASSIGN_OR_RETURN(auto row, (r.columns<std::string, std::optional<std::int64_t>, std::optional<std::string>>()));
        auto& [id, pinned, blob] = row;
        return CandidateRow{pinned, std::move(id), std::move(blob)};
      },
      sql::Blob(norm_hash), kind, std::int64_t{only_backfilled ? 1 : 0});
}

// Compares byte for byte. An item that is missing or has no body equals nothing, not even an empty
// text.
StoreResult<bool> item_text_equals(sql::Connection& conn, std::string_view id, std::string_view text) {
  ZV_ASSIGN_OR_RETURN(auto body, conn.query_row(
      "SELECT b.text FROM items i JOIN item_bodies b ON b.item_rowid = i.rowid\nWHERE i.id = ?1",
      [](const sql::Statement& r) { return r.get_opt_bytes(0); }, id));
  if (!body || !*body) return false;
  const auto& bytes = **body;
  return as_text(bytes) == text;
}

// A yes from either source is enough, even if the other read failed. With no yes and a failed read
// the item counts as present, so the capture reuses it instead of failing.
bool is_item_gone(sql::Connection& conn, std::string_view id) {
  auto deleted = is_item_deleted_remotely(conn, id);
  if (deleted && *deleted) return true;
  auto tomb = conn.exists("SELECT 1 FROM peer_tomb WHERE item_id = ?1", id);
  if (tomb && *tomb) return true;
  if (!deleted || !tomb) {
    const StoreError& e = !deleted ? deleted.error() : tomb.error();
    base::log_warn("capture: could not tell whether item " + std::string(id) +
                   " was deleted elsewhere, counted as not deleted: " + e.message());
  }
  return false;
}

// Deletes the rows, marks each item and its aliases as removed by the user, and returns the
// deleted ids in order. Blob paths are only appended to `media`: the files must outlast a rollback
// of the caller's transaction.
StoreResult<std::vector<std::string>> delete_replaced_items(sql::Connection& conn,
                                                            const std::vector<CandidateRow>& rows,
                                                            std::vector<RemovedMedia>& media) {
  std::vector<std::string> deleted;
  for (const auto& row : rows) {
    ZV_ASSIGN_OR_RETURN(auto aliases, item_aliases(conn, row.id));
    ZV_TRY(hide_item_from_group(conn, row.id));
    ZV_TRY(conn.execute("DELETE FROM items WHERE id = ?1", row.id));
    ZV_TRY(mark_item_user_removed(conn, row.id));
    for (const auto& alias : aliases) ZV_TRY(mark_item_user_removed(conn, alias));
    if (row.blob_path) media.push_back(RemovedMedia{row.id, row.blob_path});
    deleted.push_back(row.id);
  }
  return deleted;
}

StoreResult<IngestOutcome> insert_item(Store& store, const ClipCapture& capture, const Settings& settings,
                                       bool shareable) {
  ZV_ASSIGN_OR_RETURN(auto refusal, text_refusal(store, capture, settings));
  // A refusal is a normal result that carries its reason, not an error; the database has not been
  // touched.
  if (refusal) {
    IngestOutcome ignored;
    ignored.reason = std::string(*refusal);
    return ignored;
  }
  const std::string_view text = as_text(capture.text);
  const std::int64_t at = capture.captured_at.value_or(base::now_ms());
  std::optional<CapturedRich> rich;
  // Done before the transaction starts, so the writer is not held while the forms are sanitised.
  if (capture.html || capture.rtf) rich = sanitize_rich_forms(CapturedRich{capture.html, capture.rtf});
  // Read before the writer is taken: the settings lock comes first in the store's lock order.
  const bool settings_unread = store.settings_unread().has_value();

  const auto feature = [&](sql::Transaction& tx) -> StoreResult<Committed> {
    sql::Connection& conn = tx.conn();
    // Hashed under the writer, where set_peer_hash_key also switches the key, so this hash and the
    // stored ones it is compared with belong to the same peer key.
    const TextHashes hashes = text_hashes(store, text, shareable);

    ZV_ASSIGN_OR_RETURN(auto candidates, items_with_norm_hash(conn, hashes.norm_hash, kTextKind, false));
    ZV_ASSIGN_OR_RETURN(auto existing, item_id_by_hash(conn, hashes.hash));
    // An item whose stored hash was made with another key is missed by the lookup above although
    // its text is the same. Its norm hash still matches, so the bodies of the candidates decide.
    if (!existing) {
      for (const auto& row : candidates) {
        ZV_ASSIGN_OR_RETURN(const bool equal, item_text_equals(conn, row.id, text));
        if (equal) {
          existing = row.id;
          break;
        }
      }
    }
    if (existing) {
      if (!is_item_gone(conn, *existing)) return reuse_item(tx, *existing, candidates, at, rich, shareable);
      // Deleted elsewhere: replaced by a fresh item, never revived.
      const bool listed = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const CandidateRow& r) { return r.id == *existing; });
      // An item found by its exact hash may have no norm hash yet and so be missing from the
      // candidates. It is added so that its pin carries over and its row is gone before the
      // insert. One already listed is not added again, or it would be deleted and reported twice.
      if (!listed) {
        ZV_ASSIGN_OR_RETURN(auto row, candidate_row(conn, *existing));
        if (row) candidates.push_back(std::move(*row));
      }
    }
    return insert_new_item(store, tx, capture, text, hashes, candidates, at, rich, settings, shareable,
                           settings_unread);
  };
  ZV_ASSIGN_OR_RETURN(auto committed, StoreAccess::write(store, feature, Store::kBeginMode, [&](const Committed& c) {
    // Still under the writer: the cached count follows the commits in their order.
    if (c.item_count) store.set_cached_item_count(*c.item_count);
  }));
  // Reached only when the write succeeded, so these files belong to rows whose deletion is
  // committed.
  store.cleanup_removed_item_files(committed.media);
  return std::move(committed.outcome);
}

}  // namespace zorvane::store
