// A LAN sync session: what it does with rosters, moves, leaves and ops (see session_impl.hpp).
#include "core/peer/session_impl.hpp"

namespace zorvane::peer {
namespace session_impl {

base::Task<Step> Session::on_roster(std::vector<SignedRoster> versions) {
  const std::size_t n = versions.size();
  // Refused before any database work; an empty frame would bring nothing to acknowledge.
  if (n == 0 || n > kRosterFrameVersions) {
    co_return stop(SessionEnd::protocol("roster frame of " + std::to_string(n) + " versions"));
  }
  auto chain = chain_;
  // Shared with the job, which may outlive this session and must not point into it.
  auto held = std::make_shared<std::vector<SignedRoster>>(std::move(versions));
  auto job = [chain, held] { return roster_versions_job(*chain, *held); };
  auto head = co_await run_store_job(pool_, std::move(job));
  if (!head) co_return stop(session_end_from_roster_error(head.error()));
  // Acknowledges the head held after the job, which tells the peer where to go on from.
  const Frame ack{Frame::RosterAck{head->version, head->digest}};
  co_return co_await send_session_frame(*writer_, ack);
}

Step Session::on_roster_ack(const Frame::RosterAck& a) {
  const auto head = chain_->head();
  if (!head) return stop(ended(K::Inactive));
  // An ack can be checked only up to this side's head. With head 7, an ack of 5 must carry the
  // digest held for version 5; an ack of 9 is accepted without comparison.
  if (a.version <= head->version) {
    const auto digest = chain_->digest_of(a.version);
    if (!digest || *digest != a.head) return stop(ended(K::RosterMismatch));
  }
  st_.roster_in_flight = false;
  st_.roster_dirty = true;
  // The peer's known version never goes down: after 6, a late ack of 5 leaves it at 6.
  if (a.version >= st_.peer_version) {
    st_.peer_version = a.version;
    st_.peer_head = a.head;
  }
  chain_->finish_handover(start_.peer_id, a.version, a.head);
  return {};
}

base::Task<Step> Session::on_moved(MovedNotice notice) {
  auto chain = chain_;
  const Digest peer = start_.peer_id;
  auto held = std::make_shared<MovedNotice>(std::move(notice));
  auto job = [chain, peer, held] { return moved_notice_job(*chain, peer, *held); };
  auto r = co_await run_store_job(pool_, std::move(job));
  if (!r) co_return stop(session_end_from_roster_error(r.error()));
  // Even an accepted notice ends the session, since the peer no longer belongs to this group.
  co_return stop(ended(K::PeerMoved));
}

base::Task<Step> Session::on_leave_or_host(bool leave) {
  auto chain = chain_;
  const Digest peer = start_.peer_id;
  auto job = [chain, peer, leave] {
    auto r = leave ? leave_job(*chain, peer) : host_request_job(*chain, peer);
    return r.has_value();  // a refusal is not reported; a new version reaches peers by the watch
  };
  (void)co_await run_store_job(pool_, std::move(job));
  co_return Step();
}

base::Task<Step> Session::on_ops(store::OpBatch batch) {
  auto checked = store::CheckedOpBatch::check(std::move(batch), kMaxBatchOps);
  if (!checked) co_return stop(SessionEnd::protocol(checked.error()));
  // Asked before the batch is looked at further, so a peer without membership gets that reason and
  // not a protocol error.
  if (auto r = co_await check_membership(); !r) co_return r;
  if (!st_.peer_streams) co_return stop(SessionEnd::protocol("ops before reconcile"));
  // Moved out for the job and cleared, so no stale states stay behind while it runs; the job's
  // result fills them again below.
  auto acks = std::move(*st_.peer_streams);
  st_.peer_streams.reset();
  auto chain = chain_;
  auto store = store_;
  const Digest peer = start_.peer_id;
  auto held = std::make_shared<store::CheckedOpBatch>(std::move(*checked));
  auto taken = std::make_shared<std::vector<store::StreamState>>(std::move(acks));
  auto job = [store, chain, peer, held, taken] { return apply_batch_job(*store, *chain, peer, *held, *taken); };
  auto applied = co_await await_job<store::StoreResult<std::optional<ApplyBatchOutcome>>>(std::move(job));
  // Three layers are unpacked in turn: the job did not finish for this session, the store failed,
  // or the store declined the batch by returning no outcome.
  if (!applied) co_return stop(std::move(applied.error()));
  if (!*applied) co_return stop(session_end_from_store(applied->error()));
  if (!**applied) {
    // No outcome means that membership changed by the time the job ran. The second check finds the
    // exact reason, and Removed is the answer when it finds none.
    if (auto r = co_await check_membership(); !r) co_return r;
    co_return stop(ended(K::Removed));
  }
  // The outcome has two halves: acks is this side's updated picture of the peer's streams, while
  // states is what the peer is told in the ack.
  st_.peer_streams = std::move((***applied).acks);
  const Frame ack{Frame::Ack{store::ReconcileMsg{std::move((***applied).states)}}};
  co_return co_await send_session_frame(*writer_, ack);
}

}  // namespace session_impl

}  // namespace zorvane::peer
