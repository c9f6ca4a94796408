/*
 * Implements framed reads and writes on a LinkStream, plus the closing and draining steps for
 * links and sessions. Bounded operations follow one pattern: the work, a timer and sometimes a
 * shutdown wait are raced with ||, and the index of the winning branch picks the result. Failures
 * travel as values inside expected, because that race looks for a branch that ends without
 * throwing. A link measures against its stored deadline, while session receives measure a fresh
 * window on each call.
 */
#include "core/peer/conn/frame_link.hpp"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/expected_macros.hpp"
#include "core/peer/wire/frame_stream.hpp"

namespace zorvane::peer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Ends at once when the instant has already passed. The as_tuple form turns a cancelled wait into
// a value, so losing a race raises nothing here.
base::Task<void> wait_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

base::Task<boost::system::error_code> read_exact(LinkStream& stream, asio::mutable_buffer b) {
  boost::system::error_code ec;
  (void)co_await stream.read_exact(b, ec);
  co_return ec;
}

// Reads a four-byte length and then exactly that many body bytes. Being cancelled part way loses
// the bytes already taken, so the stream may no longer stand at the start of a frame.
base::Task<tl::expected<ReadFrame, FrameReadError>> read_link_frame(LinkStream& stream, std::size_t max_body) {
  std::array<std::uint8_t, 4> prefix{};
  if (const auto ec = co_await read_exact(stream, asio::buffer(prefix))) co_return tl::unexpected(detail::io_read_error(ec));
  const std::uint32_t n = frame_length(prefix);
  // Tested before the body is allocated, so a peer's length field can't ask for more memory than
  // max_body. A body of exactly max_body bytes is accepted.
  if (n > max_body) co_return tl::unexpected(FrameReadError{FrameReadError::Kind::TooLarge, {}, n, {}});
  std::vector<std::uint8_t> body(n);
  if (const auto ec = co_await read_exact(stream, asio::buffer(body))) co_return tl::unexpected(detail::io_read_error(ec));
  co_return detail::parse_body(body);
}

// Folds the read outcomes into a frame or a session end: I/O trouble means Disconnected, while an
// oversized or malformed frame is a protocol end.
tl::expected<Frame, SessionEnd> map_read(tl::expected<ReadFrame, FrameReadError> r) {
  if (!r) {
    switch (r.error().kind) {
      case FrameReadError::Kind::Io: return tl::unexpected(SessionEnd::with_text(SessionEnd::Kind::Disconnected, r.error().io.message));
      case FrameReadError::Kind::TooLarge:
      case FrameReadError::Kind::Malformed: return tl::unexpected(SessionEnd::protocol(r.error().text()));
    }
  }
  // A well-formed close still counts as an end, so callers need no check for it among the frames
  // they receive.
  if (const auto* close = std::get_if<Frame::Close>(&r->frame.v)) return tl::unexpected(SessionEnd::peer_closed(close->reason));
  return std::move(r->frame);
}

