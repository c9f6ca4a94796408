// A LAN sync session: its run, its opening and its loop (see session_impl.hpp).
#include "base/async.hpp"
#include "core/peer/session_impl.hpp"

namespace zorvane::peer {
namespace session_impl {

base::Task<void> sleep_until(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

base::Task<void> forward_control(std::shared_ptr<ControlChannel> ch, std::shared_ptr<Inbox> in) {
  for (;;) {
    auto m = co_await ch->recv();
    if (!m) break;
    in->control.push_back(std::move(*m));
    in->arrived.notify();
  }
  in->control_closed = true;
  in->arrived.notify();
}

base::Task<void> forward_frames(std::shared_ptr<ReaderChannel> ch, std::shared_ptr<Inbox> in) {
  for (;;) {
    while (in->frame && !in->stopped) co_await in->taken.wait();
    if (in->stopped) co_return;
    auto item = co_await ch->recv();
    if (!item) break;
    in->frame = std::move(*item);
    in->arrived.notify();
  }
  in->frames_closed = true;
  in->arrived.notify();
}

base::Task<void> Session::run() {
  const auto ex = co_await asio::this_coro::executor;
  const auto& cfg = hub_->config();
  if (!chain_->self_is_member()) {
    // Not a member of its own latest roster: say so and let the peer go; nothing is reported.
    start_.handshake_permit.reset();
    reg_.set_report(false);
    auto closing = close_session_stream(*start_.stream, CloseReason::Inactive);
    (void)co_await run_within(kCloseWriteLimit, wrap(std::move(closing)));
    auto draining = drain_session_stream(*start_.stream);
    (void)co_await run_within(kSessionDrainLimit, std::move(draining));
    co_return;
  }
  std::optional<ReaderItem> first;
  if (start_.first_frame) first.emplace(std::move(*start_.first_frame));
  w_ = spawn_session_tasks(ex, hub_, start_.stream, start_.activity, start_.peer_id, std::move(first));
  writer_.emplace(SessionWriter{start_.stream, start_.activity, w_.shutdown, cfg.activity_window});
  store_changes_ = store_->subscribe_store_events().watch();
  store_seen_ = store_changes_->version();
  roster_changes_.emplace(chain_->subscribe());

  HandshakeIo io{*w_.frames, w_.shutdown, *writer_, chain_, pool_, start_.peer_id, cfg.grace_window};
  auto shaken = co_await peer_handshake(io, hs_);
  SessionEnd end = ended(K::Shutdown);
  if (!shaken) {
    start_.handshake_permit.reset();
    reg_.set_report(hub_->should_report_failure(start_.remote.address(), start_.peer_id));
    end = std::move(shaken.error());
  } else {
    handshake_ok_ = true;
    w_.established.open();
    auto admitted = admit();
    // Given back with the session in the table: the next dial of the device finds it fresh.
    start_.handshake_permit.reset();
    if (!admitted) {
      end = std::move(admitted.error());
    } else if (hs_.blob_link) {
      // The link closes and releases itself; nothing of it is reported.
      SessionLink link{start_.peer_id, hub_,       &pool_, std::move(w_), std::move(*writer_),
                       std::move(session_slot_)};
      writer_.reset();
      co_await serve_blob_link(std::move(link));
      co_return;
    } else {
      auto last = co_await established();
      end = std::move(last.error());
    }
  }
  co_await finish(std::move(end));
}

Step Session::admit() {
  if (hs_.blob_link) reg_.set_report(false);  // a blob link is never reported
  if (start_.pending_slot) {
    session_slot_ = hub_->acquire_conn_slot(start_.pending_slot->addr(), SlotKind::Session);
    start_.pending_slot.reset();
    if (!session_slot_) return stop(ended(K::Busy));
  }
  if (hs_.blob_link) return {};  // never entered in the table
  if (!reg_.register_with(start_.dialled, start_.activity, w_.control)) {
    session_slot_.reset();
    return stop(ended(K::Duplicate));
  }
  hub_->post_session_message(SessionOpened{start_.remote, start_.peer_id, start_.dialled});
  return {};
}

base::Task<Step> Session::established() {
  const auto ex = co_await asio::this_coro::executor;
  inbox_ = std::make_shared<Inbox>(ex);
  base::spawn(ex, forward_control(w_.control, inbox_), asio::detached);
  base::spawn(ex, forward_frames(w_.frames, inbox_), asio::detached);
  st_.peer_version = hs_.version;
  st_.peer_head = hs_.head;
  if (hs_.reconcile) st_.peer_streams = std::move(hs_.reconcile->streams);
  st_.roster_dirty = true;
  store_seen_ = store_changes_->version();
  auto chain = chain_;
  auto store = store_;
  const Digest peer = start_.peer_id;
  auto job = [store, chain, peer] { return stream_states_job(*store, *chain, peer); };
  auto states = co_await await_job<store::StoreResult<std::optional<std::vector<store::StreamState>>>>(std::move(job));
  if (!states) co_return stop(std::move(states.error()));
  if (!*states) co_return stop(session_end_from_store(states->error()));
  if (!**states) co_return co_await membership_end();
  if (hs_.listen_port) remember_listen_address(*hub_, start_.remote, start_.peer_id, *hs_.listen_port);
  std::vector<Frame> opening;
  if (const auto port = hub_->listen_port(); port != 0) opening.emplace_back(Frame::Listening{port});
  opening.emplace_back(Frame::Reconcile{store::ReconcileMsg{std::move(***states)}});
  if (auto sent = co_await send_session_frames(*writer_, opening); !sent) co_return sent;
  for (;;) {
    if (auto r = co_await turn(); !r) co_return r;
    if (auto r = co_await select(); !r) co_return r;
  }
}

base::Task<Step> Session::flush_outgoing() {
  while (!st_.outgoing.empty()) {
    Frame f = std::move(st_.outgoing.front());
    st_.outgoing.pop_front();
    if (auto sent = co_await send_session_frame(*writer_, f); !sent) co_return sent;
  }
  co_return Step();
}

base::Task<Step> Session::turn() {
  if (auto r = co_await flush_outgoing(); !r) co_return r;
  if (auto r = co_await send_roster_versions(); !r) co_return r;
  if (st_.ops_in_flight) co_return Step();
  if (st_.batch_parts.empty() && st_.ops_dirty && st_.peer_streams) {
    if (auto r = co_await run_operations(); !r) co_return r;
  }
  if (!st_.batch_parts.empty()) {
    store::OpBatch part = std::move(st_.batch_parts.front());
    st_.batch_parts.pop_front();
    if (auto r = co_await check_membership(); !r) co_return r;
    const Frame f = ops_frame(*hub_, std::move(part));
    if (auto sent = co_await send_session_frame(*writer_, f); !sent) co_return sent;
    st_.ops_in_flight = true;
  }
  co_return co_await flush_outgoing();
}

base::Task<Step> Session::run_operations() {
  st_.ops_dirty = false;
  auto chain = chain_;
  auto store = store_;
  const Digest peer = start_.peer_id;
  auto msg = std::make_shared<store::ReconcileMsg>(store::ReconcileMsg{*st_.peer_streams});
  auto job = [store, chain, peer, msg] { return reconcile_job(*store, *chain, peer, *msg); };
  auto got = co_await await_job<store::StoreResult<std::optional<ReconcileOutcome>>>(std::move(job));
  if (!got) co_return stop(std::move(got.error()));
  if (!*got) co_return stop(session_end_from_store(got->error()));
  if (auto r = co_await check_membership(); !r) co_return r;
  if (!**got) co_return co_await membership_end();
  ReconcileOutcome& out = ***got;
  if (out.states) {
    const Frame f{Frame::Reconcile{store::ReconcileMsg{std::move(*out.states)}}};
    if (auto sent = co_await send_session_frame(*writer_, f); !sent) co_return sent;
    if (!out.ops.empty()) st_.ops_dirty = true;
  }
  drop_unsendable_fills(*hub_, out.ops, *st_.peer_streams);
  auto parts = split_op_batch(store::OpBatch{std::move(out.ops), out.more});
  st_.batch_parts.assign(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  co_return Step();
}

base::Task<Step> Session::send_roster_versions() {
  const bool both = chain_->self_is_member() && chain_->is_member(start_.peer_id);
  if (both && !(st_.roster_dirty && !st_.roster_in_flight)) co_return Step();
  st_.roster_dirty = false;
  if (!chain_->self_is_member()) co_return stop(ended(K::Inactive));
  if (chain_->has_moved(start_.peer_id)) co_return stop(ended(K::PeerMoved));
  const auto head = chain_->head();
  if (!head) co_return stop(ended(K::Inactive));
  const auto status = chain_->member_status(start_.peer_id);
  switch (status.kind) {
    case MemberStatusKind::Never: co_return stop(ended(K::NotMember));
    case MemberStatusKind::Member: {
      if (st_.peer_version >= head->version) co_return Step();
      const Frame f{Frame::Roster{chain_->versions_from(st_.peer_version + 1, head->version)}};
      if (auto sent = co_await send_session_frame(*writer_, f); !sent) co_return sent;
      st_.roster_in_flight = true;
      co_return Step();
    }
    case MemberStatusKind::Removed: break;
  }
  const std::uint64_t removal = status.removed_in;
  if (st_.peer_version >= removal) co_return stop(ended(K::Removed));
  // A removed peer is given every version up to the one that removed it, without acks.
  std::uint64_t from = st_.peer_version + 1;
  for (;;) {
    auto versions = chain_->versions_from(from, removal);
    if (versions.empty()) co_return stop(SessionEnd::with_text(K::Store, "list version missing"));
    const std::uint64_t last = from + versions.size() - 1;
    const Frame f{Frame::Roster{std::move(versions)}};
    if (auto sent = co_await send_session_frame(*writer_, f); !sent) co_return sent;
    if (last >= removal) co_return stop(ended(K::Removed));
    from = last + 1;
  }
}

base::Task<Step> Session::check_membership() {
  if (chain_->self_is_member() && chain_->is_member(start_.peer_id)) co_return Step();
  co_return co_await membership_end();
}

base::Task<Step> Session::membership_end() {
  st_.roster_dirty = true;
  if (auto r = co_await send_roster_versions(); !r) co_return r;
  co_return stop(ended(K::Removed));
}

}  // namespace session_impl

using namespace session_impl;

Frame ops_frame(LinkHub& hub, store::OpBatch part) {
  Frame f{Frame::Ops{std::move(part)}};
  auto& batch = std::get<Frame::Ops>(f.v).batch;
  if (batch.ops.size() != 1) return f;  // parts of several ops stay far below the limit
  store::PeerOp& op = batch.ops[0];
  constexpr std::uint64_t kFrameMargin = 4096;  // the batch and frame around the op
  if (store::serialize_counted(op) + kFrameMargin <= kMaxFrameBody) return f;
  const auto too_large = [&f] {
    auto encoded = encode_frame(f);
    return !encoded && encoded.error().kind == IoError::Kind::InvalidData;
  };
  if (op.rich && too_large()) op.rich.reset();
  if (op.content && too_large()) {
    op.content.reset();
    hub.mark_op_unsendable(op.op_id);
    base::log_warn("peer: op " + op.op_id + " of " + op.origin +
                   " is too large for a frame even without its rich forms; sent without its content");
  }
  return f;
}

void drop_unsendable_fills(const LinkHub& hub, std::vector<store::PeerOp>& ops,
                           const std::vector<store::StreamState>& peer) {
  const auto held = [&peer](const store::PeerOp& op) {
    return std::any_of(peer.begin(), peer.end(), [&op](const store::StreamState& s) {
      return s.origin == op.origin && s.epoch == op.epoch && op.seq <= s.recv;
    });
  };
  std::erase_if(ops, [&](const store::PeerOp& op) { return held(op) && hub.op_unsendable(op.op_id); });
}

base::Task<void> run_peer_session(SessionStart start) {
  Session s(std::move(start));
  co_await s.run();
}

}  // namespace zorvane::peer
