#pragma once
// The blocking jobs of a LAN session: each runs on the blocking pool (submit it with
// run_store_job), owns its inputs and hands one result back.
//
// The peer's device id always comes from the session's TLS certificate, never from a frame. Every
// job that reads or changes the log checks first that this device and the peer are members of the
// latest roster (the peer not moved away); a job refused that way does nothing and returns none.
// The membership check comes before the pause switch is taken (the chain's lock is always taken
// before the switch), and the gated jobs hold the switch's read side to their end, so a pause
// waits for them and fails new ones with "peer sync is paused".

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/peer/roster_chain.hpp"
#include "core/store/lan/peer_apply.hpp"
#include "proto/peer_records.hpp"
#include "core/store/store.hpp"

namespace zorvane::peer {

// The most operations one reconcile answer carries.
inline constexpr std::size_t kReconcileOpLimit = 2000;

// Whether this device and `peer` both belong to the group as the latest roster says.
[[nodiscard]] bool peer_may_sync(const RosterChain& roster, const Digest& peer);

using ApplyBatchOutcome = store::SessionBatchOutcome;
// Applies an `ops` batch the session checked: "peer sync is paused" while paused, before anything
// else; none (nothing applied or acknowledged) when membership fails.
[[nodiscard]] store::StoreResult<std::optional<ApplyBatchOutcome>> apply_batch_job(
    store::Store& store, const RosterChain& roster, const Digest& peer, const store::CheckedOpBatch& batch,
    std::vector<store::StreamState> acks);

// This device's stream states, for its own reconcile after the handshake.
[[nodiscard]] store::StoreResult<std::optional<std::vector<store::StreamState>>> stream_states_job(
    store::Store& store, const RosterChain& roster, const Digest& peer);

struct ReconcileOutcome {
  std::vector<store::PeerOp> ops;  // what the peer lacks, at most kReconcileOpLimit
  bool more = false;               // send this device's reconcile in answer
  std::optional<std::vector<store::StreamState>> states;  // when `more`
};
[[nodiscard]] store::StoreResult<std::optional<ReconcileOutcome>> reconcile_job(store::Store& store,
                                                                                const RosterChain& roster,
                                                                                const Digest& peer,
                                                                                const store::ReconcileMsg& msg);

// ---- roster jobs (their refusals end the session: Mismatch as a roster mismatch, the rest as a
// bad roster with the message) ----

[[nodiscard]] RosterResult<RosterHead> roster_versions_job(RosterChain& roster, const std::vector<SignedRoster>& versions);
[[nodiscard]] RosterResult<RosterHead> roster_branch_job(RosterChain& roster, std::uint64_t from,
                                                         const std::vector<SignedRoster>& branch);
// Checks this frame's versions of a branch arriving over several frames and appends them to the
// list gathered so far.
struct BranchCheck {
  std::vector<SignedRoster> gathered;
  RosterResult<void> result;
};
[[nodiscard]] BranchCheck branch_check_job(const RosterChain& roster, std::uint64_t from,
                                           std::vector<SignedRoster> gathered, const std::vector<SignedRoster>& more);
[[nodiscard]] RosterResult<void> moved_notice_job(RosterChain& roster, const Digest& peer, const MovedNotice& notice);

// A `host_request` from `peer`: when this device is host, it names the peer host (without asking:
// the peer's user asked; logged). Nothing when this device is not host.
[[nodiscard]] store::StoreResult<void> host_request_job(RosterChain& roster, const Digest& peer);
// A `leave` from `peer`: when this device is host, the peer is removed.
[[nodiscard]] store::StoreResult<void> leave_job(RosterChain& roster, const Digest& peer);

}  // namespace zorvane::peer