base::Task<tl::expected<void, IoError>> write_frame_bytes(LinkStream& stream, const Frame& frame) {
  ZV_CO_ASSIGN_OR_RETURN(auto bytes, encode_frame(frame));
  co_return co_await write_all_flush(
      stream, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Skips the shutdown when the close frame could not be written. Errors are dropped, since
// finish_peer_stream goes on to the drain in either case.
base::Task<void> close_and_shut(LinkStream& stream, CloseReason reason) {
  const Frame close{Frame::Close{reason}};
  auto written = co_await write_frame_bytes(stream, close);
  if (!written) co_return;
  boost::system::error_code ignored;
  co_await stream.shutdown_write(ignored);
}

}  // namespace

FrameLink make_frame_link(const LinkHub& hub, const Digest& peer, asio::ip::tcp::endpoint addr,
                          std::unique_ptr<LinkStream> stream, std::optional<ConnSlot> slot) {
  FrameLink link;
  link.peer = peer;
  link.slot = std::move(slot);
  link.addr = std::move(addr);
  link.stream = std::move(stream);
  link.max_frame = kMaxLinkFrameBody;
  // Shares the hub's shutdown token, so stopping the node also ends receives on links made
  // earlier.
  link.cancel = hub.shutdown_token();
  link.open_links = hub.open_link();
  link.step = hub.config().grace_window;
  link.deadline = Clock::now() + link.step;
  return link;
}

// The branch order fixes the meaning of the index: 0 is the read, 1 the deadline, 2 the shutdown.
// After a Timeout a frame may be half read, so the link should be finished, not read again.
base::Task<tl::expected<Frame, SessionEnd>> recv_frame_by_deadline(FrameLink& link) {
  auto reading = read_link_frame(*link.stream, link.max_frame);
  auto timer = wait_until(link.deadline);
  auto shutdown = base::wait_cancelled(link.cancel);
  auto r = co_await (std::move(reading) || std::move(timer) || std::move(shutdown));
  switch (r.index()) {
    case 0: co_return map_read(std::move(std::get<0>(r)));
    case 1: co_return tl::unexpected(SessionEnd::of(SessionEnd::Kind::Timeout));
    default: co_return tl::unexpected(SessionEnd::of(SessionEnd::Kind::Shutdown));
  }
}

// No shutdown branch here, so a send under way when the node stops still has until the deadline. A
// Timeout may leave part of the frame on the wire.
base::Task<tl::expected<void, SessionEnd>> send_frame_by_deadline(FrameLink& link, const Frame& frame) {
  auto writing = write_frame_bytes(*link.stream, frame);
  auto timer = wait_until(link.deadline);
  auto r = co_await (std::move(writing) || std::move(timer));
  if (r.index() == 1) co_return tl::unexpected(SessionEnd::of(SessionEnd::Kind::Timeout));
  auto& written = std::get<0>(r);
  if (!written) co_return tl::unexpected(SessionEnd::with_text(SessionEnd::Kind::Disconnected, written.error().message));
  co_return tl::expected<void, SessionEnd>();
}

// Owns the link, so the stream, slot and open-link handle are released when it ends. The drain
// runs even if the close step ran out of time, which makes the longest finish 1 s + 0.5 s = 1.5 s.
base::Task<void> finish_peer_stream(FrameLink link, CloseReason reason) {
  if (link.cancel.is_cancelled()) co_return;
  (void)co_await run_within(kCloseWriteLimit, close_and_shut(*link.stream, reason));
  (void)co_await run_within(kLinkDrainLimit, drain_session_stream(*link.stream));
}

base::Task<tl::expected<void, IoError>> write_all_flush(LinkStream& stream, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  const std::size_t n = co_await stream.write_all(asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec) co_return tl::unexpected(io_error_of(ec));
  // A short count without an error code is still a failure: 60 of 100 bytes written must not pass
  // for a whole frame.
  if (n != bytes.size()) co_return tl::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer"});
  co_return tl::expected<void, IoError>();
}

base::Task<tl::expected<void, IoError>> close_session_stream(LinkStream& stream, std::optional<CloseReason> reason) {
  // Without a reason no frame is written, but the write side is still shut.
  if (reason) {
    const Frame close{Frame::Close{*reason}};
    auto written = co_await write_frame_bytes(stream, close);
    if (!written) co_return written;
  }
  boost::system::error_code ec;
  co_await stream.shutdown_write(ec);
  if (ec) co_return tl::unexpected(io_error_of(ec));
  co_return tl::expected<void, IoError>();
}

base::Task<void> drain_session_stream(LinkStream& stream) {
  std::array<std::uint8_t, kDrainBuffer> buf{};
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = co_await stream.drain_some(asio::buffer(buf), ec);
    if (ec || n == 0) co_return;
  }
}

// Tests only the outer optional, which is empty once the channel is closed. An item that carries a
// session end is dropped like a frame and does not stop the loop.
base::Task<void> drain_reader_channel(ReaderChannel& channel) {
  for (;;) {
    auto item = co_await channel.recv();
    if (!item) co_return;
  }
}

// Keeps a closed channel apart from an expired limit, which recv_session_frame reports as
// different ends.
base::Task<ReaderRecv> recv_reader_within(ReaderChannel& channel, Clock::duration limit) {
  auto receiving = channel.recv();
  auto timer = wait_until(Clock::now() + limit);
  auto r = co_await (std::move(receiving) || std::move(timer));
  if (r.index() == 1) co_return ReaderRecv{ReaderRecv::Kind::TimedOut, std::nullopt};
  auto& item = std::get<0>(r);
  if (!item) co_return ReaderRecv{ReaderRecv::Kind::Closed, std::nullopt};
  co_return ReaderRecv{ReaderRecv::Kind::Item, std::move(item)};
}

// Nests one race in another: the inner one bounds the receive by the window, the outer one lets
// the token cut it short.
base::Task<tl::expected<Frame, SessionEnd>> recv_session_frame(ReaderChannel& channel, base::CancelToken cancel,
                                                               Clock::duration activity_window) {
  auto receiving = recv_reader_within(channel, activity_window);
  auto shutdown = base::wait_cancelled(std::move(cancel));
  auto r = co_await (std::move(receiving) || std::move(shutdown));
  if (r.index() == 1) co_return tl::unexpected(SessionEnd::of(SessionEnd::Kind::Shutdown));
  auto& got = std::get<0>(r);
  switch (got.kind) {
    case ReaderRecv::Kind::TimedOut: co_return tl::unexpected(SessionEnd::of(SessionEnd::Kind::Timeout));
    case ReaderRecv::Kind::Closed:
      co_return tl::unexpected(SessionEnd::with_text(SessionEnd::Kind::Disconnected, "reader ended"));
    case ReaderRecv::Kind::Item: break;
  }
  auto& item = *got.item;
  // The reader's own end is passed on unchanged, so its original cause reaches the caller.
  if (!item) co_return tl::unexpected(std::move(item.error()));
  if (const auto* close = std::get_if<Frame::Close>(&item->v)) co_return tl::unexpected(SessionEnd::peer_closed(close->reason));
  co_return std::move(*item);
}

// A true result only means that the task ended in time; what it achieved is not reported.
base::Task<bool> run_within(Clock::duration limit, base::Task<void> task) {
  auto timer = wait_until(Clock::now() + limit);
  auto r = co_await (std::move(task) || std::move(timer));
  co_return r.index() == 0;
}

}  // namespace zorvane::peer
