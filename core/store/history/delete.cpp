/*
 * Removes items from the history one at a time, all unpinned at once, in batches, or by age and
 * count limits. Each removal runs as a callback handed to run_removal, which commits it, updates
 * the cached item count and then deletes the leftover files. Inside the callback the order
 * matters: files and sync records are gathered from the rows first, then the rows are deleted,
 * then the count is read. Events are published after the commit, by the notifying wrappers.
 * cleanup_thread repeats the limit-based removal in the background until it is stopped or the
 * store is gone.
 */
#include "core/store/history/delete.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/internal/background.hpp"

#include <malloc.h>

#include <chrono>
#include <limits>
#include <thread>

#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/history/items.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/history/internal/delete.hpp"
#include "core/store/history/internal/detached_media.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/internal/settings.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "core/store/journal/internal/sync_marks.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"

namespace zorvane::store {
namespace {

// Inclusive upper bound on the text size for which record_shared_removal keeps cloud records: a
// text of exactly 1,048,576 still counts, one of 1,048,577 does not.
constexpr std::int64_t kMaxCloudTextBytes64 = 1'048'576;
constexpr std::int64_t kDayMs = 86'400'000;
// Caps two things in clear_history_batches: the items read for one batch and the ids handed to one
// log_peer_op_now call.
constexpr std::int64_t kLanBatch = 500;
constexpr auto kLanBatchPause = std::chrono::milliseconds(1);
constexpr auto kCleanupInterval = std::chrono::seconds(60);

// Runs a query whose columns must be id and blob_path, in that order, and returns a row for each
// match. The optional value is bound to ?1, so pass it exactly when the SQL has that placeholder.
// Callers run this before their DELETE, since the paths are lost with the rows.
StoreResult<std::vector<RemovedMedia>> collect_media(sql::Connection& conn, const std::string& sql,
                                                     std::optional<std::int64_t> param = std::nullopt) {
  ZV_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  if (param) st.bind(1, *param);
  std::vector<RemovedMedia> out;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) return out;
    ZV_ASSIGN_OR_RETURN(auto media, (st.row_as<RemovedMedia, std::string, std::optional<std::string>>()));
    out.push_back(std::move(media));
  }
}

// The item's row as a removal reads it.
struct RemovalRow {
  std::optional<std::string> blob_path;
  std::int64_t kind = db_kind(ItemKindCode::Text);
  std::int64_t size = 0;
  bool local_only = false;
};

// An empty optional means there is no such item, which callers treat as nothing to remove and not
// as an error.
StoreResult<std::optional<RemovalRow>> removal_row(sql::Connection& conn, std::string_view id) {
  return conn.query_row(
      "SELECT blob_path, kind, size, local_only FROM items WHERE id = ?1",
      [](const sql::Statement& r) {
        return r.row_as<RemovalRow, std::optional<std::string>, std::int64_t, std::int64_t, bool>();
      },
      id);
}

// Whether removing the item leaves files to delete after the commit.
bool has_files(const RemovalRow& row) { return row.blob_path || is_kind(row.kind, ItemKindCode::Image); }

// The item count and the latest item once a removal's deletes are done, read inside its transaction.
struct AfterRemoval {
  std::uint64_t count = 0;
  std::optional<std::string> latest_id;
};

StoreResult<AfterRemoval> after_removal(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(const std::int64_t count, count_items(conn));
  ZV_ASSIGN_OR_RETURN(auto latest, latest_item_id(conn));
  return AfterRemoval{non_negative(count), std::move(latest)};
}

// What a removal leaves to its tail: the caller's outcome, the files to remove once the removal is
// committed, and the item count after it (none: the cached count stays).
template <class T>
struct Removal {
  T outcome;
  std::vector<RemovedMedia> media;
  // Set this whenever rows were deleted. Leave it empty after a rollback or an empty batch, where
  // the count has not changed.
  std::optional<std::uint64_t> item_count;
};

