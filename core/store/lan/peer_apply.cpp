/*
 * Received operations become log rows, history changes and gap records here. Both entry points
 * lead to apply_checked_batch, which walks the ops in list order inside one write job: an op that
 * follows its stream goes to apply_logged_op, one already logged in that stream goes to
 * apply_known_op, and the rest are counted as skipped. A BatchState carries counts, item ids and
 * removed media from op to op, and the gaps of the touched items are brought in line after the
 * loop. File cleanup and notices wait until the job has succeeded, because a rollback could not
 * take them back.
 */
#include "core/store/lan/peer_apply.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/lan/internal/peer_write.hpp"

#include <algorithm>
#include <limits>

#include "base/expected_macros.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/classify.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/history/items.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/lan/peer_media.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/lan/peer_sync_gate.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/store.hpp"
#include "core/store/history/internal/capture.hpp"
#include "core/store/history/internal/delete.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/history/internal/rich.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "core/store/journal/internal/sync_marks.hpp"
#include "core/store/lan/internal/peer_apply.hpp"
#include "core/store/lan/internal/peer_media.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "proto/ids.hpp"

namespace zorvane::store {

namespace {

constexpr std::size_t kEchoedIdBytes = 64;

// An untrusted id as error texts show it: at most 64 bytes.
std::string echo_id(std::string_view id) { return std::string(base::utf8_prefix_within(id, kEchoedIdBytes)); }

// Inserts a text item added by a peer, with its body.
StoreResult<void> insert_peer_text_item(sql::Connection& conn, Store& store, const PeerOp& op,
                                        const AddContent& content, std::int64_t created,
                                        std::span<const std::uint8_t> hash) {
  const std::string& text = content.text;
  const TextMetrics metrics = text_metrics(text);
  // The category is worked out here from the text and the source app; the op's own fields supply
  // none.
  const auto category = classify_item(1, std::string_view(text),
                                      content.source_app ? std::optional<std::string_view>(*content.source_app)
                                                         : std::nullopt);
  const auto norm = base::norm_hash_text(store.local_hash_key(), text);
  // The hash is the one the caller just used to look for a duplicate, so the stored row is found
  // by the same lookup when the same text arrives again under another id.
  return insert_text_item(conn, NewTextItem{.from = NewTextItem::From::Peer,
                                            .id = op.item_id,
                                            .created_at = created,
                                            .category = static_cast<std::int64_t>(category),
                                            .text = text,
                                            .metrics = metrics,
                                            .hash = hash,
                                            .norm_hash = norm,
                                            .device_id = op.origin,
                                            .source_app = content.source_app,
                                            .source_title = content.source_title,
                                            .source_app_name = content.source_app_name})
      .map([](bool) {});
}

// The stamp the item's content was last set by: its rich row's when that row names an op, else
// (created_at, id) for a text item.
StoreResult<std::optional<RichStamp>> item_content_stamp(sql::Connection& conn, std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(auto row, read_item_rich(conn, item_id));
  // A rich row with an empty op has no stamp of its own to compare, so it falls through to the
  // item's creation stamp.
  if (row && !row->op.empty()) return std::optional<RichStamp>(RichStamp{row->ts, row->op});
  ZV_ASSIGN_OR_RETURN(auto created, conn.query_row("SELECT created_at FROM items WHERE id = ?1 AND kind = 1",
                             [](const sql::Statement& st) { return st.get_i64(0); }, item_id));
  // No row means the item is absent or is not of kind 1; resync_item_gaps then compares against
  // the lowest stamp, (0, "").
  if (!created) return std::optional<RichStamp>{};
  return std::optional<RichStamp>(RichStamp{*created, std::string(item_id)});
}

// Filled inside the write job and used up after it. When the job fails, apply_checked_batch
// returns before any of this reaches the file cleanup, the notice or the caller.
struct BatchState {
  ApplyCounts counts;
  // Media of deleted rows, kept so that their files can go once the deletion is committed.
  std::vector<RemovedMedia> removed;
  std::vector<std::string> content_items;  // item ids of the batch's Add and Format ops
  std::vector<std::string> stored_adds;    // item ids whose Add created or merged an item
  std::uint64_t item_count = 0;            // the item count once the batch is applied
};

// Handles an op that is new to its stream: it is logged first, then its effect on the history
// follows by kind. The caller raises the applied count, so an Add without content counts both as
// applied and as a gap.
StoreResult<void> apply_logged_op(sql::Connection& conn, Store& store, const PeerOp& op, std::int64_t epoch,
                                  std::int64_t seq, std::int64_t now, BatchState& b) {
  // This must be asked before append_op, which would otherwise make the op find itself. The search
  // covers all streams, whereas the caller's test for a known op looks at one origin and epoch.
  ZV_ASSIGN_OR_RETURN(auto seen, conn.exists("SELECT 1 FROM peer_op WHERE op_id = ?1 LIMIT 1", op.op_id));
  ZV_TRY(append_op(conn, op.origin, epoch, seq, op_fields_of(op)));
  switch (op.kind) {
    case PeerOpKind::Pin:
    case PeerOpKind::Unpin:
      return apply_peer_pin(conn, op.item_id, op.kind == PeerOpKind::Pin, op.ts, op.op_id);
    case PeerOpKind::Delete:
      return apply_peer_delete(conn, op.ids, b.removed);
    case PeerOpKind::Format:
      // The rich form is applied by the caller for ops in any state, so logging is all that is
      // left to do here.
      return {};
    case PeerOpKind::Add:
      break;
  }
  // The same Add was already logged under another origin or epoch, so its effect has been dealt
  // with. It is applied again only while it still sits in a gap, since this copy may bring the
  // content that was missing.
  if (seen) {
    ZV_ASSIGN_OR_RETURN(auto in_gap, add_op_in_gap(conn, op.op_id));
    if (!in_gap) return {};
  }
  ZV_ASSIGN_OR_RETURN(auto r, apply_peer_add(conn, store, op, now));
  if (r == AddResult::ContentMissing) {
    ZV_TRY(record_gap(conn, op.origin, epoch, seq));
    ++b.counts.gaps;
  } else if (r == AddResult::Stored) {
    b.stored_adds.push_back(op.item_id);
  }
  return {};
}

// Handles an op that its stream has already logged. A repeat matters only when it can close a gap;
// otherwise it is counted as skipped. The op is not logged a second time.
StoreResult<void> apply_known_op(sql::Connection& conn, Store& store, const PeerOp& op, std::int64_t epoch,
                                 std::int64_t seq, std::int64_t now, BatchState& b) {
  if (op.kind == PeerOpKind::Format) {
    ZV_ASSIGN_OR_RETURN(auto in_gap, seq_in_gap(conn, op.origin, epoch, seq));
    if (in_gap) {
      ZV_ASSIGN_OR_RETURN(auto local, resolve_local_id(conn, op.item_id));
      // Without a local item there is nothing the rich form could be put on, so the gap would wait
      // for no purpose. When the item is here, the resync after the loop decides from the stamps
      // whether the gap closes.
      if (!local) ZV_TRY(fill_gap(conn, op.origin, epoch, seq));
    }
    ++b.counts.skipped;
    return {};
  }
  if (op.kind == PeerOpKind::Add && op.content) {
    ZV_ASSIGN_OR_RETURN(auto in_gap, seq_in_gap(conn, op.origin, epoch, seq));
    if (in_gap) {
      ZV_ASSIGN_OR_RETURN(auto r, apply_peer_add(conn, store, op, now));
      // apply_peer_add returns early for an item that is tombed, hidden or already here, before it
      // reaches its own gap clearing, so the gaps are cleared here as well.
      ZV_TRY(clear_item_gaps(conn, op.item_id));
      if (r == AddResult::Stored) {
        b.stored_adds.push_back(op.item_id);
        ++b.counts.filled;
      } else {
        ++b.counts.skipped;
      }
      return {};
    }
  }
  ++b.counts.skipped;
  return {};
}

}  // namespace

bool is_device_id(std::string_view text) {
  // The size is tested first, so an empty or short text fails without a scan. Upper-case A to F is
  // refused, which leaves one spelling for each device.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns the first refusal, or nothing when the batch passes. Origins are checked across the
// whole batch before seqs, and seqs before item ids, so a bad origin in the last op is reported
// ahead of a bad seq in the first.
std::optional<std::string> check_op_batch(const OpBatch& batch, std::optional<std::size_t> max_ops) {
  if (max_ops && batch.ops.size() > *max_ops) return "batch of " + std::to_string(batch.ops.size()) + " ops";
  for (const auto& op : batch.ops) {
    if (!is_device_id(op.origin)) return "origin " + echo_id(op.origin) + " is not a device id";
  }
  for (const auto& op : batch.ops) {
    // Progress starts at 0 and the next op wanted is recv + 1, so the lowest seq a stream can use
    // is 1. The upper bound is compared unsigned, before the later cast to a signed number, so a
    // huge seq cannot turn negative there.
    if (op.seq == 0 || op.seq > static_cast<std::uint64_t>(kMaxPeerSeq)) {
      return "seq " + std::to_string(op.seq) + " out of range";
    }
  }
  // Item ids later name files of the media store: only well-formed ids are taken.
  for (const auto& op : batch.ops) {
    if (!proto::is_valid_id(op.item_id)) return "item id " + echo_id(op.item_id) + " is not valid";
    // The ids list is used for a Delete alone, so for other kinds its contents are not examined.
    if (op.kind != PeerOpKind::Delete) continue;
    for (const auto& id : op.ids) {
      if (!proto::is_valid_id(id)) return "item id " + echo_id(id) + " is not valid";
    }
  }
  return std::nullopt;
}

tl::expected<CheckedOpBatch, std::string> CheckedOpBatch::check(OpBatch batch, std::optional<std::size_t> max_ops) {
  // The batch is read by the check before it is moved into the result; on a refusal only the text
  // is handed back.
  if (auto bad = check_op_batch(batch, max_ops)) return tl::unexpected(std::move(*bad));
  return CheckedOpBatch(std::move(batch));
}

namespace {

// Expects a batch that has passed check_op_batch. An error at any op leaves the write job through
// the macros, so no counts are returned and neither cleanup nor notice takes place.
StoreResult<ApplyCounts> apply_checked_batch(const PeerApplyContext& ctx, const OpBatch& batch) {
  Store& store = ctx.store;
  BatchState b;
  ZV_ASSIGN_OR_RETURN(
      const bool remote_arrived,
      write_peer_job(
          store, ctx.gate,
          [&](sql::Connection& conn, const PeerSelfRow& self) -> StoreResult<bool> {
            const std::int64_t now = base::now_ms();
            for (const auto& op : batch.ops) {
              const auto epoch = static_cast<std::int64_t>(op.epoch);
              const auto seq = static_cast<std::int64_t>(op.seq);
              ZV_ASSIGN_OR_RETURN(const auto progress, load_progress(conn, op.origin, epoch));
              const std::int64_t recv = progress ? progress->recv : 0;
              // Stops at the largest value instead of overflowing, which would be undefined
              // behaviour for a signed number.
              const std::int64_t next = recv < std::numeric_limits<std::int64_t>::max() ? recv + 1 : recv;
              bool forked = progress && progress->forked;
              if (op.forked && !forked) {
                ZV_TRY(mark_stream_forked(conn, op.origin, epoch));
                // The local flag is updated too, so that this very op is already judged by the
                // rule for forked streams.
                forked = true;
              }
              ZV_ASSIGN_OR_RETURN(const bool known,
                                  conn.exists("SELECT 1 FROM peer_op WHERE origin = ?1 AND epoch = ?2 AND op_id = ?3",
                                              op.origin, epoch, op.op_id));
              const bool own = op.origin == self.device && epoch == self.epoch;
              // A normal stream takes only the next seq: with recv at 7, seq 8 is logged while 10
              // is skipped and has to come again after 8 and 9. In a forked stream one seq may
              // stand for different ops, so there the op id decides and 10 is logged if its id is
              // new. This device's own current stream is not extended from outside unless it is
              // forked.
              const bool in_order = forked ? !known : (!own && !known && seq == next);
              // Skipped ops are noted as well, because their rich forms are applied below and can
              // change which gaps of the item are still open.
              if (carries_content(op.kind)) b.content_items.push_back(op.item_id);
              if (in_order) {
                ZV_TRY(apply_logged_op(conn, store, op, epoch, seq, now, b));
                ++b.counts.applied;
              } else if (!known) {
                ++b.counts.skipped;
              } else {
                ZV_TRY(apply_known_op(conn, store, op, epoch, seq, now, b));
              }
              // This runs whatever happened to the op above, so a rich form can land even when its
              // op was out of order. It comes after the Add step, since the item has to exist
              // before a form can be put on it.
              if (carries_content(op.kind) && op.rich) {
                ZV_ASSIGN_OR_RETURN(const bool changed, apply_peer_rich(conn, op.item_id, *op.rich));
                if (changed) ++b.counts.rich;
              }
            }
            // Ids are resolved only now, when all Adds and Deletes of the batch have taken effect.
            // A merged duplicate and its item resolve to the same local id, and each local item is
            // resynced once so that its gaps are not counted twice.
            std::vector<std::string> locals;
            for (const auto& id : b.content_items) {
              ZV_ASSIGN_OR_RETURN(auto local, resolve_local_id(conn, id));
              if (!local || std::find(locals.begin(), locals.end(), *local) != locals.end()) continue;
              locals.push_back(std::move(*local));
            }
            for (const auto& local : locals) {
              ZV_ASSIGN_OR_RETURN(const auto r, resync_item_gaps(conn, local));
              b.counts.gaps += r.recorded;
              b.counts.filled += r.filled;
            }
            // Counted inside the transaction, so the number belongs to exactly the state being
            // committed.
            ZV_ASSIGN_OR_RETURN(const std::int64_t count, count_items(conn));
            b.item_count = non_negative(count);
            return any_remote_origin(conn, b.stored_adds);
          },
          // Still under the writer: the cached count follows the commits in their order.
          [&](bool) { store.set_cached_item_count(b.item_count); }));
  // Files are outside the transaction. Removing them earlier would leave rows pointing at missing
  // files if the commit failed.
  store.cleanup_removed_item_files(b.removed);
  if (ctx.notify_listeners && remote_arrived) detail::publish_notice(store, {.events = {RemoteItemsChanged{}}});
  return b.counts;
}

}  // namespace

StoreResult<ApplyCounts> apply_peer_batch(const PeerApplyContext& ctx, const OpBatch& batch) {
  // A plain OpBatch carries no proof of a check, so it is checked on every call, before any write
  // begins.
  if (auto bad = check_op_batch(batch, std::nullopt)) return fail(StoreError::invalid_argument(std::move(*bad)));
  return apply_checked_batch(ctx, batch);
}

StoreResult<SessionBatchOutcome> apply_session_batch(const PeerApplyContext& ctx, const CheckedOpBatch& checked,
                                                     std::vector<StreamState> acks) {
  Store& store = ctx.store;
  const OpBatch& batch = checked.batch();
  ZV_ASSIGN_OR_RETURN(const ApplyCounts counts, apply_checked_batch(ctx, batch));
  // The session's list is raised only after the batch is stored, so an acknowledgement does not
  // run ahead of the data. The vector is changed in place and moved into the result below.
  ZV_TRY(ack_streams_for_batch(store, acks, batch));
  // Skipped ops and newly found gaps change nothing that a reader of the items would see. A batch
  // with applied 0 and filled 1 still sends the notice.
  if (counts.applied + counts.filled + counts.rich != 0) {
    std::optional<std::string> top;
    {
      // The inner block gives the read connection back before listeners are notified and the
      // stream states are built.
      auto conn = StoreAccess::read(store);
      ZV_ASSIGN_OR_RETURN(top, latest_item_id(*conn));
    }
    detail::publish_notice(
        store, {.advance_watch = true, .events = {ItemsChanged{std::nullopt, std::nullopt, std::move(top)}}});
  }
  ZV_ASSIGN_OR_RETURN(auto states, build_stream_states(store));
  return SessionBatchOutcome{std::move(acks), std::move(states)};
}

// Stores the item of an Add, or merges it into one with equal content. Nothing means that the id
// is tombed, hidden or already present; ContentMissing leaves it to the caller to record a gap.
// The refusing checks come before the content check, so a deleted item without content opens no
// gap.
StoreResult<AddResult> apply_peer_add(sql::Connection& conn, Store& store, const PeerOp& op, std::int64_t now_ms) {
  ZV_ASSIGN_OR_RETURN(auto tombed, is_peer_tombed(conn, op.item_id));
  if (tombed) return AddResult::Nothing;
  ZV_ASSIGN_OR_RETURN(auto hidden, is_peer_hidden(conn, op.item_id));
  if (hidden) return AddResult::Nothing;
  ZV_ASSIGN_OR_RETURN(auto local, resolve_local_id(conn, op.item_id));
  if (local) return AddResult::Nothing;
  if (!op.content) return AddResult::ContentMissing;
  const AddContent& content = *op.content;
  // A peer's clock may run ahead, and the item must not be dated in the future: with op.ts 5000
  // and now 4000 it is created at 4000. An older ts is kept.
  const std::int64_t created = std::min(op.ts, now_ms);
  if (content.media) {
    ZV_ASSIGN_OR_RETURN(auto item, insert_peer_item(conn, store, op.origin, op.item_id, created, content, *content.media));
    if (!item) return AddResult::ContentMissing;
    // The id returned by the insert is used, not op.item_id, because the pin belongs on the local
    // row that now holds the content.
    ZV_TRY(refresh_item_pin(conn, *item));
  } else {
    const auto hash = store.content_hash(1, base::text_bytes(content.text));
    ZV_ASSIGN_OR_RETURN(auto found, conn.query_row("SELECT id FROM items WHERE hash = ?1",
                             [](const sql::Statement& st) { return st.get_text(0); }, sql::Blob(hash)));
    if (found) {
      // MAX keeps the local use time when it is later: with last_used_at 900 and created 700 it
      // stays 900.
      ZV_TRY(conn.execute("UPDATE items SET last_used_at = MAX(last_used_at, ?1) WHERE id = ?2", created, *found));
      // The peer's id becomes an alias of the existing item, so later pins, deletes and rich forms
      // sent for that id reach this row.
      ZV_TRY(conn.execute("INSERT OR REPLACE INTO item_alias (alias_id, item_id) VALUES (?1, ?2)", op.item_id,
                          *found));
      ZV_TRY(refresh_item_pin(conn, *found));
    } else {
      ZV_TRY(insert_peer_text_item(conn, store, op, content, created, hash));
      ZV_TRY(set_peer_item_rich(conn, op.item_id, created, op.rich));
      // A pin may have arrived before its item and been stored with no row to show it on.
      // Recomputing here makes it take effect.
      ZV_TRY(refresh_item_pin(conn, op.item_id));
    }
  }
  ZV_TRY(clear_item_gaps(conn, op.item_id));
  return AddResult::Stored;
}

StoreResult<void> apply_peer_pin(sql::Connection& conn, std::string_view item_id, bool pinned, std::int64_t ts,
                                 std::string_view op_id) {
  // The pin is stored before the item is looked for, so one that comes ahead of its Add is not
  // lost; apply_peer_add picks it up through refresh_item_pin.
  ZV_TRY(upsert_peer_pin(conn, item_id, pinned, ts, op_id));
  ZV_ASSIGN_OR_RETURN(auto tombed, is_peer_tombed(conn, item_id));
  if (tombed) return {};
  ZV_ASSIGN_OR_RETURN(auto local, resolve_local_id(conn, item_id));
  if (!local) return {};
  return refresh_item_pin(conn, *local);
}

// Recomputes pinned_at from the stored pins of the item and its aliases, so the result does not
// depend on the order in which they arrived. Say the item is pinned at ts 10 and an alias unpinned
// at ts 12: the later row wins and pinned_at becomes NULL. Once that alias is tombed its row no
// longer counts, and pinned_at is 10 again. With no row at all the item is unpinned.
StoreResult<void> refresh_item_pin(sql::Connection& conn, std::string_view local_id) {
  struct Pin {
    bool pinned = false;
    std::int64_t ts = 0;
  };
  auto row = conn.query_row(
      "SELECT pinned, ts FROM peer_pin\n"
      "WHERE (item_id = ?1 OR item_id IN (SELECT alias_id FROM item_alias WHERE item_id = ?1))\n"
      "AND item_id NOT IN (SELECT item_id FROM peer_tomb)\n"
      "ORDER BY ts DESC, op_id DESC LIMIT 1",
      [](const sql::Statement& st) { return st.row_as<Pin, bool, std::int64_t>(); },
      local_id);
  if (!row) return fail(std::move(row).error());
  std::optional<std::int64_t> pinned_at;
  if (*row && (*row)->pinned) pinned_at = (*row)->ts;
  return conn.execute("UPDATE items SET pinned_at = ?1 WHERE id = ?2", pinned_at, local_id);
}

// An item goes only when its own id is tombed and no alias is left. With item A and alias B,
// deleting B drops the alias and keeps A; deleting A alone also keeps the row, since B still
// stands for it; deleting both removes it.
StoreResult<void> apply_peer_delete(sql::Connection& conn, const std::vector<std::string>& ids,
                                    std::vector<RemovedMedia>& removed) {
  std::vector<std::string> locals;
  for (const auto& id : ids) {
    // Resolving must come before the alias row is deleted, because that row is the only link from
    // the id to its item.
    ZV_ASSIGN_OR_RETURN(auto local, resolve_local_id(conn, id));
    if (!local) continue;
    if (*local != id) ZV_TRY(conn.execute("DELETE FROM item_alias WHERE alias_id = ?1", id));
    if (std::find(locals.begin(), locals.end(), *local) == locals.end()) locals.push_back(std::move(*local));
  }
  // Ids without a local item are tombed too, so an Add that arrives after its Delete is turned
  // away by apply_peer_add.
  ZV_TRY(add_peer_tomb(conn, ids));
  for (const auto& local : locals) {
    ZV_ASSIGN_OR_RETURN(auto tombed, is_peer_tombed(conn, local));
    ZV_ASSIGN_OR_RETURN(auto aliases, item_aliases(conn, local));
    if (!tombed || !aliases.empty()) {
      // The item stays, but one of its ids has just left the pin vote, so the winning pin may be a
      // different one now.
      ZV_TRY(refresh_item_pin(conn, local));
      continue;
    }
    struct Row {
      std::optional<std::string> blob_path;
      std::int64_t kind = 0;
    };
    // The path has to be read before the row is deleted, as nothing else here holds it.
    auto row = conn.query_row(
        "SELECT blob_path, kind FROM items WHERE id = ?1",
        [](const sql::Statement& st) { return st.row_as<Row, std::optional<std::string>, std::int64_t>(); },
        local);
    if (!row) return fail(std::move(row).error());
    ZV_TRY(conn.execute("DELETE FROM items WHERE id = ?1", local));
    // An image is reported even when its path is NULL, so the cleanup still hears of its id.
    if (*row && ((*row)->blob_path || is_kind((*row)->kind, ItemKindCode::Image))) removed.push_back(RemovedMedia{local, (*row)->blob_path});
  }
  return {};
}

// False means that the item was left as it was: deleted, hidden, not here, or the form was not
// applied. The caller counts only true.
StoreResult<bool> apply_peer_rich(sql::Connection& conn, std::string_view item_id, const WireRich& rich) {
  ZV_ASSIGN_OR_RETURN(auto tombed, is_peer_tombed(conn, item_id));
  if (tombed) return false;
  ZV_ASSIGN_OR_RETURN(auto hidden, is_peer_hidden(conn, item_id));
  if (hidden) return false;
  ZV_ASSIGN_OR_RETURN(auto local, resolve_local_id(conn, item_id));
  if (!local) return false;
  return apply_rich_if_newer(conn, *local, rich);
}

// Compares every logged Add and rich-form op of one item with what the item holds now, and opens
// or closes gaps to match. With the item's stamp at ts 100, a form logged at 90 needs no content
// and its gap closes, while one logged at 120 is still owed and gets a gap. Only real changes are
// counted.
StoreResult<GapResync> resync_item_gaps(sql::Connection& conn, std::string_view local_id) {
  ZV_ASSIGN_OR_RETURN(auto stamp, item_content_stamp(conn, local_id));
  const RichStamp current = stamp.value_or(RichStamp{0, ""});
  struct Row {
    std::string origin;
    std::int64_t epoch = 0;
    std::int64_t seq = 0;
    std::string op_id;
    std::int64_t ts = 0;
    std::int64_t kind = 0;
  };
  // Ops under an alias count as the item's own. Tombed and hidden ids are left out, because their
  // content is no longer wanted.
  auto rows = conn.query_rows(
      "SELECT origin, epoch, seq, op_id, ts, kind FROM peer_op\n"
      "WHERE kind IN (?2, ?3)\n"
      "AND item_id IN (SELECT ?1 UNION ALL SELECT alias_id FROM item_alias WHERE item_id = ?1)\n"
      "AND item_id NOT IN (SELECT item_id FROM peer_tomb)\n"
      "AND item_id NOT IN (SELECT item_id FROM peer_hidden)",
      [](const sql::Statement& st) -> StoreResult<Row> {
        // Read in the order origin, op_id, epoch, seq, ts, kind: the first of them of another
        // storage class is the error.
        ZV_ASSIGN_OR_RETURN(auto origin, st.get_text(0));
        ZV_ASSIGN_OR_RETURN(auto op_id, st.get_text(3));
        ZV_ASSIGN_OR_RETURN(auto seqs, (st.columns<std::int64_t, std::int64_t>(1)));
        ZV_ASSIGN_OR_RETURN(auto rest, (st.columns<std::int64_t, std::int64_t>(4)));
        Row r;
        r.origin = std::move(origin);
        r.op_id = std::move(op_id);
        std::tie(r.epoch, r.seq) = seqs;
        std::tie(r.ts, r.kind) = rest;
        return r;
      },
      local_id, std::int64_t{1}, std::int64_t{5});
  if (!rows) return fail(std::move(rows).error());
  GapResync out;
  for (const auto& row : *rows) {
    // The item is here, so the content of every Add for it (its own or an alias's) is here too;
    // only rich forms newer than the item's can still be missing.
    const bool covered = row.kind == static_cast<std::int64_t>(PeerOpKind::Add) ||
                         RichStamp{row.ts, row.op_id} <= current;
    ZV_ASSIGN_OR_RETURN(auto in_gap, seq_in_gap(conn, row.origin, row.epoch, row.seq));
    if (covered && in_gap) {
      ZV_TRY(fill_gap(conn, row.origin, row.epoch, row.seq));
      ++out.filled;
    } else if (!covered && !in_gap) {
      ZV_TRY(record_gap(conn, row.origin, row.epoch, row.seq));
      ++out.recorded;
    }
  }
  return out;
}

}  // namespace zorvane::store
