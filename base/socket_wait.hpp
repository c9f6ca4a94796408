// Reading what has arrived on a TCP socket without a round through the io_context for each
// record, and waiting only when the socket is empty: a guard that keeps the socket in
// non-blocking mode while synchronous reads drain it, and the wait for more bytes that one
// timer, holding the deadline of the whole read, ends.
#pragma once

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "base/async.hpp"

namespace zorvane::base {

// Puts a socket in non-blocking mode for as long as it lives, so that synchronous reads answer
// would_block instead of waiting; back in blocking mode at its end, if the socket is still open
// (a socket closed meanwhile, on a timeout for one, is left as it is).
class NonBlocking {
 public:
  [[nodiscard]] static tl::expected<NonBlocking, boost::system::error_code> enter(asio::ip::tcp::socket& socket);

  NonBlocking(NonBlocking&& other) noexcept : socket_(std::exchange(other.socket_, nullptr)) {}
  NonBlocking& operator=(NonBlocking&&) = delete;
  ~NonBlocking();

 private:
  explicit NonBlocking(asio::ip::tcp::socket& socket) noexcept : socket_(&socket) {}
  asio::ip::tcp::socket* socket_;
};

// Waits until `stream`'s socket is readable (error_code{}, or the wait's own error) or `deadline`
// fires first, which closes `stream` and answers beast::error::timeout. A deadline already
// passed fires at once. Readable may come with nothing to read yet (after an earlier wait ended
// readable, the next one can too): a reader reads until would_block and waits again. The timer
// is only waited on, so one timer serves every wait of a read; both objects must outlive the
// wait, and the caller's cancellation reaches both waits.
[[nodiscard]] Task<boost::system::error_code> wait_readable(boost::beast::tcp_stream& stream,
                                                            asio::steady_timer& deadline);

}  // namespace zorvane::base
