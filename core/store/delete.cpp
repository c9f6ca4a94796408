/*
 * Deletes history items singly, in bulk, by age and count, or on this device alone, and runs the
 * periodic clean-up pass. A removal first reads which rows have files and writes its sync and LAN
 * records while those rows still exist, then deletes them and reads the new count in the same
 * transaction. The cached count is set after the commit, and files are cleaned up once the
 * writer's scope has closed, so a rollback never leaves a row whose files are gone. Retention and
 * the plain clear share the collecting query helper, and the batched LAN clear falls back to the
 * plain clear when there is no group.
 */
#include "core/store/delete.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include "core/store/detached_media.hpp"
#include "core/store/items.hpp"
#include "core/store/outbox.hpp"
#include "core/store/peer_apply.hpp"
#include "core/store/peer_log.hpp"
#include "core/store/peer_tables.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_marks.hpp"
#include "core/store/sync_state.hpp"
#include "core/util/ids.hpp"

namespace zorvane::store {
namespace {

// The limit is inclusive: when a single text is removed, one of 1,048,576 bytes still gets a cloud
// removal record, one of 1,048,577 does not.
constexpr std::int64_t kMaxCloudTextBytes64 = 1'048'576;
constexpr std::int64_t kDayMs = 86'400'000;
// Limits two things in the LAN clear: the items taken per transaction and the ids passed to one
// log operation.
constexpr std::int64_t kLanBatch = 500;
constexpr auto kLanBatchPause = std::chrono::milliseconds(1);
constexpr auto kCleanupInterval = std::chrono::seconds(60);

// The query must yield the id in column 0 and the blob path in column 1; `param`, when given, is
// bound to ?1. It has to run before the matching DELETE, since the paths are lost with the rows. A
// null path is kept as an empty optional, and the first error discards what was gathered.
StoreResult<std::vector<RemovedMedia>> collect_media(sql::Connection& conn, const std::string& sql,
                                                     std::optional<std::int64_t> param = std::nullopt) {
  auto st = conn.prepare(sql);
  if (!st) return fail(std::move(st).error());
  if (param) st->bind(1, *param);
  std::vector<RemovedMedia> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return out;
    auto id = st->get_text(0);
    if (!id) return fail(std::move(id).error());
    auto blob = st->get_opt_text(1);
    if (!blob) return fail(std::move(blob).error());
    out.push_back(RemovedMedia{std::move(*id), std::move(*blob)});
  }
}

// The item's row as a removal reads it.
struct RemovalRow {
  std::optional<std::string> blob_path;
  std::int64_t kind = 1;
  std::int64_t size = 0;
  bool local_only = false;
};

// An empty optional means that no such item exists, which callers treat as an ordinary outcome and
// not as a failure.
StoreResult<std::optional<RemovalRow>> removal_row(sql::Connection& conn, std::string_view id) {
  return conn.query_row(
      "SELECT blob_path, kind, size, local_only FROM items WHERE id = ?1",
      [](const sql::Statement& r) -> StoreResult<RemovalRow> {
        auto blob = r.get_opt_text(0);
        if (!blob) return fail(std::move(blob).error());
        auto kind = r.get_i64(1);
        if (!kind) return fail(std::move(kind).error());
        auto size = r.get_i64(2);
        if (!size) return fail(std::move(size).error());
        auto local = r.get_bool(3);
        if (!local) return fail(std::move(local).error());
        return RemovalRow{std::move(*blob), *kind, *size, *local};
      },
      id);
}

// Whether removing the item leaves files to delete after the commit.
bool has_files(const RemovalRow& row) { return row.blob_path || row.kind == 2; }

// The item count and the latest item once a removal's deletes are done, read inside its transaction.
struct AfterRemoval {
  std::uint64_t count = 0;
  std::optional<std::string> latest_id;
};

// Must be called after the last delete and before the commit, so that the count and the latest id
// describe the same state.
StoreResult<AfterRemoval> after_removal(sql::Connection& conn) {
  auto count = count_items(conn);
  if (!count) return fail(std::move(count).error());
  auto latest = latest_item_id(conn);
  if (!latest) return fail(std::move(latest).error());
  return AfterRemoval{non_negative(*count), std::move(*latest)};
}

// Cloud and LAN bookkeeping of removing one shared item.
StoreResult<void> record_shared_removal(sql::Connection& conn, std::string_view id, const RemovalRow& row) {
  // Comes before the early return below, so an item that needs no cloud record, such as an
  // oversized text, still passes through the peer log.
  STORE_TRY(log_peer_op_for_aliases(conn, id));
  const bool media = row.kind == 2 || row.kind == 3;
  const bool cloud_text = row.kind == 1 && row.size >= 0 && row.size <= kMaxCloudTextBytes64;
  if (!media && !cloud_text) return {};
  // Text is taken as known to the server. Media counts as known when its add is covered or when
  // its upload is being posted at this moment, because in the second case the server may already
  // have the item.
  bool server_knows = true;
  if (media) {
    auto covered = item_add_is_covered(conn, id);
    if (!covered) return fail(std::move(covered).error());
    server_knows = *covered;
    if (!server_knows) {
      auto posting = is_media_upload_posting(conn, id);
      if (!posting) return fail(std::move(posting).error());
      server_knows = *posting;
    }
  }
  auto aliases = item_aliases(conn, id);
  if (!aliases) return fail(std::move(aliases).error());
  const std::int64_t now = util::now_ms();
  std::vector<std::string> ids;
  // Only the item's own id depends on what the server knows; the aliases are recorded regardless.
  // Media with two aliases gives three targets when the server knows it and two otherwise.
  if (!media || server_knows) ids.emplace_back(id);
  ids.insert(ids.end(), aliases->begin(), aliases->end());
  for (const auto& target : ids) {
    auto queued = record_item_removal(conn, target, now, media);
    if (!queued) return fail(std::move(queued).error());
    // A false result means that no removal was recorded for this id, so the id is marked as
    // removed by the user instead.
    if (!*queued) STORE_TRY(mark_item_user_removed(conn, target));
  }
  return {};
}

// `rest` must be empty or start with " AND", because it is appended directly to the shared
// condition.
std::string removable(std::string_view rest) { return "WHERE " + std::string(kRemovableItemCondition) + std::string(rest); }

}  // namespace

