#pragma once
// Frames on a byte stream, for any Asio stream (TCP, TLS, or a test's own). The synchronous
// functions take a SyncReadStream / SyncWriteStream; the asynchronous ones are awaitables on an
// AsyncReadStream / AsyncWriteStream and must run on the stream's strand. A stream has at most one
// reader and one writer at a time; after any failure, or an abandoned operation, the position
// inside the frame is lost and the owner must close the stream.
//
// A reader never allocates more than the limit: the body buffer is made only after the announced
// length passed the limit and, for the gated read, after the gate let a body above 1 MiB through.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "base/expected_macros.hpp"
#include "core/peer/wire/frame.hpp"

namespace zorvane::peer {

// The stream's error as the frame layer reports it; an end of stream is UnexpectedEof.
[[nodiscard]] IoError io_error_of(const boost::system::error_code& ec);

namespace detail {

[[nodiscard]] inline FrameReadError io_read_error(const boost::system::error_code& ec) {
  return FrameReadError{FrameReadError::Kind::Io, io_error_of(ec), 0, {}};
}
[[nodiscard]] inline FrameReadError gate_closed_error() {
  return FrameReadError{FrameReadError::Kind::Io, IoError{IoError::Kind::UnexpectedEof, "early eof"}, 0, {}};
}
[[nodiscard]] tl::expected<ReadFrame, FrameReadError> parse_body(const std::vector<std::uint8_t>& body);

}  // namespace detail

// Writes the whole frame in one write; returns the bytes written (body + 4). Nothing is written
// when the frame does not encode.
template <class SyncWriteStream>
[[nodiscard]] tl::expected<std::size_t, IoError> write_frame(SyncWriteStream& stream, const Frame& frame) {
  ZV_ASSIGN_OR_RETURN(auto bytes, encode_frame(frame));
  boost::system::error_code ec;
  const std::size_t n = boost::asio::write(stream, boost::asio::buffer(bytes), ec);
  if (ec) return tl::unexpected(io_error_of(ec));
  if (n != bytes.size()) return tl::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer"});
  return n;
}

// Reads one frame of at most max_body bytes. `wait_gate` is called, only for a body above 1 MiB,
// before the body is allocated; it blocks until the body may be read and returns false when the
// gate is gone.
template <class SyncReadStream, class Gate>
[[nodiscard]] tl::expected<ReadFrame, FrameReadError> read_frame_with(SyncReadStream& stream, std::size_t max_body,
                                                                      Gate&& wait_gate) {
  std::array<std::uint8_t, 4> prefix{};
  boost::system::error_code ec;
  boost::asio::read(stream, boost::asio::buffer(prefix), ec);
  if (ec) return tl::unexpected(detail::io_read_error(ec));
  const std::uint32_t n = frame_length(prefix);
  if (n > max_body) return tl::unexpected(FrameReadError{FrameReadError::Kind::TooLarge, {}, n, {}});
  if (n > kUngatedFrameBody && !wait_gate()) return tl::unexpected(detail::gate_closed_error());
  std::vector<std::uint8_t> body(n);
  boost::asio::read(stream, boost::asio::buffer(body), ec);
  if (ec) return tl::unexpected(detail::io_read_error(ec));
  return detail::parse_body(body);
}

template <class SyncReadStream>
[[nodiscard]] tl::expected<ReadFrame, FrameReadError> read_frame(SyncReadStream& stream, std::size_t max_body) {
  return read_frame_with(stream, max_body, [] { return true; });
}

// The session reader's read: 64 MiB at most, above 1 MiB only once the gate allows it.
template <class SyncReadStream, class Gate>
[[nodiscard]] tl::expected<ReadFrame, FrameReadError> read_frame_gated(SyncReadStream& stream, Gate&& wait_gate) {
  return read_frame_with(stream, kMaxFrameBody, std::forward<Gate>(wait_gate));
}

// ---- asynchronous forms ----

template <class AsyncWriteStream>
boost::asio::awaitable<tl::expected<std::size_t, IoError>> async_write_frame(AsyncWriteStream& stream,
                                                                             const Frame& frame) {
  ZV_CO_ASSIGN_OR_RETURN(auto bytes, encode_frame(frame));
  boost::system::error_code ec;
  const std::size_t n = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes),
                                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(io_error_of(ec));
  co_return n;
}

// `wait_gate` is an awaitable factory: co_await wait_gate() yields false when the gate is gone.
template <class AsyncReadStream, class GateWait>
boost::asio::awaitable<tl::expected<ReadFrame, FrameReadError>> async_read_frame_with(AsyncReadStream& stream,
                                                                                      std::size_t max_body,
                                                                                      GateWait wait_gate) {
  std::array<std::uint8_t, 4> prefix{};
  boost::system::error_code ec;
  co_await boost::asio::async_read(stream, boost::asio::buffer(prefix),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(detail::io_read_error(ec));
  const std::uint32_t n = frame_length(prefix);
  if (n > max_body) co_return tl::unexpected(FrameReadError{FrameReadError::Kind::TooLarge, {}, n, {}});
  if (n > kUngatedFrameBody) {
    const bool open = co_await wait_gate();
    if (!open) co_return tl::unexpected(detail::gate_closed_error());
  }
  std::vector<std::uint8_t> body(n);
  co_await boost::asio::async_read(stream, boost::asio::buffer(body),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(detail::io_read_error(ec));
  co_return detail::parse_body(body);
}

namespace detail {
inline boost::asio::awaitable<bool> gate_always_open() { co_return true; }
}  // namespace detail

template <class AsyncReadStream>
boost::asio::awaitable<tl::expected<ReadFrame, FrameReadError>> async_read_frame(AsyncReadStream& stream,
                                                                                 std::size_t max_body) {
  co_return co_await async_read_frame_with(stream, max_body, &detail::gate_always_open);
}

}  // namespace zorvane::peer
