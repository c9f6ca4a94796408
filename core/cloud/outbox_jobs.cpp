#include "core/cloud/outbox_jobs.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "base/expected_macros.hpp"
#include "core/store/history/items.hpp"
#include "core/store/journal/outbox.hpp"
#include "core/store/cloud/outbox_sends.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "crypto/item_seal.hpp"

namespace zorvane::cloud {

namespace {

using store::StoreError;
using store::StoreResult;
using store::OpType;

using PendingRow = store::PendingOutboxRow;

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
  ZV_ASSIGN_OR_RETURN(auto due,
                      store::read_due_outbox(ctx.store, ctx.session,
                                             static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)),
                                             wall_now_ms()));
  if (!due) return std::optional<OutboxBatch>{};
  std::vector<PendingRow>& rows = *due;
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
  return store::release_held_ops_in_session(ctx.store, ctx.session, op_ids);
}

StoreResult<bool> hold_or_supersede_op(OutboxContext& ctx, std::string_view op_id) {
  return store::hold_or_supersede_in_session(ctx.store, ctx.session, op_id, base::now_ms() + kCloudFullHoldMs);
}

StoreResult<bool> delete_outbox_op(OutboxContext& ctx, const std::vector<std::string>& op_ids) {
  return store::delete_outbox_ops_in_session(ctx.store, ctx.session, op_ids);
}

StoreResult<std::optional<AckOutcome>> ack_delete_op(OutboxContext& ctx, const std::vector<store::OpWire>& batch,
                                                     const std::vector<sync::OpResult>& results) {
  return store::settle_outbox_results(ctx.store, ctx.session, batch, results);
}

StoreResult<bool> outbox_has_held_ops(store::Store& store) { return store::outbox_holds_ops(store); }

}  // namespace zorvane::cloud
