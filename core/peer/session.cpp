#include "core/peer/session.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/peer/blob_link.hpp"
#include "core/peer/conn/addresses.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/peer/conn/tls_config.hpp"
#include "core/peer/session_end.hpp"
#include "core/peer/session_handshake.hpp"
#include "core/peer/session_io.hpp"
#include "core/peer/sync_jobs.hpp"
#include "core/store/peer_apply.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"

namespace zorvane::peer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

using K = SessionEnd::Kind;
using Step = tl::expected<void, SessionEnd>;  // go on, or the session's end

constexpr Clock::duration kEndDrainStep = std::chrono::milliseconds(200);
constexpr Clock::duration kLinger = std::chrono::milliseconds(500);
constexpr Clock::duration kAcceptRetry = std::chrono::milliseconds(50);

SessionEnd ended(K k) { return SessionEnd::of(k); }
Step stop(SessionEnd e) { return tl::unexpected(std::move(e)); }

util::Task<void> sleep_until(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A store job that runs on by itself while the session watches its other branches; a job the
// session stopped waiting for still finishes on the pool, and its result is dropped.
template <class R>
struct JobSlot {
  explicit JobSlot(const asio::any_io_executor& ex) : done(ex) {}
  std::optional<R> value;
  std::exception_ptr error;
  bool finished = false;
  util::AsyncNotify done;
};

template <class R, class F>
util::Task<void> drive_job(std::shared_ptr<JobSlot<R>> slot, util::BlockingPool* pool, F job) {
  try {
    slot->value.emplace(co_await run_store_job(*pool, std::move(job)));
  } catch (...) {
    slot->error = std::current_exception();
  }
  slot->finished = true;
  slot->done.notify();
}

bool is_pairing_frame(const Frame& f) {
  return f.get_if<Frame::PairHello>() || f.get_if<Frame::PairWaiting>() || f.get_if<Frame::PairClaim>() ||
         f.get_if<Frame::PairAnswer>() || f.get_if<Frame::PairReveal>() || f.get_if<Frame::PairDeliver>() ||
         f.get_if<Frame::PairDone>() || f.get_if<Frame::JoinRequest>() || f.get_if<Frame::JoinNonce>() ||
         f.get_if<Frame::JoinReveal>() || f.get_if<Frame::JoinApproved>() || f.get_if<Frame::JoinCancel>();
}
bool is_blob_frame(const Frame& f) {
  return f.get_if<Frame::BlobOpen>() || f.get_if<Frame::BlobGet>() || f.get_if<Frame::BlobHave>() ||
         f.get_if<Frame::BlobNone>() || f.get_if<Frame::BlobChunk>();
}
// What reaches an established session, gathered by two forwarders that own the receiving: a wait
// that races several receives would drop an item taken by a branch that lost. Everything here is
// touched on the session's strand only. The frame forwarder holds at most one frame, so the
// reader's back-pressure stays.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex) : arrived(ex), taken(ex) {}
  std::deque<ControlMsg> control;
  bool control_closed = false;
  std::optional<ReaderItem> frame;
  bool frames_closed = false;
  bool stopped = false;
  util::AsyncNotify arrived;  // something above changed
  util::AsyncNotify taken;    // the session took `frame`, or stopped
};

util::Task<void> forward_control(std::shared_ptr<ControlChannel> ch, std::shared_ptr<Inbox> in) {
  for (;;) {
    auto m = co_await ch->recv();
    if (!m) break;
    in->control.push_back(std::move(*m));
    in->arrived.notify();
  }
  in->control_closed = true;
  in->arrived.notify();
}

