#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/lan/internal/peer_write.hpp"
#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include "core/store/lan/peer_media.hpp"
#include "core/store/lan/peer_sync_gate.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/store.hpp"
#include "core/store/history/internal/rich.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "core/store/lan/internal/peer_reconcile.hpp"
#include "base/ids.hpp"

namespace zorvane::store {

namespace {

using StreamKey = std::pair<std::string, std::uint64_t>;  // origin, epoch (unsigned order)


}  // namespace

// The stored media description of an item and whether it lives on another device; a description
// that does not read is treated as none.
StoreResult<std::optional<std::pair<MediaDesc, bool>>> read_peer_media_desc(sql::Connection& conn,
                                                                            std::string_view item_id) {
  using Result = std::optional<std::pair<MediaDesc, bool>>;
  auto row = conn.query_row(
      "SELECT remote, desc FROM peer_media WHERE item_id = ?1",
      [](const sql::Statement& st) { return st.row_as<std::pair<bool, std::string>, bool, std::string>(); },
      item_id);
  if (!row) return fail(std::move(row).error());
  if (!*row) return Result{};
  auto desc = json::from_json<MediaDesc>((*row)->second);
  if (!desc) return Result{};
  return Result{std::pair{std::move(*desc), (*row)->first}};
}

StoreResult<std::optional<ItemMediaPresence>> read_item_media_presence(sql::Connection& conn,
                                                                       std::string_view item_id) {
  return conn.query_row("SELECT kind, blob_path IS NOT NULL FROM items WHERE id = ?1 AND kind IN (2, 3)",
                        [](const sql::Statement& st) { return st.row_as<ItemMediaPresence, std::int64_t, bool>(); },
                        item_id);
}

namespace {

// A peer's u64 sequence number as the log stores it (saturating).
std::int64_t as_seq(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

bool epoch_is_old(std::int64_t epoch_at, std::int64_t now) {
  if (epoch_at == 0) return true;
  if (epoch_at > now) return false;
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(epoch_at) >=
         static_cast<std::uint64_t>(kEpochRenewMs);
}

// Compares the peer's streams with this device's log (steps of the fork analysis); returns whether
// this device's stream states changed, and moves the own epoch when needed.
struct ForkAnalysis {
  bool changed = false;
  std::int64_t own_epoch = 0;
};

StoreResult<ForkAnalysis> analyse_streams(sql::Connection& conn, const std::map<StreamKey, const StreamState*>& peer,
                                          const PeerSelfRow& self, std::int64_t now) {
  ForkAnalysis a;
  a.own_epoch = self.epoch;
  bool epoch_old = epoch_is_old(self.epoch_at, now);
  ZV_ASSIGN_OR_RETURN(auto own_progress, load_progress(conn, self.device, a.own_epoch));
  if (epoch_old && own_progress && own_progress->forked) {
    ZV_ASSIGN_OR_RETURN(auto fresh, start_new_epoch(conn, self.device, a.own_epoch, now));
    a.own_epoch = fresh;
    epoch_old = false;  // just stamped
    a.changed = true;
  }
  bool own_stale = false;
  for (const auto& [key, state] : peer) {
    const std::string& origin = key.first;
    const auto epoch = static_cast<std::int64_t>(key.second);
    const bool own = origin == self.device && epoch == a.own_epoch;
    auto p = load_progress(conn, origin, epoch);
    if (!p) return fail(std::move(p).error());
    bool fork = false;
    if (!*p) {
      if (!own) continue;
      if (state->forked) {
        own_stale = true;
        fork = true;
      } else if (state->recv != 0) {
        own_stale = true;
        continue;
      } else if (state->digest == OpDigest{}) {
        continue;
      } else {
        own_stale = true;
        fork = true;
      }
    } else if (!(*p)->forked) {
      if (state->forked) {
        own_stale = own_stale || own;
        fork = true;
      } else if (state->recv > static_cast<std::uint64_t>((*p)->recv)) {
        own_stale = own_stale || own;
        continue;
      } else {
        ZV_ASSIGN_OR_RETURN(auto at, op_digest_at(conn, origin, epoch, as_seq(state->recv)));
        if (at && *at == state->digest) continue;
        own_stale = own_stale || own;
        fork = true;
      }
    }
    if (fork) {
      ZV_TRY(mark_stream_forked(conn, origin, epoch));
      p = load_progress(conn, origin, epoch);
      if (!p) return fail(std::move(p).error());
      a.changed = true;
    }
    const StreamProgress progress = p->value_or(StreamProgress{});
    if (!state->forked) {
      a.changed = true;
      continue;
    }
    const bool differ = state->digest != progress.digest;
    if (progress.want_list != differ) {
      ZV_TRY(conn.execute("UPDATE peer_progress SET want_list = ?3 WHERE origin = ?1 AND epoch = ?2", origin, epoch,
                          differ));
    }
    if (differ) a.changed = true;
  }
  if (own_stale) {
    if (epoch_old) {
      ZV_ASSIGN_OR_RETURN(auto fresh, start_new_epoch(conn, self.device, a.own_epoch, now));
      a.own_epoch = fresh;
    } else {
      ZV_TRY(mark_stream_forked(conn, self.device, a.own_epoch));
    }
    a.changed = true;
  }
  return a;
}

// Offers ops of one stream to the batch; false once the batch is full or over budget.
struct Selector {
  sql::Connection& conn;
  OutgoingBatch& batch;
  std::size_t max_ops;
  bool& changed;

  // False when selecting must stop.
  StoreResult<bool> offer(const StreamProgressRow& s, const LoggedOp& row, std::optional<AddContent> content) {
    if (batch.ops.size() >= max_ops) {
      changed = true;
      return false;
    }
    auto pushed = push_op_within_budget(
        batch, conn, op_from_log_row(s.origin, s.epoch, s.progress.forked, row, std::move(content)));
    if (!pushed) return fail(std::move(pushed).error());
    if (!*pushed) changed = true;
    return *pushed;
  }
};

StoreResult<bool> select_stream(Selector& sel, const StreamProgressRow& s, const StreamState* p) {
  sql::Connection& conn = sel.conn;
  const std::int64_t remaining = static_cast<std::int64_t>(sel.max_ops - sel.batch.ops.size());
  std::vector<LoggedOp> offered;
  std::set<std::string> peer_has;
  if (s.progress.forked) {
    if (p == nullptr) {
      ZV_ASSIGN_OR_RETURN(auto ops, query_ops(conn, s.origin, s.epoch, OpQuery::all(), remaining));
      offered = std::move(ops);
    } else if (p->forked && p->digest != s.progress.digest && p->op_ids) {
      ZV_ASSIGN_OR_RETURN(auto ops, query_ops(conn, s.origin, s.epoch, OpQuery::all()));
      peer_has.insert(p->op_ids->begin(), p->op_ids->end());
      for (auto& op : ops) {
        if (!peer_has.count(op.op_id)) offered.push_back(std::move(op));
      }
    }
  } else if (p == nullptr) {
    ZV_ASSIGN_OR_RETURN(auto ops, query_ops(conn, s.origin, s.epoch, OpQuery::up_to(s.progress.recv), remaining));
    offered = std::move(ops);
  } else if (!p->forked && p->recv < static_cast<std::uint64_t>(std::max<std::int64_t>(s.progress.recv, 0))) {
    const auto from = static_cast<std::int64_t>(p->recv);
    ZV_ASSIGN_OR_RETURN(auto at, op_digest_at(conn, s.origin, s.epoch, from));
    if (at && *at == p->digest) {
      ZV_ASSIGN_OR_RETURN(auto ops, query_ops(conn, s.origin, s.epoch, OpQuery::after_up_to(from, s.progress.recv), remaining));
      offered = std::move(ops);
    }
  }
  std::set<std::string> sent;
  for (auto& row : offered) {
    if (sel.batch.ops.size() >= sel.max_ops) {
      sel.changed = true;
      return false;
    }
    sent.insert(row.op_id);
    std::optional<AddContent> content;
    if (row.kind == PeerOpKind::Add) {
      ZV_ASSIGN_OR_RETURN(auto c, add_content_for_item(conn, row.item_id));
      content = std::move(c);
    }
    ZV_ASSIGN_OR_RETURN(auto go_on, sel.offer(s, row, std::move(content)));
    if (!go_on) return false;
  }
  if (p == nullptr) return true;
  for (const auto& gap : p->gaps) {
    if (gap.lo > static_cast<std::uint64_t>(kMaxPeerSeq) || gap.lo > gap.hi) continue;
    ZV_ASSIGN_OR_RETURN(auto ops, query_ops(conn, s.origin, s.epoch, OpQuery::content_in(as_seq(gap.lo), as_seq(gap.hi))));
    for (auto& row : ops) {
      if (sent.count(row.op_id)) continue;
      std::optional<AddContent> content;
      if (row.kind == PeerOpKind::Add) {
        ZV_ASSIGN_OR_RETURN(auto c, add_content_for_item(conn, row.item_id));
        if (!c) continue;
        content = std::move(c);
      } else {
        ZV_ASSIGN_OR_RETURN(auto local, resolve_local_id(conn, row.item_id));
        if (!local) continue;
        ZV_ASSIGN_OR_RETURN(auto rich, rich_for_sync(conn, *local));
        if (!rich || !rich_covers_op(row.op_id, row.ts, *rich)) continue;
      }
      ZV_ASSIGN_OR_RETURN(auto go_on, sel.offer(s, row, std::move(content)));
      if (!go_on) return false;
    }
  }
  return true;
}

}  // namespace

StoreResult<ReconcileResult> reconcile_peer_streams(const PeerReconcileContext& ctx, const ReconcileMsg& peer,
                                                    std::size_t max_ops) {
  return reconcile_peer_streams(ctx, peer, max_ops, base::now_ms());
}

StoreResult<ReconcileResult> reconcile_peer_streams(const PeerReconcileContext& ctx, const ReconcileMsg& peer,
                                                    std::size_t max_ops, std::int64_t now_ms) {
  Store& store = ctx.store;
  ZV_TRY(announce_peer_media(store).map([](std::uint64_t) {}));
  std::map<StreamKey, const StreamState*> peer_streams;
  for (const auto& s : peer.streams) peer_streams.emplace(StreamKey{s.origin, s.epoch}, &s);

  return write_peer_job(store, ctx.gate, [&](sql::Connection& conn, const PeerSelfRow& self) -> StoreResult<ReconcileResult> {
    ZV_ASSIGN_OR_RETURN(const auto analysis,
                        analyse_streams(conn, peer_streams, self, std::max<std::int64_t>(now_ms, 0)));
    bool changed = analysis.changed;

    ZV_ASSIGN_OR_RETURN(const auto streams, load_all_progress(conn));
    OutgoingBatch batch;
    Selector sel{conn, batch, max_ops, changed};
    for (const auto& s : streams) {
      if (batch.ops.size() >= max_ops) {
        changed = true;
        break;
      }
      const auto it = peer_streams.find(StreamKey{s.origin, static_cast<std::uint64_t>(s.epoch)});
      ZV_ASSIGN_OR_RETURN(const bool go_on, select_stream(sel, s, it == peer_streams.end() ? nullptr : it->second));
      if (!go_on) break;
    }
    ReconcileResult result;
    const bool full = batch.ops.size() >= max_ops;
    result.ops = attach_rich_to_batch(std::move(batch));
    result.more = full || changed;
    return result;
  });
}

StoreResult<std::optional<AddContent>> add_content_for_item(sql::Connection& conn, std::string_view item_id) {
  using Result = std::optional<AddContent>;
  ZV_ASSIGN_OR_RETURN(auto tombed, is_peer_tombed(conn, item_id));
  if (tombed) return Result{};
  ZV_ASSIGN_OR_RETURN(auto local, resolve_local_id(conn, item_id));
  if (!local) return Result{};
  struct Row {
    std::int64_t kind = 0;
    std::optional<std::string> text, app, title, app_name;
  };
  auto row = conn.query_row(
      "SELECT i.kind, b.text, i.source_app, i.source_title, i.source_app_name FROM items i\n"
      "LEFT JOIN item_bodies b ON b.item_rowid = i.rowid WHERE i.id = ?1 AND i.local_only = 0",
      [](const sql::Statement& st) {
        using Text = std::optional<std::string>;
        return st.row_as<Row, std::int64_t, Text, Text, Text, Text>();
      },
      *local);
  if (!row) return fail(std::move(row).error());
  if (!*row) return Result{};
  Row& r = **row;
  if (is_kind(r.kind, ItemKindCode::Text)) {
    if (!r.text) return Result{};
    return Result{AddContent{std::move(*r.text), std::move(r.app), std::move(r.app_name), std::move(r.title), {}}};
  }
  ZV_ASSIGN_OR_RETURN(auto media, read_peer_media_desc(conn, *local));
  if (!media) return Result{};
  MediaDesc desc = std::move(media->first);
  if (!media->second) {
    ZV_ASSIGN_OR_RETURN(auto hash, conn.query_row("SELECT COALESCE(norm_hash, hash) FROM items WHERE id = ?1",
                            [](const sql::Statement& st) { return st.get_opt_bytes(0); }, *local));
    if (hash && *hash && (**hash).size() == desc.hash.size()) {
      std::copy((**hash).begin(), (**hash).end(), desc.hash.begin());
    }
  }
  return Result{AddContent{"", std::move(r.app), std::move(r.app_name), std::move(r.title), std::move(desc)}};
}

bool rich_covers_op(std::string_view op_id, std::int64_t ts, const WireRich& rich) {
  return RichStamp{ts, std::string(op_id)} <= RichStamp{rich.ts, rich.op};
}

StoreResult<bool> push_op_within_budget(OutgoingBatch& batch, sql::Connection& conn, PeerOp op) {
  std::optional<std::string> local;
  if (carries_content(op.kind)) {
    ZV_ASSIGN_OR_RETURN(auto tombed, is_peer_tombed(conn, op.item_id));
    if (!tombed) {
      ZV_ASSIGN_OR_RETURN(auto resolved, resolve_local_id(conn, op.item_id));
      local = std::move(resolved);
    }
  }
  std::uint64_t estimate = 256;
  for (const auto& id : op.ids) estimate += id.size() + 3;
  if (op.content) estimate += op.content->text.size() + 256;
  if (local && !batch.rich_cache.count(*local)) {
    ZV_ASSIGN_OR_RETURN(auto rich, rich_for_sync(conn, *local));
    if (rich) {
      estimate += 64 + op.op_id.size();
      if (rich->html) estimate += 2 * rich->html->size();
      if (rich->rtf) estimate += rich->rtf->size();
    }
    batch.rich_cache.emplace(*local, std::move(rich));
  }
  if (!batch.ops.empty() && batch.total + estimate > kBatchBudgetBytes) return false;
  batch.total += estimate;
  batch.ops.push_back(std::move(op));
  batch.locals.push_back(std::move(local));
  return true;
}

std::vector<PeerOp> attach_rich_to_batch(OutgoingBatch&& batch) {
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < batch.locals.size(); ++i) {
    if (batch.locals[i]) last[*batch.locals[i]] = i;
  }
  for (const auto& [local, index] : last) {
    const auto it = batch.rich_cache.find(local);
    if (it != batch.rich_cache.end()) batch.ops[index].rich = it->second;
  }
  return std::move(batch.ops);
}

PeerOp op_from_log_row(std::string_view origin, std::int64_t epoch, bool forked, const LoggedOp& row,
                       std::optional<AddContent> content) {
  PeerOp op;
  op.origin = std::string(origin);
  op.epoch = static_cast<std::uint64_t>(epoch);
  op.seq = static_cast<std::uint64_t>(row.seq);
  op.op_id = row.op_id;
  op.kind = row.kind;
  op.item_id = row.item_id;
  op.ts = row.ts;
  op.ids = row.ids;
  op.content = std::move(content);
  op.forked = forked;
  return op;
}

StoreResult<std::vector<StreamState>> build_stream_states(Store& store) {
  auto conn = StoreAccess::read(store);
  ZV_ASSIGN_OR_RETURN(auto rows, load_all_progress(*conn));
  std::vector<StreamState> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    StreamState s;
    s.origin = row.origin;
    s.epoch = static_cast<std::uint64_t>(row.epoch);
    s.recv = static_cast<std::uint64_t>(std::max<std::int64_t>(row.progress.recv, 0));
    s.digest = row.progress.digest;
    s.forked = row.progress.forked;
    if (row.progress.forked && row.progress.want_list) {
      ZV_ASSIGN_OR_RETURN(auto ops, query_ops(*conn, row.origin, row.epoch, OpQuery::all()));
      std::vector<std::string> ids;
      ids.reserve(ops.size());
      for (auto& op : ops) ids.push_back(std::move(op.op_id));
      s.op_ids = std::move(ids);
    }
    ZV_ASSIGN_OR_RETURN(auto gaps, list_gaps(*conn, row.origin, row.epoch));
    for (const auto& g : gaps) {
      s.gaps.push_back(WireGap{static_cast<std::uint64_t>(g.lo), static_cast<std::uint64_t>(g.hi)});
    }
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const StreamState& a, const StreamState& b) {
    return std::tie(a.origin, a.epoch) < std::tie(b.origin, b.epoch);
  });
  return out;
}

