// Framed links: one TLS connection to one peer carrying whole frames, where every receive and send
// must finish before the link's current deadline. Receiving and sending never move the deadline;
// the driver of the link (a pairing or join exchange) moves it where it expects an answer.
//
// Also the closing and waiting steps that links and sessions share: the polite finish of a link,
// the close and drains of a session stream, bounded receives from a session's reader channel, and
// the hand-off of a store job to the blocking pool.
//
// Every operation here races its work against timers and tokens in branches that run on the
// caller's executor; on a multi-threaded io_context the caller must run on a strand, so that one
// read and one write at most are in flight on the stream and a losing branch is cancelled safely.
//
// A FrameLink is used by one task at a time and has no lock. The shutdown token is shared: firing
// it ends every pending receive with Shutdown, while sends run on to their deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "core/peer/conn/link_hub.hpp"
#include "core/peer/conn/link_stream.hpp"
#include "core/peer/conn/tracked_stream.hpp"
#include "core/peer/wire/frame.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

using Clock = std::chrono::steady_clock;

// The fixed limits of the closing steps.
inline constexpr Clock::duration kCloseWriteLimit = std::chrono::seconds(1);          // last frame and shutdown
inline constexpr Clock::duration kLinkDrainLimit = std::chrono::milliseconds(500);    // a link's peer to end
inline constexpr Clock::duration kSessionDrainLimit = std::chrono::seconds(1);        // a session's peer to end
inline constexpr Clock::duration kReaderDrainLimit = std::chrono::milliseconds(500);  // a session's reader channel
inline constexpr std::size_t kDrainBuffer = 4096;

struct FrameLink {
  Digest peer{};                  // the device the link is for (on a dial: the pinned id)
  std::optional<ConnSlot> slot;   // accepted connections only
  boost::asio::ip::tcp::endpoint addr;
  std::unique_ptr<LinkStream> stream;
  std::size_t max_frame = kMaxLinkFrameBody;
  base::CancelToken cancel;       // the node's shutdown token
  OpenLinkHandle open_links;
  Clock::duration step{};         // grace_window
  Clock::time_point deadline{};
};

// Makes a link whose deadline is one step from now.
[[nodiscard]] FrameLink make_frame_link(const LinkHub& hub, const Digest& peer, boost::asio::ip::tcp::endpoint addr,
                                        std::unique_ptr<LinkStream> stream, std::optional<ConnSlot> slot);

inline void set_deadline_in(FrameLink& link, Clock::duration d) { link.deadline = Clock::now() + d; }
inline void reset_deadline(FrameLink& link) { link.deadline = Clock::now() + link.step; }

// The instants of a tracker's last read and last write.
[[nodiscard]] inline Clock::time_point deadline_after_ms(const ActivityTracker& t) {
  return t.base() + std::chrono::milliseconds(t.last_read_ms());
}
[[nodiscard]] inline Clock::time_point deadline_from_ms(const ActivityTracker& t) {
  return t.base() + std::chrono::milliseconds(t.last_write_ms());
}

// The next frame, or why there is none: Shutdown, PeerClosed (a close frame is never returned),
// Disconnected ("early eof" at end of stream), Protocol ("frame of N bytes", the reader's message)
// or Timeout.
[[nodiscard]] base::Task<tl::expected<Frame, SessionEnd>> recv_frame_by_deadline(FrameLink& link);

// Writes one frame by the deadline; Disconnected (encoding or I/O) or Timeout. Ignores the token.
[[nodiscard]] base::Task<tl::expected<void, SessionEnd>> send_frame_by_deadline(FrameLink& link, const Frame& frame);

// Sends close with the reason, shuts the write side (within 1 s), lets the peer end (0.5 s more)
// and drops the link. Writes nothing once the token has fired. Reports nothing.
base::Task<void> finish_peer_stream(FrameLink link, CloseReason reason);

// ---- session steps ----

