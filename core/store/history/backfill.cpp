/*
 * Fills in missing norm hashes and merges the text items they show to be duplicates, one limited
 * batch per call. The database alone decides what a call does: rows with a NULL norm_hash are
 * hashed first, then groups sharing a hash are merged, and when neither is left the done flag is
 * written, so the work can stop after one batch and go on later. The thread repeats the step under
 * the maintenance lock, pauses between batches, and publishes a single notice at the end if items
 * were removed.
 */
#include "core/store/history/backfill.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/internal/background.hpp"
#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"

#include <chrono>
#include <thread>

#include "core/store/history/capture.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/history/items.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/history/internal/backfill.hpp"
#include "core/store/history/internal/capture.hpp"
#include "core/store/history/internal/delete.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "core/store/journal/internal/sync_marks.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"

namespace zorvane::store {
namespace {

constexpr auto kBatchPause = std::chrono::milliseconds(2);

struct HashRow {
  std::int64_t rowid = 0;
  sql::Bytes norm_hash;  // empty for an item without a body
};

}  // namespace

StoreResult<bool> is_norm_backfill_done(sql::Connection& conn) {
  return conn.exists("SELECT 1 FROM kv WHERE k = ?1", "norm_backfill_done");
}

// Folds `others` into `keep`, first the pin and then the removals. `keep` must not be among
// `others`, since each of those is deleted.
StoreResult<void> merge_norm_duplicates(sql::Connection& conn, std::string_view keep,
                                        const std::vector<std::string>& others,
                                        std::optional<std::int64_t> latest_pin) {
  // A pin only moves forward: 600 replaces a kept 500 and is logged, while a kept pin that is
  // equal or later matches no row and logs nothing.
  if (latest_pin) {
    ZV_TRY(conn.execute("UPDATE items SET pinned_at = ?1 WHERE id = ?2 AND (pinned_at IS NULL OR pinned_at < ?1)",
                        *latest_pin, keep));
    if (conn.changes() > 0) {
      ZV_TRY(log_peer_op_for_item(conn, keep, true, *latest_pin));
      ZV_TRY(record_item_op(conn, keep, true, *latest_pin));
    }
  }
  for (const auto& member : others) {
    // The aliases are fetched while the item is still there; each gets the same user-removed mark
    // as the item itself.
    ZV_ASSIGN_OR_RETURN(auto aliases, item_aliases(conn, member));
    ZV_TRY(hide_item_from_group(conn, member));
    ZV_TRY(mark_item_user_removed(conn, member));
    for (const auto& alias : aliases) ZV_TRY(mark_item_user_removed(conn, alias));
    ZV_TRY(conn.execute("DELETE FROM items WHERE id = ?1", member));
  }
  return {};
}

// With a hash batch of 3, four unhashed rows of which three turn out alike take four calls: 3
// hashed, 1 hashed, one group merged with two items removed, done.
StoreResult<NormBackfillProgress> norm_backfill(sql::Connection& conn, std::span<const std::uint8_t, 32> key,
                                                std::uint32_t hash_batch, std::uint32_t group_batch) {
  NormBackfillProgress progress;
  ZV_ASSIGN_OR_RETURN(auto done, is_norm_backfill_done(conn));
  if (done) {
    progress.done = true;
    return progress;
  }
  const auto step = [&](sql::Transaction&) -> StoreResult<NormBackfillProgress> {
    auto rows = conn.query_rows(
        // `+kind`: the rows still to hash are found through idx_items_norm_hash (norm_hash IS NULL),
        // not by walking every text item.
        "SELECT i.rowid, b.text FROM items i LEFT JOIN item_bodies b ON b.item_rowid = i.rowid WHERE +i.kind = 1 AND "
        "i.norm_hash IS NULL ORDER BY i.rowid LIMIT ?1",
        [&](const sql::Statement& r) -> StoreResult<HashRow> {
          ZV_ASSIGN_OR_RETURN(auto cols, (r.columns<std::int64_t, std::optional<sql::TextOrBlob>>()));
          auto& [rowid, text] = cols;
          HashRow row{rowid, {}};
          // Without a body the hash stays empty but is not NULL, so the query does not return the
          // row again, and its length of 0 keeps it out of the grouping.
          if (text) {
            const auto h = base::norm_hash_text(
                key, std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
            row.norm_hash.assign(h.begin(), h.end());
          }
          return row;
        },
        hash_batch);
    if (!rows) return fail(std::move(rows).error());
    // Merging waits until no NULL hash is left, so that a group is complete before the item to
    // keep is chosen.
    if (!rows->empty()) {
      for (const auto& row : *rows) {
        // norm_src = 1 marks a hash as backfilled. Only such rows are grouped below, which leaves
        // items that were captured with their hash alone.
        ZV_TRY(conn.execute("UPDATE items SET norm_hash = ?1, norm_src = 1 WHERE rowid = ?2", sql::Blob(row.norm_hash),
                            row.rowid));
      }
      progress.hashed = rows->size();
      return progress;
    }

    ZV_ASSIGN_OR_RETURN(auto hashes, conn.query_rows(
        "SELECT norm_hash FROM items WHERE kind = 1 AND norm_src = 1 AND length(norm_hash) = 32 GROUP BY norm_hash "
        "HAVING COUNT(*) > 1 LIMIT ?1",
        [](const sql::Statement& r) { return r.get_bytes(0); }, group_batch));
    if (!hashes.empty()) {
      for (const auto& hash : hashes) {
        if (hash.size() != 32) continue;
        ZV_ASSIGN_OR_RETURN(auto group, items_with_norm_hash(conn, hash, db_kind(ItemKindCode::Text), true));
        if (group.size() < 2) continue;
        // The group is ordered most recently used first, so its front is kept and the rest go. The
        // latest pin is taken over the whole group, the kept item included.
        std::optional<std::int64_t> latest_pin;
        std::vector<std::string> others;
        for (std::size_t k = 0; k < group.size(); ++k) {
          const auto& member = group[k];
          if (member.pinned_at && (!latest_pin || *member.pinned_at > *latest_pin)) latest_pin = member.pinned_at;
          if (k > 0) others.push_back(member.id);
        }
        ZV_TRY(merge_norm_duplicates(conn, group.front().id, others, latest_pin));
        ++progress.groups_merged;
        progress.items_removed += others.size();
      }
      return progress;
    }

    ZV_TRY(conn.execute("INSERT INTO kv (k, v) VALUES (?1, x'01') ON CONFLICT(k) DO UPDATE SET v = x'01'",
                        "norm_backfill_done"));
    progress.done = true;
    return progress;
  };
  return sql::run_transaction(conn, sql::BeginMode::Deferred, step);
}

StoreResult<NormBackfillProgress> Store::norm_backfill_step(std::uint32_t hash_batch, std::uint32_t group_batch) {
  auto w = writer();
  auto progress = norm_backfill(w.conn(), local_hash_key(), hash_batch, group_batch);
  if (!progress) return progress;
  // Still under the writer: the cached count follows the commits in their order.
  if (progress->items_removed > 0) ZV_TRY(refresh_cached_item_count(*this, w.conn()));
  return progress;
}

void norm_backfill_thread(std::weak_ptr<Store> weak) {
  bool removed_any = false;
  for (;;) {
    {
      const std::shared_ptr<Store> store = weak.lock();
      if (!store) return;
      StoreResult<NormBackfillProgress> progress = [&] {
        // Held for one batch and not for the whole loop, so that other work needing this lock gets
        // its turn in between.
        base::MutexLock maintenance(store->maintenance_lock());
        return store->norm_backfill_step(kNormHashBatch, kNormGroupBatch);
      }();
      if (!progress) {
        // The backfill is looked for again at the next start.
        base::log_warn("norm backfill stopped: " + progress.error().message());
        return;
      }
      removed_any = removed_any || progress->items_removed > 0;
      if (progress->done) {
        if (removed_any) {
          // If the latest item cannot be read, the notice still goes out, without an id.
          std::optional<std::string> latest;
          {
            auto conn = StoreAccess::read(*store);
            auto top = latest_item_id(*conn);
            if (top) {
              latest = std::move(*top);
            } else {
              base::log_warn("norm backfill: latest item unreadable: " + top.error().message());
            }
          }
          detail::publish_notice(*store, {.events = {ItemsChanged{std::nullopt, std::nullopt, std::move(latest)}}});
        }
        return;
      }
    }
    // The strong reference and the locks are released by now, so the store can be destroyed during
    // the pause; the next lock() then ends the thread.
    std::this_thread::sleep_for(kBatchPause);
  }
}

}  // namespace zorvane::store
