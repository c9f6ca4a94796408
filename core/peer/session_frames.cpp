// A LAN sync session: what wakes its loop, and which handler each frame goes to (see session_impl.hpp).
// Coroutine frames here are freed by the delete that matches their aligned allocation (a false
// positive of -Wmismatched-new-delete when GCC inlines them).
#include "core/peer/session_impl.hpp"
#include "base/overloaded.hpp"

namespace zorvane::peer {
namespace session_impl {

// Does one unit of work per call. The sources are polled in a fixed order, so a shutdown beats
// queued control messages, these beat received frames, and local changes come after both; only
// when nothing is ready does it wait.
base::Task<Step> Session::select() {
  for (;;) {
    if (w_.shutdown.is_cancelled()) co_return stop(ended(K::Shutdown));
    if (!inbox_->control.empty()) {
      ControlMsg msg = std::move(inbox_->control.front());
      inbox_->control.pop_front();
      co_return co_await on_control(std::move(msg));
    }
    // Reached only with an empty queue, so messages queued before the closing are still carried
    // out.
    if (inbox_->control_closed) co_return stop(ended(K::Superseded));
    if (inbox_->frame) {
      ReaderItem got = std::move(*inbox_->frame);
      inbox_->frame.reset();
      // The inbox holds one frame at a time; the reader may put the next one only after this.
      inbox_->taken.notify();
      co_return co_await on_frame(std::move(got));
    }
    if (inbox_->frames_closed) co_return stop(SessionEnd::with_text(K::Disconnected, "reader ended"));
    if (roster_changes_->take_change()) {
      st_.roster_dirty = true;
      co_return Step();
    }
    if (const auto v = store_changes_->version(); v != store_seen_) {
      // Noted before returning, so each version is reported once. Several writes collapse into one
      // pass: with 7 seen and 10 found, ops_dirty is set a single time.
      store_seen_ = v;
      st_.ops_dirty = true;
      co_return Step();
    }
    const auto& cfg = hub_->config();
    const auto ping_at = writer_->last_sent + cfg.session_period;
    // Counts from what was received while ping_at counts from what was sent, so this side's own
    // traffic cannot keep a silent peer's session alive.
    const auto live_at = last_received() + cfg.activity_window;
    const auto now = Clock::now();
    if (now >= ping_at) {
      const Frame ping{Frame::Ping{}};
      co_return co_await send_session_frame(*writer_, ping);
    }
    if (now >= live_at) co_return stop(ended(K::Timeout));

    // Nothing is ready: wait for the first wake-up, then poll again in order. None of these
    // waits takes anything away.
    auto shutdown = base::wait_cancelled(w_.shutdown);
    auto arrived = inbox_->arrived.wait();
    auto roster = roster_changes_->changed();
    auto store = base::wait_changed(*store_changes_, store_seen_);
    // Sleeps to the nearer of the two times; the next turn of the loop decides which of them is
    // due.
    auto timer = sleep_until(std::min(ping_at, live_at));
    auto r = co_await (std::move(shutdown) || std::move(arrived) || std::move(roster) || std::move(store) ||
                       std::move(timer));
    // False from either wait means that its source is gone, which is taken as the node shutting
    // down.
    if (r.index() == 2 && !std::get<2>(r)) co_return stop(ended(K::Shutdown));
    if (r.index() == 3 && !std::get<3>(r)) co_return stop(ended(K::Shutdown));
    // A roster change seen by a wait that lost the race would be missed; checking again what the
    // peer lacks costs a comparison of versions.
    st_.roster_dirty = true;
    // The other wake-ups go round the loop, where polling finds their cause in the usual order.
    if (r.index() == 2) co_return Step();
  }
}

// The later of the session's start and the last tracked activity, so a session always gets a full
// activity window from its start, even when the tracker's time is older or there is no tracker.
Clock::time_point Session::last_received() const {
  if (!start_.activity) return w_.started_at;
  return std::max(w_.started_at, deadline_after_ms(*start_.activity));
}

base::Task<Step> Session::on_control(ControlMsg m) {
  if (auto* send = std::get_if<ControlSend>(&m)) co_return co_await send_session_frame(*writer_, send->frame);
  co_return stop(std::move(base::remaining_alternative<ControlEnd, ControlSend>(m).end));
}

base::Task<Step> Session::on_frame(ReaderItem item) {
  // An error from the reader is already a SessionEnd and becomes this session's end unchanged.
  if (!item) co_return stop(std::move(item.error()));
  if (start_.activity) start_.activity->note_read();
  co_return co_await dispatch(std::move(*item));
}

// Sends each frame to its handler and returns the step for the run loop. Handshake, pairing and
// blob frames are protocol errors at this stage, so a peer out of step ends the session rather
// than being ignored.
base::Task<Step> Session::dispatch(Frame f) {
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
    // At most one batch is outstanding. Its ack frees the way for the next and brings the peer's
    // new stream states, which replace the old ones whole.
    if (!st_.ops_in_flight) co_return stop(SessionEnd::protocol("ack without ops"));
    st_.ops_in_flight = false;
    st_.peer_streams = std::move(a->msg.streams);
    co_return Step();
  }
  // Needs no answer: on_frame has already noted the read, and that is what puts off the timeout.
  if (f.get_if<Frame::Ping>()) co_return Step();
  if (const auto* l = f.get_if<Frame::Listening>()) {
    remember_listen_address(*hub_, start_.remote, start_.peer_id, l->port);
    co_return Step();
  }
  if (is_pairing_frame(f)) co_return stop(SessionEnd::protocol("pairing frame in a session"));
  if (is_blob_frame(f)) co_return stop(SessionEnd::protocol("blob frame in a session"));
  // Whatever was not matched above ends here as closed by the peer, with Protocol standing in when
  // the frame is no Close.
  const auto* close = f.get_if<Frame::Close>();
  co_return stop(SessionEnd::peer_closed(close ? close->reason : CloseReason::Protocol));
}

}  // namespace session_impl

}  // namespace zorvane::peer
