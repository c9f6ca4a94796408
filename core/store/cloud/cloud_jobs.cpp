#include "core/store/cloud/cloud_jobs.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/expected_macros.hpp"
#include "core/store/history/items.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/store.hpp"
#include "core/store/journal/internal/sync_marks.hpp"
#include "core/store/cloud/internal/account_reset.hpp"
#include "core/store/cloud/internal/outbox_sends.hpp"
#include "core/store/cloud/internal/remote_pins.hpp"
#include "core/store/cloud/internal/sync_session.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/internal/sync_state.hpp"
#include "core/store/journal/internal/outbox.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::store {

namespace {

// Runs `feature(conn)` in a write transaction after the session check; `neutral` when not current.
template <class T, class F>
StoreResult<T> write_if_current(Store& store, const SyncSession& session, T neutral, F&& feature) {
  return StoreAccess::write_in_generation(store,
      [&](sql::Transaction& tx, const std::shared_ptr<const ResetGeneration>& generation) -> StoreResult<T> {
        ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, session));
        if (!current) return neutral;
        return feature(tx.conn());
      });
}

}  // namespace

StoreResult<bool> request_history_in_session(Store& store, const SyncSession& session) {
  return write_if_current(store, session, false, [](sql::Connection& conn) -> StoreResult<bool> {
    ZV_TRY(request_history_sync(conn));
    return true;
  });
}

StoreResult<bool> set_sync_paused_in_session(Store& store, const SyncSession& session, bool paused) {
  return write_if_current(store, session, false, [paused](sql::Connection& conn) -> StoreResult<bool> {
    ZV_TRY(set_sync_paused(conn, paused));
    return true;
  });
}

bool device_revoked_unchanged(Store& store, const std::optional<std::vector<std::uint8_t>>& revoked_at_start) {
  auto conn = StoreAccess::read(store);
  auto row = load_sync_state(*conn);
  if (!row || row->has_value()) return false;
  auto now = kv_get(*conn, "device_revoked");
  const std::optional<std::vector<std::uint8_t>> current = now ? std::move(*now) : std::nullopt;
  return current == revoked_at_start;
}

bool device_revoked_for_account(Store& store, const std::string& account_id) {
  auto conn = StoreAccess::read(store);
  auto row = load_sync_state(*conn);
  if (!row || row->has_value()) return false;
  auto revoked = kv_get_text(*conn, "device_revoked");
  return revoked && *revoked && **revoked == account_id;
}

StoreResult<std::optional<CatchUpMarks>> load_catch_up_marks(Store& store) {
  auto conn = StoreAccess::read(store);
  ZV_ASSIGN_OR_RETURN(auto state, load_sync_state(*conn));
  if (!state) return std::optional<CatchUpMarks>{};
  CatchUpMarks marks;
  marks.after = non_negative(state->last_seq);
  ZV_ASSIGN_OR_RETURN(auto catching, kv_get(*conn, "sync_catching_up"));
  marks.catching_up = catching.has_value();
  ZV_ASSIGN_OR_RETURN(marks.history, load_sync_history(*conn));
  return std::optional<CatchUpMarks>(std::move(marks));
}

StoreResult<std::optional<std::string>> read_latest_item_id(Store& store) { return latest_item_id(*StoreAccess::read(store)); }

StoreResult<void> reset_for_sign_out(Store& store, const SyncState& row, bool revoked, const HashKey& rehash_key,
                                     const GenerationReplaced& replaced) {
  return StoreAccess::write_in_generation(
             store,
             [&](sql::Transaction& tx, const std::shared_ptr<const ResetGeneration>&) {
               return sign_out_reset(tx.conn(), row, revoked, rehash_key);
             },
             [&](WriterGuard& w, std::int64_t count) {
               w.replace_reset_generation();
               replaced(w.reset_generation());
               store.set_hash_key(std::nullopt);
               store.set_cached_item_count(static_cast<std::uint64_t>(count < 0 ? 0 : count));
             })
      .map([](std::int64_t) {});
}

StoreResult<SwitchedAccount> switch_account_for_sign_in(Store& store, const AccountSwitch& in,
                                                        const HashKey& rehash_key, const GenerationReplaced& replaced) {
  return StoreAccess::write_in_generation(store,
      [&](sql::Transaction& tx, const std::shared_ptr<const ResetGeneration>& generation) {
        return switch_sync_account(tx.conn(), in, generation, rehash_key);
      },
      [&](WriterGuard& w, const SwitchedAccount& switched) {
        w.replace_reset_generation();
        replaced(w.reset_generation());
        const std::int64_t count = switched.item_count;
        store.set_cached_item_count(static_cast<std::uint64_t>(count < 0 ? 0 : count));
        store.set_local_device(in.device);
        store.set_hash_key(in.hash_key);
      });
}