StoreResult<std::int64_t> count_items(sql::Connection& conn) {
  auto n = conn.query_row("SELECT COUNT(*) FROM items", [](const sql::Statement& r) { return r.get_i64(0); });
  if (!n) return fail(std::move(n).error());
  return n->value_or(0);
}

StoreResult<void> refresh_cached_item_count(Store& store, sql::Connection& conn) {
  auto n = count_items(conn);
  if (!n) return fail(std::move(n).error());
  store.set_cached_item_count(non_negative(*n));
  return {};
}

// Stops at the first match; an empty list gives false.
StoreResult<bool> any_remote_origin(sql::Connection& conn, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto found = conn.exists("SELECT 1 FROM items WHERE id = ?1 AND origin != 0", id);
    if (!found) return fail(std::move(found).error());
    if (*found) return true;
  }
  return false;
}

StoreResult<bool> is_media_upload_posting(sql::Connection& conn, std::string_view item_id) {
  auto r = conn.query_row("SELECT EXISTS(SELECT 1 FROM media_upload WHERE item_id = ?1 AND state = 'posting')",
                          [](const sql::Statement& row) { return row.get_bool(0); }, item_id);
  if (!r) return fail(std::move(r).error());
  return r->value_or(false);
}

// The excess is counted over all items, but only removable ones are deleted. With 1005 items and a
// limit of 1000 the excess is 5; if just 3 items are removable, 3 go and the history stays above
// the limit. The kept item counts towards the total without being a candidate.
StoreResult<TrimOutcome> trim_history(sql::Connection& conn, std::int64_t limit, std::optional<std::string_view> keep_id) {
  TrimOutcome out;
  if (limit <= 0) return out;
  auto history_sync = load_history_sync_mode(conn);
  if (!history_sync) return fail(std::move(history_sync).error());
  if (*history_sync) return out;
  auto count = count_items(conn);
  if (!count) return fail(std::move(count).error());
  const std::int64_t excess = *count - limit;
  if (excess <= 0) return out;

  // The condition selects the same rows in both statements of this transaction.
  const std::string condition = removable(keep_id ? " AND id != ?2" : "");
  // The rowid breaks ties between equal `last_used_at` values. Without it the LIMIT could cut the
  // two statements at different rows, and files would be listed for items that stay.
  const std::string order = "\nORDER BY last_used_at ASC, rowid ASC\nLIMIT ?1";
  {
    auto st = conn.prepare("SELECT id, blob_path, kind FROM items\n" + condition + order);
    if (!st) return fail(std::move(st).error());
    st->bind(1, excess);
    if (keep_id) st->bind(2, *keep_id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(std::move(row).error());
      if (!*row) break;
      auto id = st->get_text(0);
      if (!id) return fail(std::move(id).error());
      auto blob = st->get_opt_text(1);
      if (!blob) return fail(std::move(blob).error());
      auto kind = st->get_i64(2);
      if (!kind) return fail(std::move(kind).error());
      // Rows without files are deleted too but not listed, so `trimmed` can be larger than the
      // list.
      if (*kind == 2 || *blob) out.removed_media.push_back(RemovedMedia{std::move(*id), std::move(*blob)});
    }
  }
  // The ORDER BY and LIMIT sit in a subquery because SQLite accepts them directly on a DELETE only
  // when built with that option.
  auto del = conn.prepare("DELETE FROM items WHERE rowid IN (\nSELECT rowid FROM items\n" + condition + order + "\n)");
  if (!del) return fail(std::move(del).error());
  del->bind(1, excess);
  if (keep_id) del->bind(2, *keep_id);
  STORE_TRY(del->run());
  out.trimmed = non_negative(conn.changes());
  return out;
}

