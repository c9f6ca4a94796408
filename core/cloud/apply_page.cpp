#include "core/cloud/apply_page.hpp"

#include <algorithm>
#include <string>

#include "base/expected_macros.hpp"
#include "core/store/delete.hpp"
#include "core/store/items.hpp"
#include "core/store/outbox_sends.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::cloud {

namespace {

namespace sql = store::sql;
using store::StoreResult;

constexpr std::string_view kCatchingUp = "sync_catching_up";
constexpr std::string_view kHistory = "sync_history";

std::int64_t seq_of(const proto::ServerOpWire& op) {
  return op.seq > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(op.seq);
}

struct PageResult {
  CatchUpOutcome outcome;
  std::int64_t item_count = 0;
};

// The page inside its transaction, committed at its end.
StoreResult<PageResult> apply_page_in_tx(sql::Transaction& tx, const CatchUpContext& ctx,
                                         const std::shared_ptr<const store::ResetGeneration>& generation,
                                         const std::vector<proto::ServerOpWire>& ops, std::int64_t head,
                                         CatchUpMode mode, bool more, std::int64_t max_items,
                                         std::vector<store::RemovedMedia>& removed) {
  const ApplyContext apply{ctx.store, ctx.keys, ctx.session.device_id};
  sql::Connection& conn = tx.conn();
  if (ctx.stop.is_cancelled()) return store::fail(store::StoreError::invalid_argument("sync session changed"));
  ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(conn, generation, ctx.session));
  if (!current) return store::fail(store::StoreError::invalid_argument("sync session changed"));
  ZV_ASSIGN_OR_RETURN(auto state, store::load_sync_state(conn));
  if (!state) return store::fail(store::StoreError::invalid_argument("not logged in to sync"));
  std::int64_t running = state->last_seq;
  const std::optional<std::int64_t> download_limit =
      mode == CatchUpMode::Normal ? store::load_download_limits(conn) : std::nullopt;
  ZV_ASSIGN_OR_RETURN(const std::int64_t outbox_before, store::last_outbox_rowid(conn));

  PageResult r;
  CatchUpOutcome& out = r.outcome;
  std::vector<std::string> inserted_ids;
  std::vector<store::AutoDownloadCandidate> candidates;
  for (const auto& op : ops) {
    const std::int64_t seq = seq_of(op);
    if (seq <= running) continue;
    const std::uint32_t inserted_before = out.counters.inserted;
    ZV_TRY(apply_remote_op(conn, apply, op, out.counters, removed));
    if (out.counters.inserted != inserted_before) {
      inserted_ids.push_back(op.item_id);
      if (download_limit) {
        if (auto c = store::missing_blob_size(conn, op.item_id, *download_limit)) candidates.push_back(std::move(*c));
      }
    }
    running = seq;
  }

  ZV_ASSIGN_OR_RETURN(const bool was_catching_up, store::kv_has(conn, kCatchingUp));
  if (more) {
    ZV_TRY(store::kv_set(conn, kCatchingUp, std::string_view("1")));
  } else {
    ZV_TRY(store::kv_delete(conn, kCatchingUp));
  }
  const bool finished = was_catching_up && !more;
  if (mode == CatchUpMode::HistoryMore) {
    ZV_TRY(store::kv_set(conn, kHistory, std::string_view(std::to_string(head))));
  } else if (mode == CatchUpMode::HistoryLast) {
    ZV_TRY(store::kv_delete(conn, kHistory));
    running = std::max(running, head);
  }
  if (max_items > 0 && (mode == CatchUpMode::HistoryLast || out.counters.inserted != 0 || finished)) {
    ZV_ASSIGN_OR_RETURN(auto trim, store::trim_history(conn, max_items));
    out.trimmed = trim.trimmed > 0;
    removed.insert(removed.end(), trim.removed_media.begin(), trim.removed_media.end());
  }
  ZV_TRY(store::set_last_seq(conn, running));
  out.last_seq = running;
  ZV_ASSIGN_OR_RETURN(r.item_count, store::count_items(conn));
  ZV_ASSIGN_OR_RETURN(out.top_id, store::latest_item_id(conn));
  ZV_ASSIGN_OR_RETURN(out.remote_origin, store::any_remote_origin(conn, inserted_ids));
  ZV_ASSIGN_OR_RETURN(auto queued, store::outbox_rows_after(conn, outbox_before));
  out.queued_ops = store::non_negative(queued);
  // Commits here, the download queue's mutex held across the commit.
  ZV_TRY(finish_apply_transaction(ctx.downloads, tx, std::move(candidates)));
  // Still under the writer, so the cached count follows the commits in their order.
  ctx.store.set_cached_item_count(store::non_negative(r.item_count));
  return r;
}

}  // namespace

StoreResult<CatchUpOutcome> catch_up_step(const CatchUpContext& ctx, std::vector<proto::ServerOpWire> ops,
                                          std::int64_t head, CatchUpMode mode, bool more) {
  std::stable_sort(ops.begin(), ops.end(),
                   [](const proto::ServerOpWire& a, const proto::ServerOpWire& b) { return a.seq < b.seq; });
  // Read before the writer is taken: the settings lock comes first in the store's lock order.
  const std::int64_t max_items = ctx.store.max_items();
  std::vector<store::RemovedMedia> removed;
  StoreResult<PageResult> page = ctx.store.write_in_generation(
      [&](sql::Transaction& tx, const std::shared_ptr<const store::ResetGeneration>& generation) {
        return apply_page_in_tx(tx, ctx, generation, ops, head, mode, more, max_items, removed);
      });
  if (!page) return tl::unexpected(std::move(page).error());
  if (!removed.empty()) ctx.store.cleanup_removed_item_files(removed);
  return std::move(page->outcome);
}

}  // namespace zorvane::cloud
