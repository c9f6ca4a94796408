#include "core/cloud/apply.hpp"

#include <limits>

#include "base/expected_macros.hpp"
#include "core/cloud/remote_media.hpp"
#include "core/store/capture.hpp"
#include "core/store/classify.hpp"
#include "core/store/items.hpp"
#include "core/store/media_remote.hpp"
#include "core/store/outbox_sends.hpp"
#include "core/store/remote_pins.hpp"
#include "core/store/store.hpp"
#include "core/store/sync_marks.hpp"
#include "base/hash.hpp"
#include "base/mutex.hpp"
#include "crypto/item_seal.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::cloud {

namespace {

namespace sql = store::sql;
using proto::ItemKind;
using proto::OpType;
using store::StoreResult;

constexpr std::int64_t kDeleteType = store::op_type_code(OpType::Delete);

// The server's sequence numbers are unsigned on the wire; the store orders them as signed.
std::int64_t signed_seq(std::uint64_t seq) {
  return seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(seq);
}

StoreResult<void> apply_text_add(sql::Connection& conn, const ApplyContext& ctx, const proto::ServerOpWire& op,
                                 const proto::SyncItem& item, ApplyCounters& c) {
  auto opened = crypto::open_item_payload(ctx.keys, item);
  if (!opened) {
    ++c.invalid;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(auto known, store::resolve_item_alias(conn, op.item_id));
  ZV_ASSIGN_OR_RETURN(bool deleted, store::is_item_deleted_remotely(conn, op.item_id));
  if (known || deleted) {
    ++c.skipped;
    return {};
  }
  auto same = store::item_by_hash(conn, item.hash);
  if (same) {
    if (same->kind != 1) {
      ++c.skipped;
      return {};
    }
    ZV_TRY(store::attach_duplicate_item(conn, same->id, op.item_id, item.created_at, false));
    ++c.deduplicated;
    c.changed = true;
    return {};
  }
  if (!store::is_no_row(same.error())) return tl::unexpected(std::move(same).error());

  const std::string& text = opened->payload.text;
  const auto& source_app = opened->payload.source_app;
  const store::TextMetrics metrics = store::text_metrics(text);
  const auto category = store::classify_item(
      1, std::string_view(text), source_app ? std::optional<std::string_view>(*source_app) : std::nullopt);
  const auto norm = base::norm_hash_text(ctx.store.local_hash_key(), text);
  const std::optional<std::string> no_app_name;  // the cloud's payload carries none
  const store::NewTextItem row{.from = store::NewTextItem::From::Cloud,
                               .id = op.item_id,
                               .created_at = item.created_at,
                               .category = static_cast<std::int64_t>(category),
                               .text = text,
                               .metrics = metrics,
                               .hash = item.hash,
                               .norm_hash = norm,
                               .device_id = item.device_id,
                               .source_app = source_app,
                               .source_title = opened->payload.source_title,
                               .source_app_name = no_app_name};
  ZV_ASSIGN_OR_RETURN(const bool inserted, store::insert_text_item(conn, row));
  if (!inserted) {
    ++c.skipped;
    return {};
  }
  ++c.inserted;
  c.changed = true;
  return {};
}

StoreResult<void> apply_file_add(sql::Connection& conn, const ApplyContext& ctx, const proto::SyncItem& item,
                                 ApplyCounters& c) {
  store::RemoteApplyCounts counts;
  ZV_TRY(store::insert_synced_item(conn, ctx.store, ctx.keys, item, counts, false));
  c.inserted += counts.inserted;
  c.deduplicated += counts.merged;
  c.skipped += counts.present + counts.skipped;
  c.changed = c.changed || counts.changed;
  return {};
}

StoreResult<void> apply_image_add(sql::Connection& conn, const ApplyContext& ctx, const proto::SyncItem& item,
                                  ApplyCounters& c) {
  store::RemoteApplyCounts counts;
  ZV_TRY(insert_remote_media_item(conn, ctx.store, ctx.keys, item, counts, false));
  c.inserted += counts.inserted;
  c.deduplicated += counts.merged;
  c.skipped += counts.present + counts.skipped;
  c.changed = c.changed || counts.changed;
  return {};
}

StoreResult<void> apply_add(sql::Connection& conn, const ApplyContext& ctx, const proto::ServerOpWire& op, bool own,
                            ApplyCounters& c) {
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
      return apply_text_add(conn, ctx, op, item, c);
    case ItemKind::File:
      if (item.blob_ids.empty()) {
        ++c.skipped;
        return {};
      }
      return apply_file_add(conn, ctx, item, c);
    case ItemKind::Image:
      if (item.blob_ids.empty()) break;
      return apply_image_add(conn, ctx, item, c);
    case ItemKind::Unknown:
      break;
  }
  ++c.skipped;
  return {};
}

StoreResult<void> apply_pin(sql::Connection& conn, const proto::ServerOpWire& op, bool own, ApplyCounters& c) {
  if (own) ++c.own_echoes;
  ZV_ASSIGN_OR_RETURN(auto local, store::resolve_item_alias(conn, op.item_id));
  if (!local) {
    ++c.skipped;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(bool deleted, store::is_item_deleted_remotely(conn, op.item_id));
  if (deleted) {
    ++c.skipped;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(bool changed, store::merge_remote_pin(conn, *local, op.type == OpType::Pin, op.ts,
                                                            signed_seq(op.seq), own));
  if (changed) {
    ++c.pins_applied;
    c.changed = true;
  } else if (!own) {
    ++c.skipped;
  }
  return {};
}

StoreResult<void> apply_delete(sql::Connection& conn, const proto::ServerOpWire& op, ApplyCounters& c,
                               std::vector<store::RemovedMedia>& removed) {
  const std::string& id = op.item_id;
  const std::int64_t seq = signed_seq(op.seq);
  // When this device had queued the deletion of the item's media, every held op and every upload
  // parked for quota becomes due at once: the space it held is free now.
  ZV_TRY(store::release_holds_for_media_delete(conn, id).map([](bool) {}));
  ZV_TRY(store::delete_item_outbox_ops(conn, id, kDeleteType));
  ZV_ASSIGN_OR_RETURN(auto local, store::resolve_item_alias(conn, id));
  if (!local) {
    ZV_ASSIGN_OR_RETURN(bool known_deleted, store::is_item_deleted_remotely(conn, id));
    if (known_deleted) ZV_TRY(store::mark_deleted_seq(conn, id, seq));
    ++c.skipped;
    return {};
  }
  ZV_TRY(store::delete_media_remote(conn, id));
  if (*local != id) ZV_TRY(store::delete_item_alias(conn, id));
  ZV_TRY(store::mark_deleted_seq(conn, id, seq));
  ZV_TRY(store::delete_pending_pin_ops(conn, id));
  ZV_ASSIGN_OR_RETURN(bool own_id_deleted, store::is_item_deleted_remotely(conn, *local));
  if (!own_id_deleted) {
    ++c.skipped;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(auto aliases, store::item_aliases(conn, *local));
  if (!aliases.empty()) {
    ++c.skipped;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(auto gone, store::delete_item_for_remote(conn, *local));
  if (!gone) {
    ++c.skipped;
    return {};
  }
  ++c.deletes_applied;
  c.changed = true;
  removed.push_back(std::move(*gone));
  return {};
}

}  // namespace

StoreResult<void> apply_remote_op(sql::Connection& conn, const ApplyContext& ctx, const proto::ServerOpWire& op,
                                  ApplyCounters& counters, std::vector<store::RemovedMedia>& removed) {
  if (!proto::validate_server_op(op)) {
    ++counters.invalid;
    return {};
  }
  const bool own = op.device_id == ctx.device_id;
  switch (op.type) {
    case OpType::Add:
      return apply_add(conn, ctx, op, own, counters);
    case OpType::Pin:
    case OpType::Unpin:
      return apply_pin(conn, op, own, counters);
    case OpType::Delete:
      if (own) {
        ++counters.own_echoes;
        return store::mark_deleted_seq(conn, op.item_id, signed_seq(op.seq));
      }
      return apply_delete(conn, op, counters, removed);
    case OpType::Unknown:
      break;
  }
  ++counters.skipped;
  return {};
}

StoreResult<void> finish_apply_transaction(AutoDownloadQueue* queue, sql::Transaction& tx,
                                           std::vector<store::AutoDownloadCandidate> candidates) {
  if (candidates.empty() || queue == nullptr) return tx.commit();
  base::MutexLock lock(queue->mutex);
  ZV_TRY(tx.commit());
  for (auto& c : candidates) queue->pending.push_back(std::move(c));
  queue->wake->notify();
  return {};
}

}  // namespace zorvane::cloud
