// The one place a link's stream is read, written and torn down (see tls_link.hpp).
#include "base/tls_link.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zorvane::base {

// The operations below post their completions through the handler's executor, which an erased
// handler does not offer; the stream's own (where the connection's tasks run) is bound in its
// stead.

void TlsLink::start_read(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler) {
  auto bound = boost::asio::bind_executor(get_executor(), std::move(handler));
  if (tls_) {
    tls_->async_read_some(buffers, std::move(bound));
  } else {
    tcp_->async_read_some(buffers, std::move(bound));
  }
}

void TlsLink::start_write(std::vector<boost::asio::const_buffer> buffers, IoHandler handler) {
  auto bound = boost::asio::bind_executor(get_executor(), std::move(handler));
  if (tls_) {
    tls_->async_write_some(buffers, std::move(bound));
  } else {
    tcp_->async_write_some(buffers, std::move(bound));
  }
}

void TlsLink::start_handshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler) {
  tls_->async_handshake(type, boost::asio::bind_executor(get_executor(), std::move(handler)));
}

void TlsLink::start_shutdown(DoneHandler handler) {
  tls_->async_shutdown(boost::asio::bind_executor(get_executor(), std::move(handler)));
}

std::size_t TlsLink::read_now(const std::vector<boost::asio::mutable_buffer>& buffers, boost::beast::error_code& ec) {
  return tls_ ? tls_->read_some(buffers, ec) : tcp_->read_some(buffers, ec);
}

void TlsLink::start_teardown(boost::beast::role_type role, DoneHandler handler) {
  using boost::beast::websocket::async_teardown;
  auto bound = boost::asio::bind_executor(get_executor(), std::move(handler));
  if (tls_) {
    async_teardown(role, *tls_, std::move(bound));
  } else {
    async_teardown(role, *tcp_, std::move(bound));
  }
}

void teardown(boost::beast::role_type role, TlsLink& link, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  if (link.secure()) {
    teardown(role, link.tls(), ec);
  } else {
    teardown(role, link.next_layer(), ec);
  }
}

}  // namespace zorvane::base
