#pragma once
// Applying a batch of operations received from a LAN peer: the ops that follow their stream are
// logged and applied to the history (items, merged duplicates, pins, deletes, rich forms), the
// content gaps of every stream are kept right, all in one write transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "proto/peer_records.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

class Store;
class PeerSyncGate;

// The most ops a session accepts in one batch.
inline constexpr std::size_t kMaxSessionBatchOps = 2000;

struct ApplyCounts {
  std::uint64_t applied = 0;  // logged in order (and applied)
  std::uint64_t skipped = 0;  // not logged: known, out of order, or this device's own
  std::uint64_t filled = 0;   // missing content that arrived, plus gaps closed by the resync
  std::uint64_t gaps = 0;     // in-order Adds without content, plus gaps opened by the resync
  std::uint64_t rich = 0;     // rich forms that changed an item
  friend bool operator==(const ApplyCounts&, const ApplyCounts&) = default;
};

struct PeerApplyContext {
  Store& store;
  bool notify_listeners = false;       // send RemoteItemsChanged when a remote item arrived
  PeerSyncGate* gate = nullptr;        // re-checked just before the commit
};

// The session's check of a received batch (no count limit when max_ops is none): the count, then
// every origin ("origin {} is not a device id"), then every seq ("seq {} out of range"); the item
// ids of the ops (and the ids of a Delete) must be item ids ("item id {} is not valid").
[[nodiscard]] std::optional<std::string> check_op_batch(const OpBatch& batch, std::optional<std::size_t> max_ops);

// Whether the text is a LAN device id: 64 characters of 0-9 a-f.
[[nodiscard]] bool is_device_id(std::string_view text);

// A batch that passed check_op_batch. Only `check` makes one, so that a session's batch, checked
// where it arrived, is applied without a second check.
class CheckedOpBatch {
 public:
  // The batch, or check_op_batch's refusal.
  [[nodiscard]] static tl::expected<CheckedOpBatch, std::string> check(OpBatch batch,
                                                                      std::optional<std::size_t> max_ops);
  [[nodiscard]] const OpBatch& batch() const noexcept { return batch_; }

 private:
  explicit CheckedOpBatch(OpBatch batch) : batch_(std::move(batch)) {}
  OpBatch batch_;
};

// Checks the batch (no count limit) and applies it.
[[nodiscard]] StoreResult<ApplyCounts> apply_peer_batch(const PeerApplyContext& ctx, const OpBatch& batch);

struct SessionBatchOutcome {
  std::vector<StreamState> acks;    // the session's acknowledgement list, raised for the batch
  std::vector<StreamState> states;  // this device's stream states
};
// A LAN session's batch in one call: applied in one transaction, the session's acknowledgements
// raised for it, the store's items-changed event after the commit when an item arrived, was filled
// in or took rich forms, then this device's stream states. A failure after the commit (in the
// acknowledgement or after) leaves the batch applied and is reported.
[[nodiscard]] StoreResult<SessionBatchOutcome> apply_session_batch(const PeerApplyContext& ctx,
                                                                   const CheckedOpBatch& batch,
                                                                   std::vector<StreamState> acks);

// The per-kind steps, inside the batch's transaction.
enum class AddResult : std::uint8_t { Nothing = 0, Stored = 1, ContentMissing = 2 };
struct GapResync {
  std::uint64_t recorded = 0;
  std::uint64_t filled = 0;
};

}  // namespace zorvane::store
