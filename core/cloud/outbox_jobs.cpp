#include "core/cloud/outbox_jobs.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "base/expected_macros.hpp"
#include "core/store/items.hpp"
#include "core/store/outbox.hpp"
#include "core/store/outbox_sends.hpp"
#include "core/store/remote_pins.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "crypto/item_seal.hpp"

namespace zorvane::cloud {

namespace {

namespace sql = store::sql;
using store::StoreError;
using store::StoreResult;
using store::OpType;

using PendingRow = store::PendingOutboxRow;

// Runs `feature(tx)` in a write transaction after the session check; `neutral` when not current.
template <class T, class F>
StoreResult<T> write_if_current(OutboxContext& ctx, T neutral, F&& feature) {
  return ctx.store.write_in_generation(
      [&](sql::Transaction& tx, const std::shared_ptr<const store::ResetGeneration>& generation) -> StoreResult<T> {
        ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, ctx.session));
        if (!current) return neutral;
        return feature(tx.conn());
      });
}

std::int64_t wall_now_ms() {
  const std::int64_t now = base::now_ms();
  return now < 0 ? 0 : now;
}

}  // namespace

StoreResult<std::optional<proto::SyncItem>> seal_outbox_payload(const crypto::ItemKeys& keys,
                                                                std::string_view device_id, std::string_view item_id,
                                                                const std::optional<std::string>& payload) {
  if (!payload) return std::optional<proto::SyncItem>{};
  auto snapshot = store::parse_item_summary(*payload);
  if (!snapshot) return std::optional<proto::SyncItem>{};
  proto::ItemPayload plain;
  plain.text = snapshot->text;
  plain.source_app = snapshot->source_app;
  plain.source_title = snapshot->source_title;
  plain.char_count = base::utf8_scalar_count(snapshot->text).value_or(0);
  const crypto::PlainItem<proto::ItemPayload> item{
      .id = item_id,
      .device_id = device_id,
      .payload = plain,
      .preview = crypto::Bytes(reinterpret_cast<const std::uint8_t*>(snapshot->preview.data()), snapshot->preview.size()),
      .created_at = snapshot->created_at,
      .size = snapshot->text.size(),
  };
  auto sealed = crypto::seal_item_payload(keys, item);
  if (!sealed) return store::fail(StoreError::invalid_argument("seal failed: " + sealed.error().message()));
  return std::optional<proto::SyncItem>{std::move(*sealed)};
}

StoreResult<std::optional<OutboxBatch>> load_outbox_batch(OutboxContext& ctx, std::uint64_t limit) {
  if (limit == 0) limit = 1;
  const auto generation = ctx.store.reset_generation();  // the writer is released before a read is borrowed
  std::vector<PendingRow> rows;
  {
    auto read = ctx.store.read_snapshot([&](sql::Transaction& tx) -> StoreResult<bool> {
      ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, ctx.session));
      if (!current) return false;
      ZV_ASSIGN_OR_RETURN(rows, store::pending_outbox_rows(
                                    tx.conn(), static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)),
                                    wall_now_ms()));
      for (auto& r : rows) {
        if (r.payload) continue;
        auto op = store::parse_op_wire(std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
        if (!op || op->type != store::OpType::Add) continue;
        ZV_ASSIGN_OR_RETURN(auto live, store::load_text_item_for_sync(tx.conn(), op->item_id));
        if (!live) continue;
        auto encoded = store::encode_item_summary(*live);
        if (!encoded) return store::fail(StoreError::serialization(encoded.error()));
        r.payload = std::move(*encoded);
      }
      return true;
    });
    if (!read) return store::fail(std::move(read).error());
    if (!*read) return std::optional<OutboxBatch>{};
  }
  OutboxBatch batch;
  if (rows.empty()) {
    batch.idle = true;
    return std::optional<OutboxBatch>{std::move(batch)};
  }
  std::vector<std::string> drop;
  std::uint64_t total = 0;
  for (auto& r : rows) {
    if (r.held) batch.held.push_back(r.op_id);
    auto op = store::parse_op_wire(std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
    if (!op) {
      drop.push_back(r.op_id);
      continue;
    }
    if (op->type == store::OpType::Add) {
      ZV_ASSIGN_OR_RETURN(auto sealed, seal_outbox_payload(ctx.keys, ctx.session.device_id, op->item_id, r.payload));
      if (!sealed) {
        drop.push_back(r.op_id);
        continue;
      }
      std::string item_json;
      if (!json::write_json(item_json, *sealed)) return store::fail(StoreError::serialization("sealed item"));
      auto value = json::parse(item_json);
      if (!value) return store::fail(StoreError::serialization("sealed item"));
      op->item = std::move(*value);
    }
    auto wire = store::write_op_wire(*op);
    if (!wire) return store::fail(StoreError::serialization(wire.error()));
    total += wire->size();
    batch.ops.push_back(std::move(*op));
    if (total >= kOutboxBatchBytes) break;
  }
  if (!drop.empty()) {
    ZV_ASSIGN_OR_RETURN(bool current, delete_outbox_op(ctx, drop));
    if (!current) return std::optional<OutboxBatch>{};
  }
  std::erase_if(batch.held, [&](const std::string& id) {
    return std::none_of(batch.ops.begin(), batch.ops.end(), [&](const store::OpWire& op) { return op.op_id == id; });
  });
  return std::optional<OutboxBatch>{std::move(batch)};
}