// Every removal ends here: `feature(sql::Transaction&)` (returning StoreResult<Removal<T>>) runs
// through the store's write path; after the commit, still under the writer, the cached count is
// set; once the writer is released, the removed items' files go.
template <class F>
auto run_removal(Store& store, F&& feature)
    -> StoreResult<decltype(std::invoke_result_t<F&, sql::Transaction&>::value_type::outcome)> {
  // If the write fails, the function returns before any file is touched, so a row that is still in
  // the database does not lose its file. The lambda sets the count only when the removal supplied
  // one.
  auto done = StoreAccess::write(store, feature, Store::kBeginMode, [&](const auto& removal) {
    if (removal.item_count) store.set_cached_item_count(*removal.item_count);
  });
  if (!done) return fail(std::move(done).error());
  store.cleanup_removed_item_files(done->media);
  return std::move(done->outcome);
}

// Cloud and LAN bookkeeping of removing one shared item.
StoreResult<void> record_shared_removal(sql::Connection& conn, std::string_view id, const RemovalRow& row) {
  // The peer log entry comes before the kind and size checks, so texts too large for the cloud are
  // still logged for peers.
  ZV_TRY(log_peer_op_for_aliases(conn, id));
  const bool media = is_kind(row.kind, ItemKindCode::Image) || is_kind(row.kind, ItemKindCode::Files);
  const bool cloud_text = is_kind(row.kind, ItemKindCode::Text) && row.size >= 0 && row.size <= kMaxCloudTextBytes64;
  if (!media && !cloud_text) return {};
  bool server_knows = true;
  if (media) {
    // For media, the item's own id is recorded only if its add is covered or its upload is posting
    // at this moment. The second query is skipped when the first already says yes.
    ZV_ASSIGN_OR_RETURN(server_knows, item_add_is_covered(conn, id));
    if (!server_knows) {
      ZV_ASSIGN_OR_RETURN(server_knows, is_media_upload_posting(conn, id));
    }
  }
  ZV_ASSIGN_OR_RETURN(const auto aliases, item_aliases(conn, id));
  const std::int64_t now = base::now_ms();
  std::vector<std::string> ids;
  // Aliases are recorded in every case, the item's own id only under the condition above. An image
  // the server does not know, with two aliases, gives two ids; a small text with two aliases gives
  // three.
  if (!media || server_knows) ids.emplace_back(id);
  ids.insert(ids.end(), aliases.begin(), aliases.end());
  for (const auto& target : ids) {
    // When no removal was queued for an id, it is marked as removed by the user instead, so each
    // id leaves one of the two records.
    ZV_ASSIGN_OR_RETURN(const bool queued, record_item_removal(conn, target, now, media));
    if (!queued) ZV_TRY(mark_item_user_removed(conn, target));
  }
  return {};
}

// Builds a WHERE clause that starts with the shared removable condition. The extra text is
// appended as is, so it must bring its own leading space and AND.
std::string removable(std::string_view rest) { return "WHERE " + std::string(kRemovableItemCondition) + std::string(rest); }

}  // namespace

// Counts every row, pinned ones included. Called within a transaction, it already sees that
// transaction's own deletes.
StoreResult<std::int64_t> count_items(sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(const auto n, conn.query_row("SELECT COUNT(*) FROM items", [](const sql::Statement& r) {
    return r.get_i64(0);
  }));
  return n.value_or(0);
}

StoreResult<void> refresh_cached_item_count(Store& store, sql::Connection& conn) {
  ZV_ASSIGN_OR_RETURN(const std::int64_t n, count_items(conn));
  store.set_cached_item_count(non_negative(n));
  return {};
}

// Stops at the first match. An empty list, or ids that are not in the table, give false.
StoreResult<bool> any_remote_origin(sql::Connection& conn, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    ZV_ASSIGN_OR_RETURN(const bool found, conn.exists("SELECT 1 FROM items WHERE id = ?1 AND origin != 0", id));
    if (found) return true;
  }
  return false;
}

StoreResult<bool> is_media_upload_posting(sql::Connection& conn, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(
      const auto r, conn.query_row("SELECT EXISTS(SELECT 1 FROM media_upload WHERE item_id = ?1 AND state = 'posting')",
                                   [](const sql::Statement& row) { return row.get_bool(0); }, item_id));
  return r.value_or(false);
}

