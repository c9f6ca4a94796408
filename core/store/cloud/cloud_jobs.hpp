#pragma once
// The store side of the cloud engine's blocking jobs: each takes what it needs from the store in
// one transaction (or one read) of its own. The writes tied to an engine run are made only while
// its session is current (sync_session_is_current inside the transaction); they answer whether
// they wrote, or none. Blocking; run them on the blocking pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/cloud/account_reset.hpp"
#include "core/store/cloud/outbox_sends.hpp"
#include "core/store/store_error.hpp"
#include "core/store/cloud/sync_session.hpp"
#include "core/store/sync_state.hpp"
#include "core/sync/ops_records.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::store {

class Store;

// Asks for a full history pass ("sync_history" due, last_seq 0); false when the session is no
// longer current, with nothing written.
[[nodiscard]] StoreResult<bool> request_history_in_session(Store& store, const SyncSession& session);

// Stores the paused flag; false when the session is no longer current.
[[nodiscard]] StoreResult<bool> set_sync_paused_in_session(Store& store, const SyncSession& session, bool paused);

// True only when no sync_state row exists and "device_revoked" still holds exactly
// `revoked_at_start` (both absent counts as equal). A read error answers false; a failing read of
// the entry counts as absent.
[[nodiscard]] bool device_revoked_unchanged(Store& store, const std::optional<std::vector<std::uint8_t>>& revoked_at_start);

// True only when no sync_state row exists and "device_revoked" names `account_id`.
[[nodiscard]] bool device_revoked_for_account(Store& store, const std::string& account_id);

// Where a catch-up starts: the stored last_seq, whether a catch-up was under way, the history pass.
struct CatchUpMarks {
  std::uint64_t after = 0;
  bool catching_up = false;
  SyncHistory history;
};
// None without a sync_state row.
[[nodiscard]] StoreResult<std::optional<CatchUpMarks>> load_catch_up_marks(Store& store);

// The most recently used item, read now.
[[nodiscard]] StoreResult<std::optional<std::string>> read_latest_item_id(Store& store);

// Called under the writer right after the store replaced its reset generation, with the new one.
using GenerationReplaced = std::function<void(const std::shared_ptr<const ResetGeneration>&)>;

// The sign-out (sign_out_reset) in one write transaction; after the commit, the writer still held,
// the reset generation is replaced (`replaced` is told), the account hash key dropped and the
// cached item count set.
[[nodiscard]] StoreResult<void> reset_for_sign_out(Store& store, const SyncState& row, bool revoked,
                                                   const HashKey& rehash_key, const GenerationReplaced& replaced);

// The sign-in's account switch (switch_sync_account) in one write transaction; after the commit,
// the writer still held, the reset generation is replaced (`replaced` is told), the cached item
// count, this device and the account hash key set.
[[nodiscard]] StoreResult<SwitchedAccount> switch_account_for_sign_in(Store& store, const AccountSwitch& in,
                                                                      const HashKey& rehash_key,
                                                                      const GenerationReplaced& replaced);

// The outbox rows due now (at most `limit`, oldest first, see pending_outbox_rows) read in one
// snapshot, an add without a payload given the summary of its live text item; none when the
// session is no longer current.
[[nodiscard]] StoreResult<std::optional<std::vector<PendingOutboxRow>>> read_due_outbox(Store& store,
                                                                                       const SyncSession& session,
                                                                                       std::int64_t limit,
                                                                                       std::int64_t now_ms);
// Releases the holds of the ops (release_held_ops); none when not current.
[[nodiscard]] StoreResult<std::optional<std::vector<std::string>>> release_held_ops_in_session(
    Store& store, const SyncSession& session, const std::vector<std::string>& op_ids);
// hold_or_supersede_op; false when not current.
[[nodiscard]] StoreResult<bool> hold_or_supersede_in_session(Store& store, const SyncSession& session,
                                                             std::string_view op_id, std::int64_t hold_until);
// Deletes the ops; false when not current.
[[nodiscard]] StoreResult<bool> delete_outbox_ops_in_session(Store& store, const SyncSession& session,
                                                             const std::vector<std::string>& op_ids);

struct OutboxAck {
  std::uint64_t acknowledged = 0;
  std::optional<std::string> top_id;  // the most recently used item, when an applied pin changed one
};
// Settles the server's results for a pushed batch: acknowledged rows leave the outbox, deletes
// record their sequence, pins are applied with theirs. Results for ops not in the batch are passed
// over. None when not current. When a delete freed held work, that is announced after the commit.
[[nodiscard]] StoreResult<std::optional<OutboxAck>> settle_outbox_results(Store& store, const SyncSession& session,
                                                                         const std::vector<OpWire>& batch,
                                                                         const std::vector<sync::OpResult>& results);

// Whether the stored paused flag is set.
[[nodiscard]] StoreResult<bool> read_sync_paused(Store& store);

// Whether any outbox op is held for a full cloud.
[[nodiscard]] StoreResult<bool> outbox_holds_ops(Store& store);

}  // namespace zorvane::store
