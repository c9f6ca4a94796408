#pragma once
// The outbox as the cloud engine sees it: loading the next push batch (text adds sealed on the way),
// holding an add the server refused for lack of cloud space, releasing holds before a push, and
// dropping refused operations. Each is one blocking store call for the engine's blocking pool;
// every writer checks the session inside its own transaction and, when the session is no longer
// current, changes nothing and answers none or false.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/session.hpp"
#include "core/store/cloud/cloud_jobs.hpp"
#include "core/store/store.hpp"
#include "core/sync/ops_records.hpp"
#include "crypto/keys.hpp"
#include "proto/op_wire.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::cloud {

// A batch stops growing once its operations' compact JSON reaches this many bytes; the operation
// that reached it stays in, so a batch always holds at least one operation.
inline constexpr std::uint64_t kOutboxBatchBytes = 0x300000;
// How long an add refused for lack of cloud space stays out of batches.
inline constexpr std::int64_t kCloudFullHoldMs = 6LL * 60 * 60 * 1000;

struct OutboxContext {
  store::Store& store;
  const crypto::ItemKeys& keys;
  CloudSession session;
};

struct OutboxBatch {
  std::vector<store::OpWire> ops;  // in queue order; adds carry their sealed item
  std::vector<std::string> held;   // ids of ops in `ops` whose row had a hold set when read
  bool idle = false;               // no eligible row at all
};

// None when not current. `limit` below 1 counts as 1.
[[nodiscard]] store::StoreResult<std::optional<OutboxBatch>> load_outbox_batch(OutboxContext& ctx, std::uint64_t limit);
// Seals a queued text snapshot as the item of an add; none when there is no usable snapshot.
[[nodiscard]] store::StoreResult<std::optional<proto::SyncItem>> seal_outbox_payload(
    const crypto::ItemKeys& keys, std::string_view device_id, std::string_view item_id,
    const std::optional<std::string>& payload);
// Clears the holds; answers the ids whose hold was not cleared (gone, or not held). None when not current.
[[nodiscard]] store::StoreResult<std::optional<std::vector<std::string>>> release_held_op(
    OutboxContext& ctx, const std::vector<std::string>& op_ids);
// Holds a refused add for six hours, or, when a delete of its item is queued, drops every other
// operation of that item. False when not current.
[[nodiscard]] store::StoreResult<bool> hold_or_supersede_op(OutboxContext& ctx, std::string_view op_id);
// False when not current; an id without a row is no error.
[[nodiscard]] store::StoreResult<bool> delete_outbox_op(OutboxContext& ctx, const std::vector<std::string>& op_ids);
using AckOutcome = store::OutboxAck;
// Settles the server's results for a pushed batch: acknowledged rows leave the outbox, deletes
// record their sequence, pins are applied with theirs. Results for ops not in the batch are passed
// over. None when not current.
[[nodiscard]] store::StoreResult<std::optional<AckOutcome>> ack_delete_op(OutboxContext& ctx,
                                                                         const std::vector<store::OpWire>& batch,
                                                                         const std::vector<sync::OpResult>& results);
// Whether any row has a hold set (held, lapsed or lifted). No session check.
[[nodiscard]] store::StoreResult<bool> outbox_has_held_ops(store::Store& store);

}  // namespace zorvane::cloud
