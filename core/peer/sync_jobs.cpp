/*
 * Carries out a peer session's store and roster work as free functions that keep no state of their
 * own. Jobs on the log go through membership, then the gate's read guard, then the store call.
 * Their result has three forms: an error, an empty optional when membership refuses the peer, or a
 * value. Roster jobs hand their input to the chain and return its verdict, while the host and
 * leave requests act only on the device that the roster names as host.
 */
#include "core/peer/sync_jobs.hpp"

#include "base/expected_macros.hpp"
#include "core/store/lan/peer_apply.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/lan/peer_sync_gate.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"

namespace zorvane::peer {

bool peer_may_sync(const RosterChain& roster, const Digest& peer) {
  return roster.self_is_member() && roster.is_member(peer);
}

store::StoreResult<std::optional<ApplyBatchOutcome>> apply_batch_job(store::Store& store, const RosterChain& roster,
                                                                     const Digest& peer,
                                                                     const store::CheckedOpBatch& batch,
                                                                     std::vector<store::StreamState> acks) {
  using Result = std::optional<ApplyBatchOutcome>;
  // The pause comes first: a paused device refuses the batch as paused, whoever sent it. The flag
  // is looked at without the gate's lock, since the membership takes the chain's lock, which comes
  // before the gate (a roster write holds it while it takes the gate); taking the gate then looks
  // at the flag once more.
  ZV_TRY(roster.gate()->check_running());
  // An empty optional is a success without a value, so the caller can tell a refused peer from a
  // store error.
  if (!peer_may_sync(roster, peer)) return Result{};
  // The guard is never read again, but it must stay in scope: it holds the gate's read side until
  // the batch has been applied.
  ZV_ASSIGN_OR_RETURN(auto guard, roster.gate()->read());
  // A copy from another device tells the store's listeners (the tray's pulse) after the commit.
  const store::PeerApplyContext ctx{store, true, roster.gate().get()};
  ZV_ASSIGN_OR_RETURN(auto out, store::apply_session_batch(ctx, batch, std::move(acks)));
  return Result{std::move(out)};
}

store::StoreResult<std::optional<std::vector<store::StreamState>>> stream_states_job(store::Store& store,
                                                                                      const RosterChain& roster,
                                                                                      const Digest& peer) {
  using Result = std::optional<std::vector<store::StreamState>>;
  // Without an earlier pause check, a non-member gets the empty result even while sync is paused.
  if (!peer_may_sync(roster, peer)) return Result{};
  ZV_ASSIGN_OR_RETURN(auto guard, roster.gate()->read());
  ZV_ASSIGN_OR_RETURN(auto states, store::build_stream_states(store));
  return Result{std::move(states)};
}

store::StoreResult<std::optional<ReconcileOutcome>> reconcile_job(store::Store& store, const RosterChain& roster,
                                                                  const Digest& peer, const store::ReconcileMsg& msg) {
  using Result = std::optional<ReconcileOutcome>;
  if (!peer_may_sync(roster, peer)) return Result{};
  ZV_ASSIGN_OR_RETURN(auto guard, roster.gate()->read());
  const store::PeerReconcileContext ctx{store, roster.gate().get()};
  ZV_ASSIGN_OR_RETURN(auto r, store::reconcile_peer_streams(ctx, msg, kReconcileOpLimit));
  ReconcileOutcome out{std::move(r.ops), r.more, std::nullopt};
  // The states are built under the same guard as the picked operations; otherwise they stay empty.
  if (out.more) {
    ZV_ASSIGN_OR_RETURN(auto states, store::build_stream_states(store));
    out.states = std::move(states);
  }
  return Result{std::move(out)};
}

RosterResult<RosterHead> roster_versions_job(RosterChain& roster, const std::vector<SignedRoster>& versions) {
  return roster.append_versions(versions);
}

RosterResult<RosterHead> roster_branch_job(RosterChain& roster, std::uint64_t from,
                                           const std::vector<SignedRoster>& branch) {
  return roster.replace_from(from, branch);
}

BranchCheck branch_check_job(const RosterChain& roster, std::uint64_t from, std::vector<SignedRoster> gathered,
                             const std::vector<SignedRoster>& more) {
  // The check takes the earlier versions and the new ones separately, so it has to run before they
  // are joined.
  auto result = roster.check_branch(from, gathered, more);
  // The new versions are appended even when the check failed: 3 gathered and 2 more give 5 either
  // way. Look at the result before using the list.
  gathered.insert(gathered.end(), more.begin(), more.end());
  return BranchCheck{std::move(gathered), std::move(result)};
}

RosterResult<void> moved_notice_job(RosterChain& roster, const Digest& peer, const MovedNotice& notice) {
  return roster.apply_moved_notice(peer, notice);
}

namespace {

// False when there is no roster.
bool self_is_host(const RosterChain& roster) {
  const auto r = roster.roster();
  return r && r->host == roster.self_id_hex();
}

}  // namespace

store::StoreResult<void> host_request_job(RosterChain& roster, const Digest& peer) {
  if (!self_is_host(roster)) return {};
  const std::string id = base::hex_encode(peer);
  // A failed change returns here, so the log line is written only after the role was handed over.
  ZV_TRY(roster.make_host(id));
  base::log_info("peer: handed the host role to " + id + " at its request");
  return {};
}

store::StoreResult<void> leave_job(RosterChain& roster, const Digest& peer) {
  if (!self_is_host(roster)) return {};
  ZV_TRY(roster.remove_member(base::hex_encode(peer)));
  return {};
}

}  // namespace zorvane::peer