// ---- Store ----

StoreResult<RemoveOutcome> Store::remove_item(std::string_view id) {
  RemoveOutcome out;
  // Declared outside the writer's scope because the file clean-up needs the old path after the row
  // is gone.
  std::optional<RemovalRow> row;
  {
    auto w = writer();
    auto tx = sql::Transaction::begin(w.conn(), kBeginMode);
    if (!tx) return fail(std::move(tx).error());
    auto found = removal_row(w.conn(), id);
    if (!found) return fail(std::move(found).error());
    if (!*found) {
      auto latest = latest_item_id(w.conn());
      if (!latest) return fail(std::move(latest).error());
      out.latest_id = std::move(*latest);
      return out;  // the transaction rolls back
    }
    row = std::move(*found);
    // Shares the transaction with the DELETE, so either both the records and the deletion take
    // effect or neither does. A local-only item skips the sync and LAN records altogether.
    if (!row->local_only) STORE_TRY(record_shared_removal(w.conn(), id, *row));
    STORE_TRY(w->execute("DELETE FROM items WHERE id = ?1", id));
    out.removed = w->changes() > 0;
    auto after = after_removal(w.conn());
    if (!after) return fail(std::move(after).error());
    STORE_TRY(tx->commit());
    out.latest_id = std::move(after->latest_id);
    // Set while the writer is still held, so the count of a later write cannot be overwritten by
    // this older one.
    set_cached_item_count(after->count);
  }
  if (has_files(*row)) cleanup_removed_item_files({RemovedMedia{std::string(id), row->blob_path}});
  return out;
}