// Deletes the least recently used removable items until the count fits the limit. With 105 items
// and a limit of 100 the excess is 5. The count covers all items but just removable ones can go,
// so fewer than the excess may be deleted. A limit of zero or less means no limit, and nothing is
// trimmed in history sync mode. The item named by keep_id, if given, is spared.
StoreResult<TrimOutcome> trim_history(sql::Connection& conn, std::int64_t limit, std::optional<std::string_view> keep_id) {
  TrimOutcome out;
  if (limit <= 0) return out;
  ZV_ASSIGN_OR_RETURN(const bool history_sync, load_history_sync_mode(conn));
  if (history_sync) return out;
  ZV_ASSIGN_OR_RETURN(const std::int64_t count, count_items(conn));
  const std::int64_t excess = count - limit;
  if (excess <= 0) return out;

  // The condition selects the same rows in both statements of this transaction.
  const std::string condition = removable(keep_id ? " AND id != ?2" : "");
  // rowid breaks ties between equal last_used_at values. Without it the SELECT and the DELETE
  // could pick different rows, and files would be removed for items that are still there.
  const std::string order = "\nORDER BY last_used_at ASC, rowid ASC\nLIMIT ?1";
  {
    ZV_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT id, blob_path, kind FROM items\n" + condition + order));
    st.bind(1, excess);
    if (keep_id) st.bind(2, *keep_id);
    for (;;) {
      ZV_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      ZV_ASSIGN_OR_RETURN(auto cols, (st.columns<std::string, std::optional<std::string>, std::int64_t>()));
      auto& [id, blob, kind] = cols;
      // The kind and path are tested before the move, which leaves the id and blob variables
      // unusable afterwards.
      if (is_kind(kind, ItemKindCode::Image) || blob) out.removed_media.push_back(RemovedMedia{std::move(id), std::move(blob)});
    }
  }
  // SQLite accepts ORDER BY and LIMIT directly on a DELETE only when built with a special option,
  // so a subquery picks the rowids. The parameters are the same as in the SELECT above.
  ZV_ASSIGN_OR_RETURN(auto del, conn.prepare("DELETE FROM items WHERE rowid IN (\nSELECT rowid FROM items\n" + condition + order + "\n)"));
  del.bind(1, excess);
  if (keep_id) del.bind(2, *keep_id);
  ZV_TRY(del.run());
  out.trimmed = non_negative(conn.changes());
  return out;
}

// ---- Store ----

StoreResult<RemoveOutcome> Store::remove_item(std::string_view id) {
  return run_removal(*this, [&](sql::Transaction& tx) -> StoreResult<Removal<RemoveOutcome>> {
    sql::Connection& conn = tx.conn();
    Removal<RemoveOutcome> out;
    ZV_ASSIGN_OR_RETURN(const auto row, removal_row(conn, id));
    if (!row) {
      ZV_ASSIGN_OR_RETURN(out.outcome.latest_id, latest_item_id(conn));
      tx.rollback();  // nothing to remove
      return out;
    }
    // Has to come before the DELETE, because the bookkeeping looks up the item's state and
    // aliases. Local-only items were not shared and skip it.
    if (!row->local_only) ZV_TRY(record_shared_removal(conn, id, *row));
    ZV_TRY(conn.execute("DELETE FROM items WHERE id = ?1", id));
    out.outcome.removed = conn.changes() > 0;
    ZV_ASSIGN_OR_RETURN(auto after, after_removal(conn));
    out.outcome.latest_id = std::move(after.latest_id);
    out.item_count = after.count;
    if (has_files(*row)) out.media.push_back(RemovedMedia{std::string(id), row->blob_path});
    return out;
  });
}

StoreResult<void> Store::remove_item_and_notify(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto out, remove_item(id));
  if (!out.removed) return {};
  publish({.wake_media = true,
           .wake_sync = true,
           .advance_watch = true,
           .events = {ItemsChanged{std::nullopt, std::nullopt, std::move(out.latest_id)}}});
  return {};
}

