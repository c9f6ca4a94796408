// A LAN sync session, past its connection: the Session class and what its units share. Its run
// and loop (session.cpp), its wait and dispatch (session_frames.cpp), what it does with each kind
// of frame (session_handlers.cpp) and its end (session_finish.cpp) are units of their own, as are
// the accepting and dialling (session_connect.cpp): as one they took close to 2 GB to compile in
// the sanitizer build. Only those units include this.
#pragma once

#include "core/peer/session.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "core/peer/blob_link.hpp"
#include "core/peer/conn/addresses.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/conn/frame_link.hpp"
#include "core/peer/conn/tls_config.hpp"
#include "core/peer/session_end.hpp"
#include "core/peer/session_handshake.hpp"
#include "core/peer/session_io.hpp"
#include "core/peer/sync_jobs.hpp"
#include "core/store/lan/peer_apply.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"

namespace zorvane::peer::session_impl {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

using K = SessionEnd::Kind;
using Step = tl::expected<void, SessionEnd>;  // go on, or the session's end

inline constexpr Clock::duration kEndDrainStep = std::chrono::milliseconds(200);
inline constexpr Clock::duration kLinger = std::chrono::milliseconds(500);
inline constexpr Clock::duration kAcceptRetry = std::chrono::milliseconds(50);

inline SessionEnd ended(K k) { return SessionEnd::of(k); }
inline Step stop(SessionEnd e) { return tl::unexpected(std::move(e)); }

base::Task<void> sleep_until(Clock::time_point at);

// A store job that runs on by itself while the session watches its other branches; a job the
// session stopped waiting for still finishes on the pool, and its result is dropped.
template <class R>
struct JobSlot {
  explicit JobSlot(const asio::any_io_executor& ex) : done(ex) {}
  std::optional<R> value;
  std::exception_ptr error;
  bool finished = false;
  base::AsyncNotify done;
};

template <class R, class F>
base::Task<void> drive_job(std::shared_ptr<JobSlot<R>> slot, base::BlockingPool* pool, F job) {
  try {
    slot->value.emplace(co_await run_store_job(*pool, std::move(job)));
  } catch (...) {
    slot->error = std::current_exception();
  }
  slot->finished = true;
  slot->done.notify();
}

inline bool is_pairing_frame(const Frame& f) {
  return f.get_if<Frame::PairHello>() || f.get_if<Frame::PairWaiting>() || f.get_if<Frame::PairClaim>() ||
         f.get_if<Frame::PairAnswer>() || f.get_if<Frame::PairReveal>() || f.get_if<Frame::PairDeliver>() ||
         f.get_if<Frame::PairDone>() || f.get_if<Frame::JoinRequest>() || f.get_if<Frame::JoinNonce>() ||
         f.get_if<Frame::JoinReveal>() || f.get_if<Frame::JoinApproved>() || f.get_if<Frame::JoinCancel>();
}
// The first frames that hand an accepted connection to the node's pairing side; every other one,
// another pairing frame included, opens a session.
inline bool opens_pairing_link(const Frame& f) {
  return f.get_if<Frame::PairHello>() || f.get_if<Frame::JoinRequest>() || f.get_if<Frame::JoinCancel>();
}
inline bool is_blob_frame(const Frame& f) {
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
  base::AsyncNotify arrived;  // something above changed
  base::AsyncNotify taken;    // the session took `frame`, or stopped
};

base::Task<void> forward_control(std::shared_ptr<ControlChannel> ch, std::shared_ptr<Inbox> in);

base::Task<void> forward_frames(std::shared_ptr<ReaderChannel> ch, std::shared_ptr<Inbox> in);

inline bool ends_without_close(const SessionEnd& e) { return e.kind == K::PeerClosed || e.kind == K::Disconnected; }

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

  base::Task<void> run();

 private:
  static base::Task<void> wrap(base::Task<tl::expected<void, IoError>> t) { (void)co_await std::move(t); }

  // Past the handshake: the slot of an accepted session, then the table.
  Step admit();

  // The opening exchange, then the loop, until an end.
  base::Task<Step> established();

  // ---- waiting on a store job while the session stays responsive ----

  template <class R, class F>
  base::Task<tl::expected<R, SessionEnd>> await_job(F job);

  // ---- one loop turn ----

  base::Task<Step> flush_outgoing();

  base::Task<Step> turn();

  base::Task<Step> run_operations();

  // ---- roster sending and membership ----

  base::Task<Step> send_roster_versions();

  base::Task<Step> check_membership();

  // The end when the membership check fails.
  base::Task<Step> membership_end();

  // ---- the selection ----

  base::Task<Step> select();

  [[nodiscard]] Clock::time_point last_received() const;

  base::Task<Step> on_control(ControlMsg m);

  base::Task<Step> on_frame(ReaderItem item);

  // ---- what an established session does with a frame ----

  base::Task<Step> dispatch(Frame f);

  base::Task<Step> on_roster(std::vector<SignedRoster> versions);

  Step on_roster_ack(const Frame::RosterAck& a);

  base::Task<Step> on_moved(MovedNotice notice);

  base::Task<Step> on_leave_or_host(bool leave);

  base::Task<Step> on_ops(store::OpBatch batch);

  // ---- the end ----

  base::Task<void> finish(SessionEnd end);

  // After the peer closed: the roster, moved and leave frames it sent before still count.
  base::Task<void> drain_after_peer_end();
  // Takes and drops what the reader still delivers until it stops.
  base::Task<void> drain_inbox();
  base::Task<void> dispatch_late(Frame f);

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
  base::BlockingPool& pool_;
  SessionRegistration reg_;
  SessionWiring w_;
  std::optional<SessionWriter> writer_;
  std::shared_ptr<base::Watch<std::monostate>> store_changes_;
  std::uint64_t store_seen_ = 0;
  std::optional<RosterChangeReceiver> roster_changes_;
  HandshakePeer hs_;
  State st_;
  bool handshake_ok_ = false;
  std::optional<ConnSlot> session_slot_;
  std::shared_ptr<Inbox> inbox_;
};


template <class R, class F>
base::Task<tl::expected<R, SessionEnd>> Session::await_job(F job) {
  const auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<JobSlot<R>>(ex);
  base::spawn(ex, drive_job<R, F>(slot, &pool_, std::move(job)), asio::detached);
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
      co_return tl::unexpected(std::move(base::remaining_alternative<ControlEnd, ControlSend>(m).end));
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
    auto shutdown = base::wait_cancelled(w_.shutdown);
    auto arrived = inbox_->arrived.wait();
    auto reader = base::wait_changed(*w_.reader_end, seen);
    (void)co_await (std::move(shutdown) || std::move(arrived) || std::move(reader) || std::move(done));
  }
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(*slot->value);
}

}  // namespace zorvane::peer::session_impl