// Writes the whole buffer; the first I/O error (a write of no bytes is WriteZero).
[[nodiscard]] base::Task<tl::expected<void, IoError>> write_all_flush(LinkStream& stream,
                                                                      std::span<const std::uint8_t> bytes);

// Sends close with `reason` (the end's close reason; none for ends that send no close), then
// shuts the write side. A failed write is returned before any shutdown. The caller bounds it by
// kCloseWriteLimit.
[[nodiscard]] base::Task<tl::expected<void, IoError>> close_session_stream(LinkStream& stream,
                                                                           std::optional<CloseReason> reason);

// Reads and discards until end of stream or an error. The caller bounds it by kSessionDrainLimit.
base::Task<void> drain_session_stream(LinkStream& stream);

// What a session's reader task hands over: a frame, or the end it met.
using ReaderItem = tl::expected<Frame, SessionEnd>;
using ReaderChannel = base::AsyncChannel<ReaderItem>;

// Receives and drops until the channel is closed. The caller bounds it by kReaderDrainLimit.
base::Task<void> drain_reader_channel(ReaderChannel& channel);

struct ReaderRecv {
  enum class Kind : std::uint8_t { Item, Closed, TimedOut };
  Kind kind = Kind::Closed;
  std::optional<ReaderItem> item;
};
[[nodiscard]] base::Task<ReaderRecv> recv_reader_within(ReaderChannel& channel, Clock::duration limit);

// A session's next frame within `activity_window`, or its end: Shutdown, PeerClosed, the reader's
// own end, Disconnected "reader ended", Timeout.
[[nodiscard]] base::Task<tl::expected<Frame, SessionEnd>> recv_session_frame(ReaderChannel& channel,
                                                                             base::CancelToken cancel,
                                                                             Clock::duration activity_window);

// Runs `task` for at most `limit`; false when the time ran out (the task is then cancelled).
[[nodiscard]] base::Task<bool> run_within(Clock::duration limit, base::Task<void> task);

namespace detail {

enum class StoreJobWait : std::uint8_t { UntilItEnds, LeaveAtCancel };

template <class F>
base::Task<std::invoke_result_t<F&>> run_store_job_waiting(base::BlockingPool& pool, F job, StoreJobWait wait) {
  using R = std::invoke_result_t<F&>;
  using Held = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // Named, not a temporary inside the co_await: GCC 12 relocates such temporaries bytewise, and a
  // job holding shared handles would then be released twice.
  auto guarded = [job = std::move(job)]() mutable -> std::variant<Held, std::exception_ptr> {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        return Held{};
      } else {
        return job();
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  tl::expected<std::variant<Held, std::exception_ptr>, base::BlockingError> outcome =
      tl::unexpected(base::BlockingError::Cancelled);
  if (wait == StoreJobWait::UntilItEnds) {
    outcome = co_await pool.run(std::move(guarded));
  } else {
    outcome = co_await pool.run_abandonable(std::move(guarded));
  }
  if (!outcome) {
    base::AsyncNotify never(co_await boost::asio::this_coro::executor);
    co_await never.wait();
  }
  if (auto* e = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*e);
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<Held>(*outcome));
}

}  // namespace detail

// Runs a store job on the blocking pool and yields its result; an exception of the job is raised
// again here. A job the pool dropped (shutdown) never completes: the caller's other branches
// (its cancellation) end the wait. A caller cancelled while its job runs waits for the job's end.
template <class F>
base::Task<std::invoke_result_t<F&>> run_store_job(base::BlockingPool& pool, F job) {
  return detail::run_store_job_waiting(pool, std::move(job), detail::StoreJobWait::UntilItEnds);
}

// The same for a job that owns everything it touches (no reference into its caller), where the
// caller must be let go at its cancel (a handshake that times out or is shut down): the job then
// runs on alone.
template <class F>
base::Task<std::invoke_result_t<F&>> run_owning_store_job(base::BlockingPool& pool, F job) {
  return detail::run_store_job_waiting(pool, std::move(job), detail::StoreJobWait::LeaveAtCancel);
}

}  // namespace zorvane::peer
