// A connection's TLS stream with its reads, writes and teardown behind plain functions.
//
// Every composed operation on a Beast TLS stream (HTTP writes, the WebSocket's accept, read and
// close, ...) instantiates the whole TLS and TCP machinery again for its own handler type, which
// made each unit of the server that touched one take gigabytes to compile. Through TlsLink they
// all meet one read, one write and one teardown, defined once in tls_link.cpp with a type-erased
// handler. What reaches the TLS stream is unchanged: the same buffers, in one sequence.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace zorvane::testing::server_impl {

class TlsLink {
 public:
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = Tls::executor_type;
  using next_layer_type = Tls;
  using IoHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

  TlsLink(boost::beast::tcp_stream&& tcp, boost::asio::ssl::context& tls) : tls_(std::move(tcp), tls) {}

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  Tls& next_layer() noexcept { return tls_; }
  const Tls& next_layer() const noexcept { return tls_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::mutable_buffer> b) {
          start_read(std::move(b), IoHandler(std::move(handler)));
        },
        token, sequence<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> b) {
          start_write(std::move(b), IoHandler(std::move(handler)));
        },
        token, sequence<boost::asio::const_buffer>(buffers));
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    return read_now(sequence<boost::asio::mutable_buffer>(buffers), ec);
  }

  // The WebSocket's closing: the TLS shutdown, then the socket's (see async_teardown below).
  void start_teardown(boost::beast::role_type role, DoneHandler handler);

 private:
  template <class Buffer, class Buffers>
  static std::vector<Buffer> sequence(const Buffers& buffers) {
    std::vector<Buffer> out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      out.push_back(Buffer(*it));
    return out;
  }

  void start_read(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler);
  void start_write(std::vector<boost::asio::const_buffer> buffers, IoHandler handler);
  std::size_t read_now(const std::vector<boost::asio::mutable_buffer>& buffers, boost::beast::error_code& ec);

  Tls tls_;
};

// Found by the WebSocket stream for its closing handshake.
void teardown(boost::beast::role_type role, TlsLink& link, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsLink& link, Handler&& handler) {
  link.start_teardown(role, TlsLink::DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace zorvane::testing::server_impl