StoreResult<void> Store::remove_item_and_notify(std::string_view id) {
  auto out = remove_item(id);
  if (!out) return fail(std::move(out).error());
  // An unknown id is a success without wake-ups or events.
  if (!out->removed) return {};
  wake_media_signal();
  wake_sync_signal();
  notify_store_changed();
  emit_event(ItemsChanged{std::nullopt, std::nullopt, std::move(out->latest_id)});
  return {};
}

StoreResult<ClearOutcome> Store::clear_unpinned() {
  ClearOutcome out;
  std::vector<RemovedMedia> media;
  {
    auto w = writer();
    auto tx = sql::Transaction::begin(w.conn(), kBeginMode);
    if (!tx) return fail(std::move(tx).error());
    sql::Connection& conn = w.conn();
    // Kind 2 is listed even without a blob path; other kinds are listed only when they have one.
    auto collected = collect_media(
        conn, "SELECT id, blob_path FROM items WHERE pinned_at IS NULL AND (kind = 2 OR blob_path IS NOT NULL)");
    if (!collected) return fail(std::move(collected).error());
    media = std::move(*collected);

    auto account = load_sync_account(conn);
    if (!account) return fail(std::move(account).error());
    if (account->known) {
      // Marks the items as removed before the DELETE, as both SELECTs read `items`. Media needs a
      // foreign origin or a queued add for its own id, while its aliases are marked without that
      // test. On conflict `pin_seq` stays untouched and `del_seq` never goes down: a stored 7
      // against a new 5 stays 7, and NULL becomes 5. The closing WHERE also keeps SQLite from
      // reading ON as a join condition.
      STORE_TRY(conn.execute(
          "INSERT INTO item_sync (item_id, pin_seq, del_seq, user_removed)\n"
          "SELECT id, NULL, ?1, 1 FROM items WHERE pinned_at IS NULL\n"
          "AND (kind = 1 OR (kind IN (2, 3) AND (origin != 0 OR queued_add != 0)))\n"
          "UNION\n"
          "SELECT alias_id, NULL, ?1, 1 FROM item_alias\n"
          "WHERE item_id IN (SELECT id FROM items WHERE pinned_at IS NULL AND kind IN (1, 2, 3))\n"
          "ON CONFLICT(item_id) DO UPDATE SET del_seq = MAX(COALESCE(del_seq, 0), ?1),\n"
          "user_removed = 1",
          account->removal_seq));
      auto marked = mark_detached_items_removed(conn, account->removal_seq);
      if (!marked) return fail(std::move(marked).error());
    }
    auto dropped = drop_unpinned_detached_media(conn);
    if (!dropped) return fail(std::move(dropped).error());
    // Hides the items and their aliases from the group whatever their kind, and whether or not a
    // sync account is known. OR IGNORE lets ids that are already hidden pass, and the statement
    // must precede the DELETE that empties its source.
    STORE_TRY(conn.execute(
        "INSERT OR IGNORE INTO peer_hidden (item_id)\n"
        "SELECT id FROM items WHERE pinned_at IS NULL\n"
        "UNION SELECT alias_id FROM item_alias\n"
        "WHERE item_id IN (SELECT id FROM items WHERE pinned_at IS NULL)"));
    STORE_TRY(conn.execute("DELETE FROM items WHERE pinned_at IS NULL"));
    // Read directly after the DELETE, before another statement can replace the connection's change
    // count.
    out.removed = non_negative(conn.changes());
    STORE_TRY(prune_item_sync(conn));
    auto after = after_removal(conn);
    if (!after) return fail(std::move(after).error());
    STORE_TRY(tx->commit());
    out.latest_id = std::move(after->latest_id);
    set_cached_item_count(after->count);
  }
  cleanup_removed_item_files(media);
  return out;
}

StoreResult<std::uint64_t> Store::clear_unpinned_and_notify() {
  auto out = clear_unpinned();
  if (!out) return fail(std::move(out).error());
  // Clearing an already empty or fully pinned history succeeds silently with 0.
  if (out->removed > 0) {
    wake_media_signal();
    emit_event(ItemsChanged{std::nullopt, std::nullopt, std::move(out->latest_id)});
  }
  return out->removed;
}