StoreResult<std::optional<std::vector<PendingOutboxRow>>> read_due_outbox(Store& store, const SyncSession& session,
                                                                         std::int64_t limit, std::int64_t now_ms) {
  using Rows = std::optional<std::vector<PendingOutboxRow>>;
  const auto generation = store.reset_generation();  // the writer is released before a read is borrowed
  std::vector<PendingOutboxRow> rows;
  auto read = StoreAccess::read_snapshot(store, [&](sql::Transaction& tx) -> StoreResult<bool> {
    ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, session));
    if (!current) return false;
    ZV_ASSIGN_OR_RETURN(rows, pending_outbox_rows(tx.conn(), limit, now_ms));
    for (auto& r : rows) {
      if (r.payload) continue;
      auto op = parse_op_wire(std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
      if (!op || op->type != OpType::Add) continue;
      ZV_ASSIGN_OR_RETURN(auto live, load_text_item_for_sync(tx.conn(), op->item_id));
      if (!live) continue;
      auto encoded = encode_item_summary(*live);
      if (!encoded) return fail(StoreError::serialization(encoded.error()));
      r.payload = std::move(*encoded);
    }
    return true;
  });
  if (!read) return fail(std::move(read).error());
  if (!*read) return Rows{};
  return Rows{std::move(rows)};
}

StoreResult<std::optional<std::vector<std::string>>> release_held_ops_in_session(
    Store& store, const SyncSession& session, const std::vector<std::string>& op_ids) {
  using Answer = std::optional<std::vector<std::string>>;
  return write_if_current<Answer>(store, session, Answer{}, [&](sql::Connection& conn) -> StoreResult<Answer> {
    ZV_ASSIGN_OR_RETURN(auto kept, release_held_ops(conn, op_ids));
    return Answer{std::move(kept)};
  });
}

StoreResult<bool> hold_or_supersede_in_session(Store& store, const SyncSession& session, std::string_view op_id,
                                               std::int64_t hold_until) {
  return write_if_current(store, session, false, [&](sql::Connection& conn) -> StoreResult<bool> {
    ZV_TRY(hold_or_supersede_op(conn, op_id, hold_until));
    return true;
  });
}

StoreResult<bool> delete_outbox_ops_in_session(Store& store, const SyncSession& session,
                                               const std::vector<std::string>& op_ids) {
  return write_if_current(store, session, false, [&](sql::Connection& conn) -> StoreResult<bool> {
    for (const auto& id : op_ids) ZV_TRY(delete_outbox_op(conn, id));
    return true;
  });
}

StoreResult<std::optional<OutboxAck>> settle_outbox_results(Store& store, const SyncSession& session,
                                                           const std::vector<OpWire>& batch,
                                                           const std::vector<sync::OpResult>& results) {
  std::unordered_map<std::string_view, const OpWire*> by_id;
  for (const auto& op : batch) by_id.emplace(op.op_id, &op);
  bool uploads_woken = false;
  using Answer = std::optional<OutboxAck>;
  auto answer = write_if_current<Answer>(store, session, Answer{}, [&](sql::Connection& conn) -> StoreResult<Answer> {
    OutboxAck out;
    bool pin_changed = false;
    for (const auto& result : results) {
      auto found = by_id.find(result.op_id);
      if (found == by_id.end()) continue;
      const OpWire& op = *found->second;
      const auto seq = static_cast<std::int64_t>(std::min<std::uint64_t>(result.seq, INT64_MAX));
      if (op.type == OpType::Delete) {
        // The delete's own row is still queued here: when it removed media from the server, every
        // op held for a full cloud and every upload parked for quota may try again at once.
        ZV_ASSIGN_OR_RETURN(const bool woken, release_holds_for_media_delete(conn, op.item_id));
        if (woken) uploads_woken = true;
      }
      ZV_TRY(delete_outbox_op(conn, op.op_id));
      ++out.acknowledged;
      if (op.type == OpType::Delete) {
        ZV_TRY(mark_deleted_seq(conn, op.item_id, seq));
      } else if (op.type == OpType::Pin || op.type == OpType::Unpin) {
        ZV_ASSIGN_OR_RETURN(auto local, resolve_item_alias(conn, op.item_id));
        if (local) {
          ZV_ASSIGN_OR_RETURN(bool changed, merge_remote_pin(conn, *local, op.type == OpType::Pin, op.ts, seq, true));
          pin_changed = pin_changed || changed;
        }
      }
    }
    if (pin_changed) {
      ZV_ASSIGN_OR_RETURN(out.top_id, latest_item_id(conn));
    }
    return Answer{std::move(out)};
  });
  if (answer && *answer && uploads_woken) store.announce_media_holds_released();
  return answer;
}

StoreResult<bool> read_sync_paused(Store& store) {
  auto conn = StoreAccess::read(store);
  return is_sync_paused(*conn);
}

StoreResult<bool> outbox_holds_ops(Store& store) {
  auto conn = StoreAccess::read(store);
  return outbox_has_held_ops(*conn);
}

}  // namespace zorvane::store