// Removes all unpinned items in a single transaction. Every statement before the DELETE selects
// from the rows it is about to remove, so none of them can be moved below it.
StoreResult<ClearOutcome> Store::clear_unpinned() {
  return run_removal(*this, [&](sql::Transaction& tx) -> StoreResult<Removal<ClearOutcome>> {
    sql::Connection& conn = tx.conn();
    Removal<ClearOutcome> out;
    ZV_ASSIGN_OR_RETURN(
        out.media,
        collect_media(conn,
                      "SELECT id, blob_path FROM items WHERE pinned_at IS NULL AND (kind = 2 OR blob_path IS NOT NULL)"));
    ZV_ASSIGN_OR_RETURN(const auto account, load_sync_account(conn));
    if (account.known) {
      // Writes a removal record for each qualifying item and for the aliases of items of kinds 1
      // to 3. On conflict del_seq never goes down: a stored 7 with a removal_seq of 5 stays 7, and
      // a NULL counts as 0. The WHERE of the last SELECT is also needed for parsing, as SQLite
      // could otherwise read ON CONFLICT as a join condition.
      ZV_TRY(conn.execute(
          "INSERT INTO item_sync (item_id, pin_seq, del_seq, user_removed)\n"
          "SELECT id, NULL, ?1, 1 FROM items WHERE pinned_at IS NULL\n"
          "AND (kind = 1 OR (kind IN (2, 3) AND (origin != 0 OR queued_add != 0)))\n"
          "UNION\n"
          "SELECT alias_id, NULL, ?1, 1 FROM item_alias\n"
          "WHERE item_id IN (SELECT id FROM items WHERE pinned_at IS NULL AND kind IN (1, 2, 3))\n"
          "ON CONFLICT(item_id) DO UPDATE SET del_seq = MAX(COALESCE(del_seq, 0), ?1),\n"
          "user_removed = 1",
          account.removal_seq));
      ZV_TRY(mark_detached_items_removed(conn, account.removal_seq));
    }
    ZV_TRY(drop_unpinned_detached_media(conn));
    // Ids that are already hidden are skipped by OR IGNORE, so repeating a clear does not fail on
    // duplicates.
    ZV_TRY(conn.execute(
        "INSERT OR IGNORE INTO peer_hidden (item_id)\n"
        "SELECT id FROM items WHERE pinned_at IS NULL\n"
        "UNION SELECT alias_id FROM item_alias\n"
        "WHERE item_id IN (SELECT id FROM items WHERE pinned_at IS NULL)"));
    ZV_TRY(conn.execute("DELETE FROM items WHERE pinned_at IS NULL"));
    // changes() reports on the latest statement, so it must be read before prune_item_sync runs
    // its own.
    out.outcome.removed = non_negative(conn.changes());
    ZV_TRY(prune_item_sync(conn));
    ZV_ASSIGN_OR_RETURN(auto after, after_removal(conn));
    out.outcome.latest_id = std::move(after.latest_id);
    out.item_count = after.count;
    return out;
  });
}

StoreResult<std::uint64_t> Store::clear_unpinned_and_notify() {
  ZV_ASSIGN_OR_RETURN(auto out, clear_unpinned());
  if (out.removed > 0) {
    publish({.wake_media = true, .events = {ItemsChanged{std::nullopt, std::nullopt, std::move(out.latest_id)}}});
  }
  return out.removed;
}