StoreResult<RetentionOutcome> Store::apply_retention(std::int64_t now_ms, const Settings& settings) {
  RetentionOutcome out;
  std::vector<RemovedMedia> media;
  {
    auto w = writer();
    auto tx = sql::Transaction::begin(w.conn(), kBeginMode);
    if (!tx) return fail(std::move(tx).error());
    sql::Connection& conn = w.conn();
    auto history_sync = load_history_sync_mode(conn);
    if (!history_sync) return fail(std::move(history_sync).error());
    // A due full-history sync suspends the age rule here; `trim_history` makes the same check for
    // the count rule. An absent age or an age of 0 turns the age rule off.
    if (!*history_sync && settings.max_age_days && *settings.max_age_days != 0) {
      // Widened before multiplying, since 30 days are already 2,592,000,000 ms, more than 32 bits
      // hold.
      const std::int64_t span = static_cast<std::int64_t>(*settings.max_age_days) * kDayMs;
      // The test adds the span to the minimum instead of subtracting it from `now_ms`, which
      // avoids signed overflow. With `now_ms` at 864,000,000 and an age of 3 days the cutoff is
      // 604,800,000; an item last used exactly then stays, because the comparison is strict.
      const std::int64_t cutoff =
          now_ms < std::numeric_limits<std::int64_t>::min() + span ? std::numeric_limits<std::int64_t>::min() : now_ms - span;
      // Uses the same condition and cutoff as the DELETE below, narrowed to rows with files, so no
      // path is listed for an item that stays.
      auto aged = collect_media(conn,
                                "SELECT id, blob_path FROM items\n" + removable(" AND last_used_at < ?1") +
                                    "\nAND (kind = 2 OR blob_path IS NOT NULL)",
                                cutoff);
      if (!aged) return fail(std::move(aged).error());
      media = std::move(*aged);
      STORE_TRY(conn.execute("DELETE FROM items " + removable(" AND last_used_at < ?1"), cutoff));
      out.aged_out = non_negative(conn.changes());
    }
    // Runs after the age rule and counts what is left: with 1010 items, 15 of them aged out, and a
    // limit of 1000, nothing more is trimmed.
    auto trimmed = trim_history(conn, settings.max_items);
    if (!trimmed) return fail(std::move(trimmed).error());
    out.trimmed = trimmed->trimmed;
    media.insert(media.end(), trimmed->removed_media.begin(), trimmed->removed_media.end());
    STORE_TRY(prune_item_sync(conn));
    auto after = after_removal(conn);
    if (!after) return fail(std::move(after).error());
    STORE_TRY(tx->commit());
    out.latest_id = std::move(after->latest_id);
    set_cached_item_count(after->count);
  }
  cleanup_removed_item_files(media);
  return out;
}

void cleanup_thread(std::shared_ptr<CleanupSignal> signal, std::weak_ptr<Store> weak) {
  std::unique_lock lock(signal->mutex);
  while (!signal->stop) {
    // There is no predicate, so a wake-up ahead of time merely starts a pass early; the stop flag
    // is checked again before any work.
    signal->cv.wait_for(lock, kCleanupInterval);
    if (signal->stop) break;
    // The signal's mutex is free during the pass, so setting the stop flag does not have to wait
    // for the clean-up to finish.
    lock.unlock();
    {
      // The strong reference ends with this block, before the signal's mutex is taken again. It
      // may be the last one, in which case the store is destroyed here; the maintenance guard,
      // declared later, is released first.
      const std::shared_ptr<Store> store = weak.lock();
      if (!store) return;
      std::lock_guard maintenance(store->maintenance_lock());
      // A failed pass is tried again a minute later.
      (void)store->run_cleanup(util::now_ms());
    }
    lock.lock();
  }
}

// ---- LAN group removals ----