util::Task<void> forward_frames(std::shared_ptr<ReaderChannel> ch, std::shared_ptr<Inbox> in) {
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

bool ends_without_close(const SessionEnd& e) { return e.kind == K::PeerClosed || e.kind == K::Disconnected; }

class Session {
 public:
  explicit Session(SessionStart s)
      : start_(std::move(s)),
        node_(start_.node),
        chain_(node_->roster()),
        store_(node_->store()),
        hub_(node_->links()),
        pool_(*start_.pool),
        reg_(hub_, start_.peer_id) {}

  util::Task<void> run() {
    const auto ex = co_await asio::this_coro::executor;
    const auto& cfg = hub_->config();
    if (!chain_->self_is_member()) {
      // Not a member of its own latest roster: say so and let the peer go; nothing is reported.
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
      reg_.set_report(hub_->should_report_failure(start_.remote.address(), start_.peer_id));
      end = std::move(shaken.error());
    } else {
      handshake_ok_ = true;
      w_.established.open();
      auto admitted = admit();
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

 private:
  static util::Task<void> wrap(util::Task<tl::expected<void, IoError>> t) { (void)co_await std::move(t); }

  // Past the handshake: the slot of an accepted session, then the table.
  Step admit() {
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

  // The opening exchange, then the loop, until an end.
  util::Task<Step> established() {
    const auto ex = co_await asio::this_coro::executor;
    inbox_ = std::make_shared<Inbox>(ex);
    asio::co_spawn(ex, forward_control(w_.control, inbox_), asio::detached);
    asio::co_spawn(ex, forward_frames(w_.frames, inbox_), asio::detached);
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

  // ---- waiting on a store job while the session stays responsive ----

  template <class R, class F>
  util::Task<tl::expected<R, SessionEnd>> await_job(F job) {
    const auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<JobSlot<R>>(ex);
    asio::co_spawn(ex, drive_job<R, F>(slot, &pool_, std::move(job)), asio::detached);
    const std::uint64_t seen = w_.reader_end_seen;
    for (;;) {
      if (slot->finished) break;
      if (w_.shutdown.is_cancelled()) co_return tl::unexpected(ended(K::Shutdown));
      // Control frames queue up for later; an end order ends the wait.
      while (!inbox_->control.empty()) {
        ControlMsg m = std::move(inbox_->control.front());
        inbox_->control.pop_front();
        if (auto* send = std::get_if<ControlSend>(&m)) {
          st_.outgoing.push_back(std::move(send->frame));
          continue;
        }
        co_return tl::unexpected(std::move(std::get<ControlEnd>(m).end));
      }
      if (inbox_->control_closed) co_return tl::unexpected(ended(K::Superseded));
      if (w_.reader_end->is_closed() && !w_.reader_end->get()) {
        co_return tl::unexpected(SessionEnd::with_text(K::Disconnected, "reader ended"));
      }
      if (w_.reader_end->version() != seen) {
        auto published = w_.reader_end->get();
        if (!published) co_return tl::unexpected(ended(K::Shutdown));
        co_return tl::unexpected(published->clone());
      }
      auto done = slot->done.wait();
      auto shutdown = util::wait_cancelled(w_.shutdown);
      auto arrived = inbox_->arrived.wait();
      auto reader = util::wait_changed(*w_.reader_end, seen);
      (void)co_await (std::move(shutdown) || std::move(arrived) || std::move(reader) || std::move(done));
    }
    if (slot->error) std::rethrow_exception(slot->error);
    co_return std::move(*slot->value);
  }

  // ---- one loop turn ----

  util::Task<Step> flush_outgoing() {
    while (!st_.outgoing.empty()) {
      Frame f = std::move(st_.outgoing.front());
      st_.outgoing.pop_front();
      if (auto sent = co_await send_session_frame(*writer_, f); !sent) co_return sent;
    }
    co_return Step();
  }

  util::Task<Step> turn() {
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

  util::Task<Step> run_operations() {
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

  // ---- roster sending and membership ----

  util::Task<Step> send_roster_versions() {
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

  util::Task<Step> check_membership() {
    if (chain_->self_is_member() && chain_->is_member(start_.peer_id)) co_return Step();
    co_return co_await membership_end();
  }

  // The end when the membership check fails.
  util::Task<Step> membership_end() {
    st_.roster_dirty = true;
    if (auto r = co_await send_roster_versions(); !r) co_return r;
    co_return stop(ended(K::Removed));
  }

  // ---- the selection ----

  util::Task<Step> select() {
    for (;;) {
      if (w_.shutdown.is_cancelled()) co_return stop(ended(K::Shutdown));
      if (!inbox_->control.empty()) {
        ControlMsg msg = std::move(inbox_->control.front());
        inbox_->control.pop_front();
        co_return co_await on_control(std::move(msg));
      }
      if (inbox_->control_closed) co_return stop(ended(K::Superseded));
      if (inbox_->frame) {
        ReaderItem got = std::move(*inbox_->frame);
        inbox_->frame.reset();
        inbox_->taken.notify();
        co_return co_await on_frame(std::move(got));
      }
      if (inbox_->frames_closed) co_return stop(SessionEnd::with_text(K::Disconnected, "reader ended"));
      if (roster_changes_->take_change()) {
        st_.roster_dirty = true;
        co_return Step();
      }
      if (const auto v = store_changes_->version(); v != store_seen_) {
        store_seen_ = v;
        st_.ops_dirty = true;
        co_return Step();
      }
      const auto& cfg = hub_->config();
      const auto ping_at = writer_->last_sent + cfg.session_period;
      const auto live_at = last_received() + cfg.activity_window;
      const auto now = Clock::now();
      if (now >= ping_at) {
        const Frame ping{Frame::Ping{}};
        co_return co_await send_session_frame(*writer_, ping);
      }
      if (now >= live_at) co_return stop(ended(K::Timeout));

      // Nothing is ready: wait for the first wake-up, then poll again in order. None of these
      // waits takes anything away.
      auto shutdown = util::wait_cancelled(w_.shutdown);
      auto arrived = inbox_->arrived.wait();
      auto roster = roster_changes_->changed();
      auto store = util::wait_changed(*store_changes_, store_seen_);
      auto timer = sleep_until(std::min(ping_at, live_at));
      auto r = co_await (std::move(shutdown) || std::move(arrived) || std::move(roster) || std::move(store) ||
                         std::move(timer));
      if (r.index() == 2 && !std::get<2>(r)) co_return stop(ended(K::Shutdown));
      if (r.index() == 3 && !std::get<3>(r)) co_return stop(ended(K::Shutdown));
      // A roster change seen by a wait that lost the race would be missed; checking again what the
      // peer lacks costs a comparison of versions.
      st_.roster_dirty = true;
      if (r.index() == 2) co_return Step();
    }
  }

  [[nodiscard]] Clock::time_point last_received() const {
    if (!start_.activity) return w_.started_at;
    return std::max(w_.started_at, deadline_after_ms(*start_.activity));
  }

  util::Task<Step> on_control(ControlMsg m) {
    if (auto* send = std::get_if<ControlSend>(&m)) co_return co_await send_session_frame(*writer_, send->frame);
    co_return stop(std::move(std::get<ControlEnd>(m).end));
  }

  util::Task<Step> on_frame(ReaderItem item) {
    if (!item) co_return stop(std::move(item.error()));
    if (start_.activity) start_.activity->note_read();
    co_return co_await dispatch(std::move(*item));
  }

  // ---- what an established session does with a frame ----

  util::Task<Step> dispatch(Frame f) {
    if (f.get_if<Frame::Hello>()) co_return stop(SessionEnd::protocol("second hello"));
    if (f.get_if<Frame::RosterWant>()) co_return stop(SessionEnd::protocol("roster want after handshake"));
    if (auto* r = std::get_if<Frame::Roster>(&f.v)) co_return co_await on_roster(std::move(r->versions));
    if (const auto* a = f.get_if<Frame::RosterAck>()) co_return on_roster_ack(*a);
    if (auto* m = std::get_if<Frame::Moved>(&f.v)) co_return co_await on_moved(std::move(m->notice));
    if (f.get_if<Frame::Leave>()) co_return co_await on_leave_or_host(true);
    if (f.get_if<Frame::HostRequest>()) co_return co_await on_leave_or_host(false);
    if (auto* r = std::get_if<Frame::Reconcile>(&f.v)) {
      st_.peer_streams = std::move(r->msg.streams);
      st_.ops_dirty = true;
      co_return Step();
    }
    if (auto* o = std::get_if<Frame::Ops>(&f.v)) co_return co_await on_ops(std::move(o->batch));
    if (auto* a = std::get_if<Frame::Ack>(&f.v)) {
      if (!st_.ops_in_flight) co_return stop(SessionEnd::protocol("ack without ops"));
      st_.ops_in_flight = false;
      st_.peer_streams = std::move(a->msg.streams);
      co_return Step();
    }
    if (f.get_if<Frame::Ping>()) co_return Step();
    if (const auto* l = f.get_if<Frame::Listening>()) {
      remember_listen_address(*hub_, start_.remote, start_.peer_id, l->port);
      co_return Step();
    }
    if (is_pairing_frame(f)) co_return stop(SessionEnd::protocol("pairing frame in a session"));
    if (is_blob_frame(f)) co_return stop(SessionEnd::protocol("blob frame in a session"));
    const auto* close = f.get_if<Frame::Close>();
    co_return stop(SessionEnd::peer_closed(close ? close->reason : CloseReason::Protocol));
  }

  util::Task<Step> on_roster(std::vector<SignedRoster> versions) {
    const std::size_t n = versions.size();
    if (n == 0 || n > kRosterFrameVersions) {
      co_return stop(SessionEnd::protocol("roster frame of " + std::to_string(n) + " versions"));
    }
    auto chain = chain_;
    auto held = std::make_shared<std::vector<SignedRoster>>(std::move(versions));
    auto job = [chain, held] { return roster_versions_job(*chain, *held); };
    auto head = co_await run_store_job(pool_, std::move(job));
    if (!head) co_return stop(session_end_from_roster_error(head.error()));
    const Frame ack{Frame::RosterAck{head->version, head->digest}};
    co_return co_await send_session_frame(*writer_, ack);
  }

  Step on_roster_ack(const Frame::RosterAck& a) {
    const auto head = chain_->head();
    if (!head) return stop(ended(K::Inactive));
    if (a.version <= head->version) {
      const auto digest = chain_->digest_of(a.version);
      if (!digest || *digest != a.head) return stop(ended(K::RosterMismatch));
    }
    st_.roster_in_flight = false;
    st_.roster_dirty = true;
    if (a.version >= st_.peer_version) {
      st_.peer_version = a.version;
      st_.peer_head = a.head;
    }
    chain_->finish_handover(start_.peer_id, a.version, a.head);
    return {};
  }

  util::Task<Step> on_moved(MovedNotice notice) {
    auto chain = chain_;
    const Digest peer = start_.peer_id;
    auto held = std::make_shared<MovedNotice>(std::move(notice));
    auto job = [chain, peer, held] { return moved_notice_job(*chain, peer, *held); };
    auto r = co_await run_store_job(pool_, std::move(job));
    if (!r) co_return stop(session_end_from_roster_error(r.error()));
    co_return stop(ended(K::PeerMoved));
  }

  util::Task<Step> on_leave_or_host(bool leave) {
    auto chain = chain_;
    const Digest peer = start_.peer_id;
    auto job = [chain, peer, leave] {
      auto r = leave ? leave_job(*chain, peer) : host_request_job(*chain, peer);
      return r.has_value();  // a refusal is not reported; a new version reaches peers by the watch
    };
    (void)co_await run_store_job(pool_, std::move(job));
    co_return Step();
  }

  util::Task<Step> on_ops(store::OpBatch batch) {
    if (auto refused = store::check_op_batch(batch, kMaxBatchOps)) co_return stop(SessionEnd::protocol(*refused));
    if (auto r = co_await check_membership(); !r) co_return r;
    if (!st_.peer_streams) co_return stop(SessionEnd::protocol("ops before reconcile"));
    auto acks = std::move(*st_.peer_streams);
    st_.peer_streams.reset();
    auto chain = chain_;
    auto store = store_;
    const Digest peer = start_.peer_id;
    auto held = std::make_shared<store::OpBatch>(std::move(batch));
    auto taken = std::make_shared<std::vector<store::StreamState>>(std::move(acks));
    auto job = [store, chain, peer, held, taken] { return apply_batch_job(*store, *chain, peer, *held, *taken); };
    auto applied = co_await await_job<store::StoreResult<std::optional<ApplyBatchOutcome>>>(std::move(job));
    if (!applied) co_return stop(std::move(applied.error()));
    if (!*applied) co_return stop(session_end_from_store(applied->error()));
    if (!**applied) {
      if (auto r = co_await check_membership(); !r) co_return r;
      co_return stop(ended(K::Removed));
    }
    st_.peer_streams = std::move((***applied).acks);
    const Frame ack{Frame::Ack{store::ReconcileMsg{std::move((***applied).states)}}};
    co_return co_await send_session_frame(*writer_, ack);
  }

  // ---- the end ----

  util::Task<void> finish(SessionEnd end) {
    const bool registered = reg_.generation().has_value();
    reg_.unregister();  // a new session of the device may register while this one closes
    if (registered) {
      if (ends_without_close(end)) co_await drain_after_peer_end();
      (void)co_await flush_outgoing();
    }
    session_slot_.reset();
    auto closing = close_session_stream(*start_.stream, close_reason_of(end));
    (void)co_await run_within(kCloseWriteLimit, wrap(std::move(closing)));
    if (handshake_ok_ && !ends_without_close(end)) {
      if (inbox_) {
        auto draining = drain_inbox();
        (void)co_await run_within(kLinger, std::move(draining));
      } else {
        auto draining = drain_reader_channel(*w_.frames);
        (void)co_await run_within(kLinger, std::move(draining));
      }
    }
    w_.reader.abort();
    if (inbox_) {
      inbox_->stopped = true;
      inbox_->taken.notify();
    }
    reg_.record_end(std::move(end));
    reg_.release();
    start_.pending_slot.reset();
  }

  // After the peer closed: the roster, moved and leave frames it sent before still count.
  util::Task<void> drain_after_peer_end() {
    if (!inbox_) co_return;
    for (;;) {
      if (inbox_->frame) {
        ReaderItem got = std::move(*inbox_->frame);
        inbox_->frame.reset();
        inbox_->taken.notify();
        if (!got || got->get_if<Frame::Close>()) co_return;
        co_await dispatch_late(std::move(*got));
        continue;
      }
      if (inbox_->frames_closed) co_return;
      auto arrived = inbox_->arrived.wait();
      auto timer = sleep_until(Clock::now() + kEndDrainStep);
      auto r = co_await (std::move(arrived) || std::move(timer));
      if (r.index() == 1) co_return;
    }
  }
  // Takes and drops what the reader still delivers until it stops.
  util::Task<void> drain_inbox() {
    for (;;) {
      if (inbox_->frame) {
        inbox_->frame.reset();
        inbox_->taken.notify();
      }
      if (inbox_->frames_closed) co_return;
      co_await inbox_->arrived.wait();
    }
  }
  util::Task<void> dispatch_late(Frame f) {
    if (f.get_if<Frame::Roster>() || f.get_if<Frame::Moved>() || f.get_if<Frame::Leave>()) {
      (void)co_await dispatch(std::move(f));
    }
  }

  struct State {
    std::deque<Frame> outgoing;
    std::deque<store::OpBatch> batch_parts;
    std::optional<std::vector<store::StreamState>> peer_streams;
    std::uint64_t peer_version = 0;
    Digest peer_head{};
    bool roster_dirty = false;
    bool roster_in_flight = false;
    bool ops_in_flight = false;
    bool ops_dirty = true;
  };

  SessionStart start_;
  std::shared_ptr<PeerNode> node_;
  std::shared_ptr<RosterChain> chain_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<LinkHub> hub_;
  util::BlockingPool& pool_;
  SessionRegistration reg_;
  SessionWiring w_;
  std::optional<SessionWriter> writer_;
  std::shared_ptr<util::Watch<std::monostate>> store_changes_;
  std::uint64_t store_seen_ = 0;
  std::optional<RosterChangeReceiver> roster_changes_;
  HandshakePeer hs_;
  State st_;
  bool handshake_ok_ = false;
  std::optional<ConnSlot> session_slot_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace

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
    util::log_warn("peer: op " + op.op_id + " of " + op.origin +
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

util::Task<void> run_peer_session(SessionStart start) {
  Session s(std::move(start));
  co_await s.run();
}

// ---- accepting ----

util::Task<void> serve_accepted_connection(std::shared_ptr<PeerNode> node, util::BlockingPool& pool,
                                           AcceptedConnection conn) {
  const auto& hub = node->links();
  auto tracked = track_stream(std::move(conn.socket), hub->received_bytes());
  auto activity = tracked.tracker();
  auto tls_cfg = hub->host_tls();
  if (!tls_cfg) co_return;
  TrackedPeerTls tls(std::move(tracked), tls_cfg->context());
  auto handshake = accept_peer_tls(tls);
  auto timer = sleep_until(Clock::now() + hub->config().grace_window);
  auto stop_wait = util::wait_cancelled(conn.shutdown);
  auto r = co_await (std::move(handshake) || std::move(timer) || std::move(stop_wait));
  if (r.index() != 0 || std::get<0>(r)) co_return;
  const auto peer = peer_fingerprint(tls.native_handle());
  if (!peer) co_return;
  std::unique_ptr<LinkStream> stream = erase_stream(std::move(tls), tls_cfg);

  std::optional<Frame> first;
  auto hook = hub->node_hook();
  if (hook && hook->accepts_pairing_links()) {
    // Only a device that takes pairing and join links reads ahead to tell them from sessions.
    FrameLink link = make_frame_link(*hub, *peer, conn.remote, std::move(stream), std::nullopt);
    auto got = co_await recv_frame_by_deadline(link);
    if (!got) co_return;
    if (is_pairing_frame(*got)) {
      link.slot = std::move(conn.slot);
      hook->take_pairing_link(std::move(link), std::move(*got));
      co_return;
    }
    first = std::move(*got);
    stream = std::move(link.stream);
  }
  SessionStart start{node,           &pool, std::shared_ptr<LinkStream>(std::move(stream)), activity, conn.remote,
                     *peer,          std::move(conn.slot), std::move(first), false};
  co_await run_peer_session(std::move(start));
}

util::Task<void> accept_loop(std::shared_ptr<PeerNode> node, util::BlockingPool& pool,
                             std::shared_ptr<tcp::acceptor> acceptor) {
  const auto ex = co_await asio::this_coro::executor;
  const auto hub = node->links();
  const auto shutdown = hub->shutdown_token();
  auto closing = shutdown.on_cancel([acceptor] {
    boost::system::error_code ignored;
    acceptor->cancel(ignored);
  });
  util::BlockingPool* pool_ptr = &pool;
  for (;;) {
    if (shutdown.is_cancelled()) co_return;
    tcp::endpoint remote;
    boost::system::error_code ec;
    auto socket = co_await acceptor->async_accept(remote, asio::redirect_error(asio::use_awaitable, ec));
    if (shutdown.is_cancelled()) co_return;
    if (ec) {
      co_await sleep_until(Clock::now() + kAcceptRetry);
      continue;
    }
    auto starter = [ex, node, pool_ptr](AcceptedConnection c) {
      asio::co_spawn(asio::make_strand(ex), serve_accepted_connection(node, *pool_ptr, std::move(c)), asio::detached);
    };
    admit_accepted_connection(hub, std::move(socket), remote, starter);
  }
}

// ---- dialling ----

util::Task<tl::expected<void, ConnError>> dial_member_session(std::shared_ptr<PeerNode> node, util::BlockingPool& pool,
                                                              tcp::endpoint addr, Digest device) {
  const auto& hub = node->links();
  if (hub->sync_paused() || !node->roster()->self_is_member()) {
    co_return tl::unexpected(ConnError::of(ConnError::Kind::NotSyncing));
  }
  if (hub->session_is_fresh(device)) co_return tl::expected<void, ConnError>();  // nothing recorded
  if (!is_private_addr(addr.address())) co_return tl::unexpected(ConnError::of(ConnError::Kind::NotPrivate));
  const auto& id = node->roster()->identity();
  auto cfg = peer_tls_config(id.cert, id.key, device);
  if (!cfg) co_return tl::unexpected(std::move(cfg.error()));
  auto dial = dial_peer_session(*hub, addr, *cfg);
  auto dialled = co_await dial_with_timeout(hub->shutdown_token(), hub->config().grace_window, std::move(dial));
  if (!dialled) co_return tl::unexpected(std::move(dialled.error()));
  // Recorded only once the connection is made.
  node->remember_address(device, addr);
  auto activity = dialled->activity;
  std::shared_ptr<LinkStream> stream = erase_stream(std::move(*dialled->stream), dialled->config);
  SessionStart start{node, &pool, std::move(stream), std::move(activity), addr, device, std::nullopt, std::nullopt, true};
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(asio::make_strand(ex), run_peer_session(std::move(start)), asio::detached);
  co_return tl::expected<void, ConnError>();
}

}  // namespace zorvane::peer