// Applies the age limit first and then the count limit to what is left. With 120 items, 15 of them
// too old, and a limit of 100, the second step trims 5. History sync mode turns both off, yet
// pruning and the count still run.
StoreResult<RetentionOutcome> Store::apply_retention(std::int64_t now_ms, const Settings& settings) {
  return run_removal(*this, [&](sql::Transaction& tx) -> StoreResult<Removal<RetentionOutcome>> {
    sql::Connection& conn = tx.conn();
    Removal<RetentionOutcome> out;
    ZV_ASSIGN_OR_RETURN(const bool history_sync, load_history_sync_mode(conn));
    // An age limit that is unset or 0 means items do not expire.
    if (!history_sync && settings.max_age_days && *settings.max_age_days != 0) {
      const std::int64_t span = static_cast<std::int64_t>(*settings.max_age_days) * kDayMs;
      // Subtracts the span but stops at the smallest 64-bit value, since signed overflow is
      // undefined behaviour. For 30 days the span is 2,592,000,000 ms, and items last used before
      // now minus that are removed.
      const std::int64_t cutoff =
          now_ms < std::numeric_limits<std::int64_t>::min() + span ? std::numeric_limits<std::int64_t>::min() : now_ms - span;
      ZV_ASSIGN_OR_RETURN(out.media, collect_media(conn,
                                                   "SELECT id, blob_path FROM items\n" +
                                                       removable(" AND last_used_at < ?1") +
                                                       "\nAND (kind = 2 OR blob_path IS NOT NULL)",
                                                   cutoff));
      ZV_TRY(conn.execute("DELETE FROM items " + removable(" AND last_used_at < ?1"), cutoff));
      out.outcome.aged_out = non_negative(conn.changes());
    }
    ZV_ASSIGN_OR_RETURN(auto trimmed, trim_history(conn, settings.max_items));
    out.outcome.trimmed = trimmed.trimmed;
    // Appends to the files collected by the age step; assigning here would drop those and leave
    // them on disk.
    out.media.insert(out.media.end(), trimmed.removed_media.begin(), trimmed.removed_media.end());
    ZV_TRY(prune_item_sync(conn));
    ZV_ASSIGN_OR_RETURN(auto after, after_removal(conn));
    out.outcome.latest_id = std::move(after.latest_id);
    out.item_count = after.count;
    return out;
  });
}

