/*
 * Switches a socket's blocking mode and races its readability against a timer, handing failures
 * back as error codes.
 */
#include "base/socket_wait.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace zorvane::base {

using boost::system::error_code;

tl::expected<NonBlocking, error_code> NonBlocking::enter(asio::ip::tcp::socket& socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return tl::unexpected(ec);
  return NonBlocking(socket);
}

NonBlocking::~NonBlocking() {
  if (socket_ == nullptr || !socket_->is_open()) return;
  error_code ignored;
  // The overload taking an error_code does not throw; an exception leaving this destructor would
  // end the process.
  socket_->non_blocking(false, ignored);
}

Task<error_code> wait_readable(boost::beast::tcp_stream& stream, asio::steady_timer& deadline) {
  using namespace asio::experimental::awaitable_operators;
  // With as_tuple a failed wait completes with its error as a value; if it threw, || would not
  // count it as finished and would keep waiting for the timer.
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto raced = co_await (stream.socket().async_wait(asio::socket_base::wait_read, kTuple) || deadline.async_wait(kTuple));
  if (raced.index() == 1) {
    stream.close();
    co_return error_code(boost::beast::error::timeout);
  }
  auto [ec] = std::get<0>(raced);
  co_return ec;
}

}  // namespace zorvane::base
