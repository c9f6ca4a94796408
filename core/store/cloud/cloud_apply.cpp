/*
 * Applies pages of operations received from the sync server to the local history. A page runs in
 * one write transaction: the session is checked, each operation newer than the stored cursor is
 * dispatched by type, the history is trimmed, and the cursor is stored with the changes in the
 * same commit. Operations that cannot be used are counted and passed over, while store errors
 * abandon the page. File cleanup and notices wait until the commit is done. The image insert is
 * shared with the restore of detached items at sign-in, which reaches it through the inserter
 * built at the end.
 */
#include "core/store/cloud/cloud_apply.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <limits>

#include "base/expected_macros.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/classify.hpp"
#include "core/store/history/items.hpp"
#include "core/store/media/media_remote.hpp"
#include "core/store/cloud/outbox_sends.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/cloud/internal/cloud_apply.hpp"
#include "core/store/cloud/internal/outbox_sends.hpp"
#include "core/store/cloud/internal/remote_pins.hpp"
#include "core/store/cloud/internal/sync_session.hpp"
#include "core/store/cloud/internal/synced_items.hpp"
#include "core/store/history/internal/capture.hpp"
#include "core/store/history/internal/delete.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/journal/internal/sync_marks.hpp"
#include "core/store/media/internal/media_remote.hpp"
#include "core/store/history/delete.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::store {

