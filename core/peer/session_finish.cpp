// A LAN sync session's end: the last frames, the close and the drain (see session_impl.hpp).
#include "core/peer/session_impl.hpp"

namespace zorvane::peer {
namespace session_impl {

base::Task<void> Session::finish(SessionEnd end) {
  // Read before unregister() gives the registration up. A session that was never admitted has
  // nothing to drain or flush.
  const bool registered = reg_.generation().has_value();
  reg_.unregister();  // a new session of the device may register while this one closes
  if (registered) {
    if (ends_without_close(end)) co_await drain_after_peer_end();
    (void)co_await flush_outgoing();
  }
  session_slot_.reset();
  auto closing = close_session_stream(*start_.stream, close_reason_of(end));
  (void)co_await run_within(kCloseWriteLimit, wrap(std::move(closing)));
  // Reading on for a short while after the close lets the peer receive it: closing a TCP socket
  // with unread input can reset the connection and lose what was just sent.
  if (handshake_ok_ && !ends_without_close(end)) {
    if (inbox_) {
      auto draining = drain_inbox();
      (void)co_await run_within(kLinger, std::move(draining));
    } else {
      auto draining = drain_reader_channel(*w_.frames);
      (void)co_await run_within(kLinger, std::move(draining));
    }
  }
  // Comes after the draining, which depends on the reader still delivering.
  w_.reader.abort();
  if (inbox_) {
    inbox_->stopped = true;
    // Wakes a reader that waits for the inbox place to be emptied, so that it can see stopped.
    inbox_->taken.notify();
  }
  reg_.record_end(std::move(end));
  reg_.release();
  start_.pending_slot.reset();
}

base::Task<void> Session::drain_after_peer_end() {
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
    // A fresh limit for each wait: it bounds the silence between two frames, not the whole drain.
    auto timer = sleep_until(Clock::now() + kEndDrainStep);
    auto r = co_await (std::move(arrived) || std::move(timer));
    if (r.index() == 1) co_return;
  }
}

base::Task<void> Session::drain_inbox() {
  for (;;) {
    if (inbox_->frame) {
      // Frames are thrown away here; emptying the place only lets the reader fetch the next one
      // until it closes.
      inbox_->frame.reset();
      inbox_->taken.notify();
    }
    if (inbox_->frames_closed) co_return;
    co_await inbox_->arrived.wait();
  }
}

base::Task<void> Session::dispatch_late(Frame f) {
  // Only news about membership still counts once the session is ending. The resulting step is
  // ignored, as there is no loop left to stop.
  if (f.get_if<Frame::Roster>() || f.get_if<Frame::Moved>() || f.get_if<Frame::Leave>()) {
    (void)co_await dispatch(std::move(f));
  }
}

}  // namespace session_impl

}  // namespace zorvane::peer
