#pragma once
// Comparing a LAN peer's stream states with this device's log: streams that disagree are marked
// forked, this device's own stream moves to a new epoch when a peer holds a history of it that this
// device no longer has, and the ops the peer lacks are selected with their content, within a count
// and a size budget.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/journal/peer_log.hpp"
#include "proto/peer_records.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

class Store;
class PeerSyncGate;

// The size a batch may reach before an op is held back (a first op always goes).
inline constexpr std::uint64_t kBatchBudgetBytes = 4'194'304;

struct PeerReconcileContext {
  Store& store;
  PeerSyncGate* gate = nullptr;
};

struct ReconcileResult {
  std::vector<PeerOp> ops;
  bool more = false;  // send this device's stream states too (and expect another round)
};

// Runs in one write transaction; `now_ms` is what the epoch rule compares against.
[[nodiscard]] StoreResult<ReconcileResult> reconcile_peer_streams(const PeerReconcileContext& ctx,
                                                                  const ReconcileMsg& peer, std::size_t max_ops);
[[nodiscard]] StoreResult<ReconcileResult> reconcile_peer_streams(const PeerReconcileContext& ctx,
                                                                  const ReconcileMsg& peer, std::size_t max_ops,
                                                                  std::int64_t now_ms);

// (ts, op_id) <= (rich ts, rich op).
[[nodiscard]] bool rich_covers_op(std::string_view op_id, std::int64_t ts, const WireRich& rich);

// The batch being built.
struct OutgoingBatch {
  std::vector<PeerOp> ops;
  std::vector<std::optional<std::string>> locals;  // the local item of each op
  std::uint64_t total = 0;
  std::map<std::string, std::optional<WireRich>> rich_cache;
};
// Puts each item's cached rich forms on the last op of the batch about it.
[[nodiscard]] std::vector<PeerOp> attach_rich_to_batch(OutgoingBatch&& batch);
[[nodiscard]] PeerOp op_from_log_row(std::string_view origin, std::int64_t epoch, bool forked, const LoggedOp& row,
                                     std::optional<AddContent> content);

// ---- stream states and acknowledgements ----

// This device's state of every stream, ordered by origin and epoch (unsigned).
[[nodiscard]] StoreResult<std::vector<StreamState>> build_stream_states(Store& store);
// An image (kind 2) or file-set (kind 3) item's kind and whether its media is here (a blob path is
// set); none for any other kind or an unknown id.
struct ItemMediaPresence {
  std::int64_t kind = 0;
  bool has_blob = false;
};
// Raises the acknowledgement entries for the streams of a batch that this device now holds in order.
[[nodiscard]] StoreResult<void> ack_streams_for_batch(Store& store, std::vector<StreamState>& acks,
                                                      const OpBatch& batch);

}  // namespace zorvane::store