StoreResult<void> ack_streams_for_batch(Store& store, std::vector<StreamState>& acks, const OpBatch& batch) {
  std::map<StreamKey, const PeerOp*> highest;
  for (const auto& op : batch.ops) {
    if (op.forked) continue;
    auto [it, fresh] = highest.emplace(StreamKey{op.origin, op.epoch}, &op);
    if (!fresh && op.seq > it->second->seq) it->second = &op;
  }
  if (highest.empty()) return {};
  auto conn = StoreAccess::read(store);
  for (const auto& [key, op] : highest) {
    const auto epoch = static_cast<std::int64_t>(key.second);
    const auto seq = as_seq(op->seq);
    ZV_ASSIGN_OR_RETURN(auto p, load_progress(*conn, key.first, epoch));
    if (!p || p->forked || p->recv < seq) continue;
    ZV_ASSIGN_OR_RETURN(auto logged, query_ops(*conn, key.first, epoch, OpQuery::at_seq(seq), 1));
    ZV_ASSIGN_OR_RETURN(auto digest, op_digest_at(*conn, key.first, epoch, seq));
    if (logged.empty() || logged.front().op_id != op->op_id || !digest) continue;
    const StreamKey& stream = key;
    auto entry = std::find_if(acks.begin(), acks.end(), [&stream](const StreamState& s) {
      return s.origin == stream.first && s.epoch == stream.second;
    });
    if (entry == acks.end()) {
      acks.push_back(StreamState{key.first, key.second, op->seq, *digest, false, std::nullopt, {}});
    } else if (!entry->forked && entry->recv < op->seq) {
      entry->recv = op->seq;
      entry->digest = *digest;
    }
  }
  return {};
}

}  // namespace zorvane::store