namespace {

struct BatchItem {
  std::string id;
  bool local_only = false;
};

}  // namespace

// Each batch commits by itself, so an error in a later batch returns the error while the earlier
// batches stay deleted. The returned total covers only the items, not their aliases or the
// detached media.
StoreResult<std::uint64_t> clear_history_batches(Store& store, bool announce, bool every_device) {
  bool in_group = false;
  if (every_device) {
    auto conn = store.read();
    auto r = conn->query_row("SELECT EXISTS(SELECT 1 FROM peer_roster)",
                             [](const sql::Statement& row) { return row.get_bool(0); });
    if (!r) return fail(std::move(r).error());
    in_group = r->value_or(false);
  }
  if (!in_group) {
    auto out = store.clear_unpinned();
    if (!out) return fail(std::move(out).error());
    if (out->removed > 0 && announce) announce_items_deleted(store);
    return out->removed;
  }

  // Caps the clear at the rows present now: items added meanwhile with a higher rowid are left
  // alone, so steady capturing does not prolong the loop. An empty table gives 0, and the first
  // round still handles the detached media.
  std::int64_t bound = 0;
  {
    auto conn = store.read();
    auto r = conn->query_row("SELECT COALESCE(MAX(rowid), 0) FROM items",
                             [](const sql::Statement& row) { return row.get_i64(0); });
    if (!r) return fail(std::move(r).error());
    bound = r->value_or(0);
  }

  std::uint64_t total = 0;
  for (bool first = true;; first = false) {
    std::vector<RemovedMedia> media;
    std::size_t batch_size = 0;
    {
      auto w = store.writer();
      auto tx = sql::Transaction::begin(w.conn(), Store::kBeginMode);
      if (!tx) return fail(std::move(tx).error());
      sql::Connection& conn = w.conn();
      // The detached media need one pass only, which shares the first batch's transaction.
      if (first) {
        auto account = load_sync_account(conn);
        if (!account) return fail(std::move(account).error());
        if (account->known) {
          auto marked = mark_detached_items_removed(conn, account->removal_seq);
          if (!marked) return fail(std::move(marked).error());
        }
        auto dropped = drop_unpinned_detached_media(conn);
        if (!dropped) return fail(std::move(dropped).error());
      }
      auto candidates = conn.query_rows(
          "SELECT id, local_only FROM items WHERE pinned_at IS NULL AND rowid <= ?1 ORDER BY rowid LIMIT ?2",
          [](const sql::Statement& r) -> StoreResult<BatchItem> {
            auto id = r.get_text(0);
            if (!id) return fail(std::move(id).error());
            auto local = r.get_bool(1);
            if (!local) return fail(std::move(local).error());
            return BatchItem{std::move(*id), *local};
          },
          bound, kLanBatch);
      if (!candidates) return fail(std::move(candidates).error());

      std::vector<std::string> batch;
      std::vector<std::string> to_log;
      for (const auto& c : *candidates) {
        if (!c.local_only) {
          auto ids = item_id_with_aliases(conn, c.id);
          if (!ids) return fail(std::move(ids).error());
          // Stops before the log list would pass 500 ids: with 499 collected, an item with one
          // alias would make 501 and waits for the next batch. The emptiness test lets a single
          // item with more than 500 ids through; otherwise it would block every round. Local-only
          // items join the batch without being logged.
          if (!to_log.empty() && to_log.size() + ids->size() > static_cast<std::size_t>(kLanBatch)) break;
          to_log.insert(to_log.end(), ids->begin(), ids->end());
        }
        batch.push_back(c.id);
      }
      // The commit is needed even without items, because the first round may have marked or
      // dropped detached media.
      if (batch.empty()) {
        STORE_TRY(prune_item_sync(conn));
        STORE_TRY(tx->commit());
        break;
      }
      // More than one piece arises only from an item that exceeds the limit by itself: 600 ids are
      // logged as 500 and 100, each piece under its own first id.
      for (std::size_t at = 0; at < to_log.size(); at += static_cast<std::size_t>(kLanBatch)) {
        const std::size_t end = std::min(to_log.size(), at + static_cast<std::size_t>(kLanBatch));
        const std::vector<std::string> piece(to_log.begin() + static_cast<std::ptrdiff_t>(at),
                                             to_log.begin() + static_cast<std::ptrdiff_t>(end));
        STORE_TRY(log_peer_op_now(conn, piece.front(), piece));
      }
      // Loaded anew for each batch, since the writer was released in between and the removal
      // sequence may have moved.
      auto account = load_sync_account(conn);
      if (!account) return fail(std::move(account).error());
      if (account->known) {
        for (const auto& id : batch) {
          // The single-item form of the statement in `clear_unpinned`, with the same conditions
          // and the same rule that `del_seq` never goes down. It has to run before the deletes
          // below.
          STORE_TRY(conn.execute(
              "INSERT INTO item_sync (item_id, pin_seq, del_seq, user_removed) SELECT id, NULL, ?1, 1 FROM items "
              "WHERE id = ?2 AND (kind = 1 OR (kind IN (2, 3) AND (origin != 0 OR queued_add != 0))) UNION SELECT "
              "alias_id, NULL, ?1, 1 FROM item_alias WHERE item_id = ?2 AND EXISTS (SELECT 1 FROM items WHERE id = ?2 "
              "AND kind IN (1, 2, 3)) ON CONFLICT(item_id) DO UPDATE SET del_seq = MAX(COALESCE(del_seq, 0), ?1), "
              "user_removed = 1",
              account->removal_seq, id));
        }
      }
      for (const auto& id : batch) {
        auto row = removal_row(conn, id);
        if (!row) return fail(std::move(row).error());
        if (!*row) continue;
        if (has_files(**row)) media.push_back(RemovedMedia{id, std::move((*row)->blob_path)});
        STORE_TRY(conn.execute("DELETE FROM items WHERE id = ?1", id));
      }
      auto count = count_items(conn);
      if (!count) return fail(std::move(count).error());
      STORE_TRY(tx->commit());
      store.set_cached_item_count(non_negative(*count));
      batch_size = batch.size();
    }
    store.cleanup_removed_item_files(media);
    if (announce) store.notify_store_changed();
    // The writer is free during this pause, which gives waiting writes a chance between batches.
    std::this_thread::sleep_for(kLanBatchPause);
    total += batch_size;
  }
  if (total > 0 && announce) announce_items_deleted(store);
  return total;
}