namespace {

using proto::ItemKind;
using proto::OpType;

constexpr std::int64_t kDeleteType = op_type_code(OpType::Delete);
constexpr std::uint8_t kImageKind = 2;
constexpr std::int64_t kImageCategory = 4;
// Present while the server still has pages to send. The page that finds it set and has nothing
// after it is the one that finishes the catch-up.
constexpr std::string_view kCatchingUp = "sync_catching_up";
// Progress of a history pull: the account switch stores "due", a HistoryMore page replaces that
// with its head as decimal text, and the HistoryLast page deletes it.
constexpr std::string_view kHistory = "sync_history";

// The server's sequence numbers are unsigned on the wire; the store orders them as signed.
std::int64_t signed_seq(std::uint64_t seq) {
  // Large values are clamped, not wrapped: 9223372036854775808 becomes 9223372036854775807. A
  // plain cast would make it negative, and the page loop would pass it over as already applied.
  return seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(seq);
}

// Adds a text item from another device. An id that is already known or deleted here is left alone,
// so an add delivered again does not bring back a deleted item. Text that could not be opened
// counts as invalid and writes nothing.
StoreResult<void> apply_text_add(sql::Connection& conn, const CloudApplier& applier, const OpenedCloudOp& opened,
                                 const proto::SyncItem& item, CloudApplyCounters& c) {
  const proto::ServerOpWire& op = opened.op;
  if (!opened.text) {
    ++c.invalid;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(auto known, resolve_item_alias(conn, op.item_id));
  ZV_ASSIGN_OR_RETURN(bool deleted, is_item_deleted_remotely(conn, op.item_id));
  if (known || deleted) {
    ++c.skipped;
    return {};
  }
  // Equal content under a new id does not make a second row: the new id is attached to the
  // existing text item. A hash match on a row of another kind is skipped instead.
  auto same = item_by_hash(conn, item.hash);
  if (same) {
    if (same->kind != 1) {
      ++c.skipped;
      return {};
    }
    ZV_TRY(attach_duplicate_item(conn, same->id, op.item_id, item.created_at, false));
    ++c.deduplicated;
    c.changed = true;
    return {};
  }
  // A missing row is the normal case here and leads on to the insert; other errors end the page.
  if (!is_no_row(same.error())) return tl::unexpected(std::move(same).error());

  const std::string& text = opened.text->text;
  const auto& source_app = opened.text->source_app;
  const TextMetrics metrics = text_metrics(text);
  const auto category = classify_item(
      1, std::string_view(text), source_app ? std::optional<std::string_view>(*source_app) : std::nullopt);
  // Computed with this device's own hash key, whereas item.hash is stored as it arrived.
  const auto norm = base::norm_hash_text(applier.store.local_hash_key(), text);
  const std::optional<std::string> no_app_name;  // the cloud's payload carries none
  const NewTextItem row{.from = NewTextItem::From::Cloud,
                        .id = op.item_id,
                        .created_at = item.created_at,
                        .category = static_cast<std::int64_t>(category),
                        .text = text,
                        .metrics = metrics,
                        .hash = item.hash,
                        .norm_hash = norm,
                        .device_id = item.device_id,
                        .source_app = source_app,
                        .source_title = opened.text->source_title,
                        .source_app_name = no_app_name};
  ZV_ASSIGN_OR_RETURN(const bool inserted, insert_text_item(conn, row));
  if (!inserted) {
    ++c.skipped;
    return {};
  }
  ++c.inserted;
  c.changed = true;
  return {};
}

// Folds the counts of the shared media inserts into the page's counters. Items already present and
// items that could not be used both end up as skipped: present 1 and skipped 2 add 3.
void add_counts(CloudApplyCounters& c, const RemoteApplyCounts& counts) {
  c.inserted += counts.inserted;
  c.deduplicated += counts.merged;
  c.skipped += counts.present + counts.skipped;
  c.changed = c.changed || counts.changed;
}

StoreResult<void> apply_file_add(sql::Connection& conn, const CloudApplier& applier, const OpenedCloudOp& opened,
                                 const proto::SyncItem& item, CloudApplyCounters& c) {
  RemoteApplyCounts counts;
  ZV_TRY(insert_synced_item(conn, applier.store, item, opened.file_set, counts, false));
  add_counts(c, counts);
  return {};
}

StoreResult<void> apply_image_add(sql::Connection& conn, const CloudApplier& applier, const OpenedCloudOp& opened,
                                  const proto::SyncItem& item, CloudApplyCounters& c) {
  RemoteApplyCounts counts;
  ZV_TRY(insert_remote_image(conn, applier.store, item, opened.image, counts, false));
  add_counts(c, counts);
  return {};
}

// Sends an add to the handler for its kind. Files and images without blob ids are skipped, as are
// operations without an item.
StoreResult<void> apply_add(sql::Connection& conn, const CloudApplier& applier, const OpenedCloudOp& opened, bool own,
                            CloudApplyCounters& c) {
  const proto::ServerOpWire& op = opened.op;
  // This device made the item itself, so its echo is only counted; the page's cursor still moves
  // past it.
  if (own) {
    ++c.own_echoes;
    return {};
  }
  if (!op.item) {
    ++c.skipped;
    return {};
  }
  const proto::SyncItem& item = *op.item;
  switch (item.kind) {
    case ItemKind::Text:
      return apply_text_add(conn, applier, opened, item, c);
    case ItemKind::File:
      if (item.blob_ids.empty()) {
        ++c.skipped;
        return {};
      }
      return apply_file_add(conn, applier, opened, item, c);
    case ItemKind::Image:
      if (item.blob_ids.empty()) break;
      return apply_image_add(conn, applier, opened, item, c);
    case ItemKind::Unknown:
      break;
  }
  ++c.skipped;
  return {};
}

// An own pin or unpin is still merged, with its sequence number, unlike an own add. An own echo
// that changes nothing is not counted as skipped, but one whose item is gone from this device
// counts both as an echo and as skipped.
StoreResult<void> apply_pin(sql::Connection& conn, const proto::ServerOpWire& op, bool own, CloudApplyCounters& c) {
  if (own) ++c.own_echoes;
  ZV_ASSIGN_OR_RETURN(auto local, resolve_item_alias(conn, op.item_id));
  if (!local) {
    ++c.skipped;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(bool deleted, is_item_deleted_remotely(conn, op.item_id));
  if (deleted) {
    ++c.skipped;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(bool changed,
                      merge_remote_pin(conn, *local, op.type == OpType::Pin, op.ts, signed_seq(op.seq), own));
  if (changed) {
    ++c.pins_applied;
    c.changed = true;
  } else if (!own) {
    ++c.skipped;
  }
  return {};
}

// Removes one id of an item, and the item itself only when no id is left. Say row A also answers
// to alias B: a delete of B drops the alias and keeps A. A delete of A that comes first is only
// recorded, since B still stands; the later delete of B then removes the row.
StoreResult<void> apply_delete(sql::Connection& conn, const proto::ServerOpWire& op, CloudApplyCounters& c,
                               std::vector<RemovedMedia>& removed) {
  const std::string& id = op.item_id;
  const std::int64_t seq = signed_seq(op.seq);
  // When this device had queued the deletion of the item's media, every held op and every upload
  // parked for quota becomes due at once: the space it held is free now.
  ZV_TRY(release_holds_for_media_delete(conn, id).map([](bool) {}));
  // Comes after the release above, which depends on what this device had queued for the item.
  ZV_TRY(delete_item_outbox_ops(conn, id, kDeleteType));
  ZV_ASSIGN_OR_RETURN(auto local, resolve_item_alias(conn, id));
  if (!local) {
    ZV_ASSIGN_OR_RETURN(bool known_deleted, is_item_deleted_remotely(conn, id));
    // The item is already gone here, so only the sequence number of its recorded deletion is
    // updated; an id that was never known leaves no mark.
    if (known_deleted) ZV_TRY(mark_deleted_seq(conn, id, seq));
    ++c.skipped;
    return {};
  }
  ZV_TRY(delete_media_remote(conn, id));
  if (*local != id) ZV_TRY(delete_item_alias(conn, id));
  ZV_TRY(mark_deleted_seq(conn, id, seq));
  ZV_TRY(delete_pending_pin_ops(conn, id));
  // Asked after the mark above, and about the row's own id, which differs from the deleted id when
  // that was an alias.
  ZV_ASSIGN_OR_RETURN(bool own_id_deleted, is_item_deleted_remotely(conn, *local));
  if (!own_id_deleted) {
    ++c.skipped;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(auto aliases, item_aliases(conn, *local));
  if (!aliases.empty()) {
    ++c.skipped;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(auto gone, delete_item_for_remote(conn, *local));
  if (!gone) {
    ++c.skipped;
    return {};
  }
  ++c.deletes_applied;
  c.changed = true;
  // Only noted here: the files are removed by apply_cloud_page once the transaction has committed,
  // so a page that fails leaves them in place.
  removed.push_back(std::move(*gone));
  return {};
}

// Stores the full sync item as JSON under its server id, next to the local row it belongs to. The
// two ids differ when the image was merged into an existing item.
StoreResult<void> insert_remote_row(sql::Connection& conn, const proto::SyncItem& item, std::string_view local_id,
                                    const std::optional<std::vector<std::uint8_t>>& thumbnail) {
  std::string wire;
  if (!json::write_json(wire, item)) return tl::unexpected(StoreError::serialization("media sync item"));
  std::optional<std::span<const std::uint8_t>> thumb;
  if (thumbnail) thumb = std::span<const std::uint8_t>(*thumbnail);
  return insert_media_remote(conn, item.id, local_id, wire, thumb);
}

struct PageResult {
  CloudPageOutcome outcome;
  std::int64_t item_count = 0;
};

// The page inside its transaction, committed at its end.
StoreResult<PageResult> apply_page_in_tx(sql::Transaction& tx, Store& store, const CloudPage& page,
                                         const std::shared_ptr<const ResetGeneration>& generation,
                                         std::int64_t max_items, std::vector<RemovedMedia>& removed) {
  const CloudApplier applier{store, page.session.device_id};
  sql::Connection& conn = tx.conn();
  if (page.stop.is_cancelled()) return fail(StoreError::invalid_argument("sync session changed"));
  // Checked inside the transaction, so a page fetched for a session that has since been replaced
  // or signed out is refused before it writes anything.
  ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(conn, generation, page.session));
  if (!current) return fail(StoreError::invalid_argument("sync session changed"));
  ZV_ASSIGN_OR_RETURN(auto state, load_sync_state(conn));
  if (!state) return fail(StoreError::invalid_argument("not logged in to sync"));
  std::int64_t running = state->last_seq;
  // Automatic downloads are considered for normal pages only; a history pull collects no
  // candidates.
  const std::optional<std::int64_t> download_limit =
      page.mode == CloudPageMode::Normal ? load_download_limits(conn) : std::nullopt;
  // Taken before the first operation, so the rows found after it at the end are those this page
  // queued.
  ZV_ASSIGN_OR_RETURN(const std::int64_t outbox_before, last_outbox_rowid(conn));

  PageResult r;
  CloudPageOutcome& out = r.outcome;
  std::vector<std::string> inserted_ids;
  std::vector<AutoDownloadCandidate> candidates;
  for (const auto& opened : page.ops) {
    const proto::ServerOpWire& op = opened.op;
    const std::int64_t seq = signed_seq(op.seq);
    // Makes a repeated page harmless and needs rising sequence numbers: with the cursor at 10,
    // operations 9, 10 and 11 apply only 11. A number that comes after a higher one in the page is
    // passed over.
    if (seq <= running) continue;
    const std::uint32_t inserted_before = out.counters.inserted;
    ZV_TRY(apply_cloud_op(conn, applier, opened, out.counters, removed));
    // The handlers report only through the counters, so a changed insert count is how the loop
    // learns that this operation made a new row. Merged duplicates do not count.
    if (out.counters.inserted != inserted_before) {
      inserted_ids.push_back(op.item_id);
      if (download_limit) {
        if (auto c = missing_blob_size(conn, op.item_id, *download_limit)) candidates.push_back(std::move(*c));
      }
    }
    running = seq;
  }

  ZV_ASSIGN_OR_RETURN(const bool was_catching_up, kv_has(conn, kCatchingUp));
  if (page.more) {
    ZV_TRY(kv_set(conn, kCatchingUp, std::string_view("1")));
  } else {
    ZV_TRY(kv_delete(conn, kCatchingUp));
  }
  // Needs the flag as it was before this page changed it.
  const bool finished = was_catching_up && !page.more;
  if (page.mode == CloudPageMode::HistoryMore) {
    ZV_TRY(kv_set(conn, kHistory, std::string_view(std::to_string(page.head))));
  } else if (page.mode == CloudPageMode::HistoryLast) {
    ZV_TRY(kv_delete(conn, kHistory));
    // The last history page may end below the head, so the cursor is raised to it: 40 with a head
    // of 55 becomes 55. It is never lowered.
    running = std::max(running, page.head);
  }
  // A limit of zero or less means no trimming. Otherwise it runs when rows were added, when the
  // history pull ends or when a catch-up finishes. It comes before the count and the latest id are
  // read, so both describe the trimmed history.
  if (max_items > 0 && (page.mode == CloudPageMode::HistoryLast || out.counters.inserted != 0 || finished)) {
    ZV_ASSIGN_OR_RETURN(auto trim, trim_history(conn, max_items));
    out.trimmed = trim.trimmed > 0;
    removed.insert(removed.end(), trim.removed_media.begin(), trim.removed_media.end());
  }
  ZV_TRY(set_last_seq(conn, running));
  out.last_seq = running;
  ZV_ASSIGN_OR_RETURN(r.item_count, count_items(conn));
  ZV_ASSIGN_OR_RETURN(out.top_id, latest_item_id(conn));
  ZV_ASSIGN_OR_RETURN(out.remote_origin, any_remote_origin(conn, inserted_ids));
  ZV_ASSIGN_OR_RETURN(auto queued, outbox_rows_after(conn, outbox_before));
  out.queued_ops = non_negative(queued);
  // Commits here, the download sink's mutex held across the commit.
  ZV_TRY(commit_cloud_page(tx, page.downloads, std::move(candidates)));
  // Still under the writer, so the cached count follows the commits in their order.
  store.set_cached_item_count(non_negative(r.item_count));
  return r;
}

}  // namespace

// Checks and dispatches one operation. An invalid or unknown one is counted and still returns
// success, so the page goes on and the cursor passes it; returning an error would stop sync at the
// same operation each time.
StoreResult<void> apply_cloud_op(sql::Connection& conn, const CloudApplier& applier, const OpenedCloudOp& opened,
                                 CloudApplyCounters& counters, std::vector<RemovedMedia>& removed) {
  const proto::ServerOpWire& op = opened.op;
  if (!proto::validate_server_op(op)) {
    ++counters.invalid;
    return {};
  }
  const bool own = op.device_id == applier.device_id;
  switch (op.type) {
    case OpType::Add:
      return apply_add(conn, applier, opened, own, counters);
    case OpType::Pin:
    case OpType::Unpin:
      return apply_pin(conn, op, own, counters);
    case OpType::Delete:
      if (own) {
        ++counters.own_echoes;
        // For this device's own delete only the server's sequence number is recorded; no row,
        // alias or file is touched here.
        return mark_deleted_seq(conn, op.item_id, signed_seq(op.seq));
      }
      return apply_delete(conn, op, counters, removed);
    case OpType::Unknown:
      break;
  }
  ++counters.skipped;
  return {};
}

// Inserts an image known only from the server, or merges it into an image with the same content.
// It serves both cloud pages and the restore of detached items; the restore flag is passed on when
// a duplicate is attached.
StoreResult<void> insert_remote_image(sql::Connection& conn, Store& store, const proto::SyncItem& item,
                                      const std::optional<OpenedRemoteImage>& opened, RemoteApplyCounts& counts,
                                      bool restore) {
  ZV_ASSIGN_OR_RETURN(auto known, resolve_item_alias(conn, item.id));
  ZV_ASSIGN_OR_RETURN(bool deleted, is_item_deleted_remotely(conn, item.id));
  if (known || deleted) {
    ++counts.present;
    return {};
  }
  if (!opened) {
    ++counts.skipped;
    return {};
  }
  HashKey hash{};
  std::optional<HashKey> norm_hash;
  // With a digest, the keyed hash of the content finds an existing image; the new id is then
  // attached to it and the remote row points at that local item.
  if (opened->digest) {
    hash = store.content_hash(kImageKind, *opened->digest);
    auto same = image_by_norm_hash(conn, hash);
    if (same) {
      ZV_TRY(attach_duplicate_item(conn, *same, item.id, item.created_at, restore));
      ++counts.merged;
      counts.changed = true;
      return insert_remote_row(conn, item, *same, opened->thumbnail);
    }
    if (!is_no_row(same.error())) return tl::unexpected(std::move(same).error());
    norm_hash = hash;
  } else {
    // No digest: a hash of its own, and no part in duplicate matching.
    hash = store.content_hash(kImageKind, base::text_bytes(item.id));
  }
  const proto::ItemPayload& payload = opened->payload;
  std::optional<std::span<const std::uint8_t>> norm;
  if (norm_hash) norm = std::span<const std::uint8_t>(*norm_hash);
  // The row gets its norm_hash only when there was a digest, so an image hashed from its id is not
  // found by the lookup above.
  ZV_ASSIGN_OR_RETURN(const bool inserted,
                      insert_remote_image_item(conn, RemoteImageItem{.id = item.id,
                                                                     .created_at = item.created_at,
                                                                     .category = kImageCategory,
                                                                     .size = opened->size,
                                                                     .hash = std::span<const std::uint8_t>(hash),
                                                                     .norm_hash = norm,
                                                                     .device_id = item.device_id,
                                                                     .source_app = payload.source_app,
                                                                     .source_title = payload.source_title,
                                                                     .width = opened->width,
                                                                     .height = opened->height}));
  if (!inserted) {
    ++counts.present;
    return {};
  }
  ++counts.inserted;
  counts.changed = true;
  return insert_remote_row(conn, item, item.id, opened->thumbnail);
}

// Commits the page and hands over its download candidates as one step for anyone who takes the
// sink's mutex: they cannot get in between the commit and the handover. If the commit fails, the
// candidates are dropped. Without candidates or a sink it is a plain commit.
StoreResult<void> commit_cloud_page(sql::Transaction& tx, const DownloadCandidateSink* sink,
                                    std::vector<AutoDownloadCandidate> candidates) {
  if (candidates.empty() || sink == nullptr || sink->mutex == nullptr) return tx.commit();
  base::MutexLock lock(*sink->mutex);
  ZV_TRY(tx.commit());
  sink->take(std::move(candidates));
  return {};
}

// Entry point for one page. The removed media is collected outside the transaction's lambda so
// that it outlives the commit, and an error returns before any file cleanup or notice.
StoreResult<CloudPageOutcome> apply_cloud_page(Store& store, const CloudPage& page) {
  // Read before the writer is taken: the settings lock comes first in the store's lock order.
  const std::int64_t max_items = store.max_items();
  std::vector<RemovedMedia> removed;
  StoreResult<PageResult> result = StoreAccess::write_in_generation(store,
      [&](sql::Transaction& tx, const std::shared_ptr<const ResetGeneration>& generation) {
        return apply_page_in_tx(tx, store, page, generation, max_items, removed);
      });
  if (!result) return tl::unexpected(std::move(result).error());
  if (!removed.empty()) store.cleanup_removed_item_files(removed);
  // Committed: the page's notices, with no store lock held. Pins carried over to a new alias are
  // for the server: the sync signal has the main loop push them at once.
  const CloudPageOutcome& out = result->outcome;
  if (out.queued_ops > 0) store.announce_ops_queued();
  if (out.counters.changed || out.trimmed) store.announce_synced_changes(out.top_id);
  return std::move(result->outcome);
}

// Builds the callback the account switch uses to re-create detached items, run on the connection
// it is given and so within the sign-in's transaction. The store is captured by reference and must
// outlive the callback.
RestoreItemInserter remote_item_inserter(Store& store, RemoteImageOpener open_image, RemoteFileSetOpener open_files) {
  return [&store, open_image = std::move(open_image), open_files = std::move(open_files)](
             sql::Connection& conn, const json::Value& wire) -> StoreResult<RestoreInsert> {
    auto text = json::to_json(wire);
    // A snapshot that cannot be read gives an empty result, not an error, so one bad entry does
    // not fail the whole sign-in.
    if (!text) return RestoreInsert{};
    auto item = proto::SyncItem::from_json(*text);
    if (!item) return RestoreInsert{};
    RemoteApplyCounts counts;
    if (item->kind == proto::ItemKind::Image) {
      ZV_TRY(insert_remote_image(conn, store, *item, open_image(*item), counts, true));
    } else if (item->kind == proto::ItemKind::File) {
      ZV_TRY(insert_synced_item(conn, store, *item, open_files(*item), counts, true));
    } else {
      return RestoreInsert{};
    }
    // An image merged into an existing item reports inserted false and changed true.
    return RestoreInsert{counts.inserted > 0, counts.changed};
  };
}

}  // namespace zorvane::store