StoreResult<std::optional<std::vector<std::string>>> release_held_op(OutboxContext& ctx,
                                                                     const std::vector<std::string>& op_ids) {
  using Answer = std::optional<std::vector<std::string>>;
  return write_if_current<Answer>(ctx, Answer{}, [&](sql::Connection& conn) -> StoreResult<Answer> {
    ZV_ASSIGN_OR_RETURN(auto kept, store::release_held_ops(conn, op_ids));
    return Answer{std::move(kept)};
  });
}

StoreResult<bool> hold_or_supersede_op(OutboxContext& ctx, std::string_view op_id) {
  return write_if_current<bool>(ctx, false, [&](sql::Connection& conn) -> StoreResult<bool> {
    ZV_TRY(store::hold_or_supersede_op(conn, op_id, base::now_ms() + kCloudFullHoldMs));
    return true;
  });
}

StoreResult<bool> delete_outbox_op(OutboxContext& ctx, const std::vector<std::string>& op_ids) {
  return write_if_current<bool>(ctx, false, [&](sql::Connection& conn) -> StoreResult<bool> {
    for (const auto& id : op_ids) ZV_TRY(store::delete_outbox_op(conn, id));
    return true;
  });
}

StoreResult<std::optional<AckOutcome>> ack_delete_op(OutboxContext& ctx, const std::vector<store::OpWire>& batch,
                                                     const std::vector<sync::OpResult>& results) {
  std::unordered_map<std::string_view, const store::OpWire*> by_id;
  for (const auto& op : batch) by_id.emplace(op.op_id, &op);
  bool uploads_woken = false;
  using Answer = std::optional<AckOutcome>;
  auto answer = write_if_current<Answer>(ctx, Answer{}, [&](sql::Connection& conn) -> StoreResult<Answer> {
    AckOutcome out;
    bool pin_changed = false;
    for (const auto& result : results) {
      auto found = by_id.find(result.op_id);
      if (found == by_id.end()) continue;
      const store::OpWire& op = *found->second;
      const auto seq = static_cast<std::int64_t>(std::min<std::uint64_t>(result.seq, INT64_MAX));
      if (op.type == OpType::Delete) {
        // The delete's own row is still queued here: when it removed media from the server, every
        // op held for a full cloud and every upload parked for quota may try again at once.
        ZV_ASSIGN_OR_RETURN(const bool woken, store::release_holds_for_media_delete(conn, op.item_id));
        if (woken) uploads_woken = true;
      }
      ZV_TRY(store::delete_outbox_op(conn, op.op_id));
      ++out.acknowledged;
      if (op.type == OpType::Delete) {
        ZV_TRY(store::mark_deleted_seq(conn, op.item_id, seq));
      } else if (op.type == OpType::Pin || op.type == OpType::Unpin) {
        ZV_ASSIGN_OR_RETURN(auto local, store::resolve_item_alias(conn, op.item_id));
        if (local) {
          ZV_ASSIGN_OR_RETURN(bool changed,
                              store::merge_remote_pin(conn, *local, op.type == OpType::Pin, op.ts, seq, true));
          pin_changed = pin_changed || changed;
        }
      }
    }
    if (pin_changed) {
      ZV_ASSIGN_OR_RETURN(out.top_id, store::latest_item_id(conn));
    }
    return Answer{std::move(out)};
  });
  if (answer && *answer && uploads_woken) ctx.store.announce_media_holds_released();
  return answer;
}

StoreResult<bool> outbox_has_held_ops(store::Store& store) {
  auto conn = store.read();
  return store::outbox_has_held_ops(*conn);
}

}  // namespace zorvane::cloud