// Returns false for an unknown id, before anything is written. Otherwise the hiding and the DELETE
// commit together, so the item cannot be gone here without also being hidden from the group. No
// cloud removal is recorded in this function.
StoreResult<bool> delete_item_this_device(Store& store, bool announce, std::string_view item_id) {
  std::optional<RemovedMedia> media;
  {
    auto w = store.writer();
    auto tx = sql::Transaction::begin(w.conn(), Store::kBeginMode);
    if (!tx) return fail(std::move(tx).error());
    sql::Connection& conn = w.conn();
    auto row = removal_row(conn, item_id);
    if (!row) return fail(std::move(row).error());
    if (!*row) return false;
    STORE_TRY(hide_item_from_group(conn, item_id));
    STORE_TRY(conn.execute("DELETE FROM items WHERE id = ?1", item_id));
    auto count = count_items(conn);
    if (!count) return fail(std::move(count).error());
    STORE_TRY(tx->commit());
    store.set_cached_item_count(non_negative(*count));
    if (has_files(**row)) media = RemovedMedia{std::string(item_id), std::move((*row)->blob_path)};
  }
  // Runs after the writer's scope, and only when the deleted row had a path or was of kind 2.
  if (media) store.cleanup_removed_item_files({*media});
  if (announce) announce_items_deleted(store);
  return true;
}

}  // namespace zorvane::store
