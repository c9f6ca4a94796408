// The one place the server's TLS stream is read, written and torn down (see tls_link.hpp).
#include "testing/sync_server/tls_link.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zorvane::testing::server_impl {

// The operations below post their completions through the handler's executor, which an erased
// handler does not offer; the stream's own (the connection's strand, where its tasks run) is
// bound in its stead.

void TlsLink::start_read(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler) {
  tls_.async_read_some(buffers, boost::asio::bind_executor(tls_.get_executor(), std::move(handler)));
}

void TlsLink::start_write(std::vector<boost::asio::const_buffer> buffers, IoHandler handler) {
  tls_.async_write_some(buffers, boost::asio::bind_executor(tls_.get_executor(), std::move(handler)));
}

std::size_t TlsLink::read_now(const std::vector<boost::asio::mutable_buffer>& buffers, boost::beast::error_code& ec) {
  return tls_.read_some(buffers, ec);
}

void TlsLink::start_teardown(boost::beast::role_type role, DoneHandler handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, tls_, boost::asio::bind_executor(tls_.get_executor(), std::move(handler)));
}

void teardown(boost::beast::role_type role, TlsLink& link, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, link.next_layer(), ec);
}

}  // namespace zorvane::testing::server_impl