// Holds just a weak reference between passes, so the thread does not keep the store alive while it
// waits. It ends when stop is set or the store can no longer be locked.
void cleanup_thread(std::shared_ptr<CleanupSignal> signal, std::weak_ptr<Store> weak) {
  {
    // The integrity check runs here, after start-up and off its path.
    const std::shared_ptr<Store> store = weak.lock();
    if (!store) return;
    store->check_integrity();
    // Damage met by statements before this thread ran (or by the check itself) is sent now.
    store->emit_noted_damage();
    // What start-up built and let go (the first clean-up, the loaded pages, the check's buffers)
    // goes back to the system instead of staying in the allocator's free lists while idle.
    malloc_trim(0);
  }
  // A pass that fails on a damaged file fails the same way each minute; the store has said so.
  bool damage_said = false;
  base::MutexLock lock(signal->mutex);
  while (!signal->stop) {
    // Damage noted while the mutex was released is seen here and skips the wait. An early wake-up
    // without damage or stop simply runs a pass sooner.
    if (!signal->damage_noted) signal->cv.wait_for(lock, kCleanupInterval);
    if (signal->stop) break;
    // A wake-up for damage a statement met only sends its event.
    const bool damage_only = std::exchange(signal->damage_noted, false);
    // The mutex is released for the pass, so threads that signal stop or damage do not wait for a
    // whole clean-up.
    lock.unlock();
    {
      const std::shared_ptr<Store> store = weak.lock();
      if (!store) return;
      store->emit_noted_damage();
      if (!damage_only) {
        base::MutexLock maintenance(store->maintenance_lock());
        // A failed pass is tried again a minute later.
        if (auto pass = store->run_cleanup(base::now_ms()); !pass) {
          const bool damage = sql::is_damage_error(pass.error());
          // The flag is set by the first damage failure alone, because the exchange is skipped for
          // other errors. Those are logged every time.
          if (!damage || !std::exchange(damage_said, true)) {
            base::log_warn("clean-up pass failed: " + pass.error().message() +
                           (damage ? " (not said again while the history file is damaged)" : ""));
          }
        }
      }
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

// Clears unpinned items, in small transactions if every device is meant and the peer roster is not
// empty, otherwise through one clear_unpinned call. Returns how many items were removed, or on
// failure the error together with the number already committed.
tl::expected<std::uint64_t, ClearStopped> clear_history_batches(Store& store, bool announce, bool every_device) {
  std::uint64_t total = 0;
  // The batches committed before a failure stay removed; the answer says how many there were.
  const auto stopped = [&total](StoreError error) { return tl::unexpected(ClearStopped{std::move(error), total}); };
  bool in_group = false;
  if (every_device) {
    auto conn = StoreAccess::read(store);
    const auto r = conn->query_row("SELECT EXISTS(SELECT 1 FROM peer_roster)",
                                   [](const sql::Statement& row) { return row.get_bool(0); });
    if (!r) return stopped(r.error());
    in_group = r->value_or(false);
  }
  if (!in_group) {
    const auto out = store.clear_unpinned();
    if (!out) return stopped(out.error());
    if (out->removed > 0 && announce) announce_items_deleted(store);
    return out->removed;
  }

  // The highest rowid at the start bounds the batches, so rows above it are left alone. An empty
  // table gives 0, and the first batch then finds nothing.
  std::int64_t bound = 0;
  {
    auto conn = StoreAccess::read(store);
    const auto r = conn->query_row("SELECT COALESCE(MAX(rowid), 0) FROM items",
                                   [](const sql::Statement& row) { return row.get_i64(0); });
    if (!r) return stopped(r.error());
    bound = r->value_or(0);
  }

  for (bool first = true;; first = false) {
    // One batch; its outcome is the number of items it removed, 0 once none is left.
    const auto passed =
        run_removal(store, [&](sql::Transaction& tx) -> StoreResult<Removal<std::size_t>> {
          sql::Connection& conn = tx.conn();
          Removal<std::size_t> out{0, {}, std::nullopt};
          // Detached items and media are handled once, in the same transaction as the first batch.
          if (first) {
            ZV_ASSIGN_OR_RETURN(const auto account, load_sync_account(conn));
            if (account.known) ZV_TRY(mark_detached_items_removed(conn, account.removal_seq));
            ZV_TRY(drop_unpinned_detached_media(conn));
          }
          // The pin is checked again in each transaction, so an item pinned between two batches is
          // kept.
          ZV_ASSIGN_OR_RETURN(
              const auto candidates,
              conn.query_rows(
                  "SELECT id, local_only FROM items WHERE pinned_at IS NULL AND rowid <= ?1 ORDER BY rowid LIMIT ?2",
                  [](const sql::Statement& r) { return r.row_as<BatchItem, std::string, bool>(); }, bound, kLanBatch));

          std::vector<std::string> batch;
          std::vector<std::string> to_log;
          for (const auto& c : candidates) {
            if (!c.local_only) {
              ZV_ASSIGN_OR_RETURN(const auto ids, item_id_with_aliases(conn, c.id));
              // Ends the batch before its ids pass the cap: with 499 collected, an item with 2 ids
              // waits for the next batch. The check for an empty list lets a single item with more
              // ids than the cap through, so every batch with candidates makes progress.
              if (!to_log.empty() && to_log.size() + ids.size() > static_cast<std::size_t>(kLanBatch)) break;
              to_log.insert(to_log.end(), ids.begin(), ids.end());
            }
            batch.push_back(c.id);
          }
          // Nothing is left, so this last transaction prunes the sync records. The outcome of 0
          // ends the outer loop.
          if (batch.empty()) {
            ZV_TRY(prune_item_sync(conn));
            return out;
          }
          // Splits the ids into calls of at most 500. One item with 1,200 ids gives pieces of 500,
          // 500 and 200. If the batch holds only local-only items, the list is empty and nothing
          // is logged.
          for (std::size_t at = 0; at < to_log.size(); at += static_cast<std::size_t>(kLanBatch)) {
            const std::size_t end = std::min(to_log.size(), at + static_cast<std::size_t>(kLanBatch));
            const std::vector<std::string> piece(to_log.begin() + static_cast<std::ptrdiff_t>(at),
                                                 to_log.begin() + static_cast<std::ptrdiff_t>(end));
            ZV_TRY(log_peer_op_now(conn, piece.front(), piece));
          }
          // Loaded afresh for each batch, since the account state may change between transactions.
          ZV_ASSIGN_OR_RETURN(const auto account, load_sync_account(conn));
          if (account.known) {
            // Runs before the deletes below, because the INSERT takes its ids and kinds from the
            // item rows.
            for (const auto& id : batch) {
              ZV_TRY(conn.execute(
                  "INSERT INTO item_sync (item_id, pin_seq, del_seq, user_removed) SELECT id, NULL, ?1, 1 FROM items "
                  "WHERE id = ?2 AND (kind = 1 OR (kind IN (2, 3) AND (origin != 0 OR queued_add != 0))) UNION SELECT "
                  "alias_id, NULL, ?1, 1 FROM item_alias WHERE item_id = ?2 AND EXISTS (SELECT 1 FROM items WHERE id = ?2 "
                  "AND kind IN (1, 2, 3)) ON CONFLICT(item_id) DO UPDATE SET del_seq = MAX(COALESCE(del_seq, 0), ?1), "
                  "user_removed = 1",
                  account.removal_seq, id));
            }
          }
          for (const auto& id : batch) {
            ZV_ASSIGN_OR_RETURN(auto row, removal_row(conn, id));
            if (!row) continue;
            if (has_files(*row)) out.media.push_back(RemovedMedia{id, std::move(row->blob_path)});
            ZV_TRY(conn.execute("DELETE FROM items WHERE id = ?1", id));
          }
          ZV_ASSIGN_OR_RETURN(const std::int64_t count, count_items(conn));
          out.item_count = non_negative(count);
          out.outcome = batch.size();
          return out;
        });
    if (!passed) return stopped(passed.error());
    if (*passed == 0) break;
    // Between batches only the watch is advanced; the event that items changed is sent once, after
    // the loop.
    if (announce) detail::publish_notice(store, {.advance_watch = true});
    // The writer is free at this point, so other writes get a chance to run between batches.
    std::this_thread::sleep_for(kLanBatchPause);
    total += *passed;
  }
  if (total > 0 && announce) announce_items_deleted(store);
  return total;
}

// Removes an item here without recording the removal through record_shared_removal; it is hidden
// from the group instead. Returns false, with no announcement, if the item does not exist.
StoreResult<bool> delete_item_this_device(Store& store, bool announce, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(const bool removed, run_removal(store, [&](sql::Transaction& tx) -> StoreResult<Removal<bool>> {
    sql::Connection& conn = tx.conn();
    Removal<bool> out{false, {}, std::nullopt};
    ZV_ASSIGN_OR_RETURN(auto row, removal_row(conn, item_id));
    if (!row) {
      tx.rollback();  // nothing to remove
      return out;
    }
    ZV_TRY(hide_item_from_group(conn, item_id));
    ZV_TRY(conn.execute("DELETE FROM items WHERE id = ?1", item_id));
    ZV_ASSIGN_OR_RETURN(const std::int64_t count, count_items(conn));
    out.item_count = non_negative(count);
    if (has_files(*row)) out.media.push_back(RemovedMedia{std::string(item_id), std::move(row->blob_path)});
    out.outcome = true;
    return out;
  }));
  if (!removed) return false;
  if (announce) announce_items_deleted(store);
  return true;
}

// Reads the latest item after the commit, on a read connection that is released before publishing.
// If that read fails, the event still goes out, without an id.
void announce_items_deleted(Store& store) {
  std::optional<std::string> top;
  {
    auto conn = StoreAccess::read(store);
    auto latest = latest_item_id(*conn);
    if (latest) top = std::move(*latest);
  }
  detail::publish_notice(store, {.wake_sync = true,
                                 .advance_watch = true,
                                 .events = {ItemsChanged{std::nullopt, std::nullopt, std::move(top)}}});
}

// Runs one clean-up pass with the settings now in effect and returns the aged-out and trimmed
// counts, in that order. The event is sent only if at least one item was removed, so idle passes
// stay silent.
StoreResult<std::pair<std::uint64_t, std::uint64_t>> Store::run_cleanup(std::int64_t now_ms) {
  ZV_ASSIGN_OR_RETURN(auto outcome, apply_retention(now_ms, settings_in_effect(*this)));
  ZV_TRY(trim_media_cache());
  if (outcome.aged_out + outcome.trimmed != 0) {
    publish({.wake_media = true, .events = {ItemsChanged{std::nullopt, std::nullopt, outcome.latest_id}}});
  }
  return std::pair{outcome.aged_out, outcome.trimmed};
}

}  // namespace zorvane::store
