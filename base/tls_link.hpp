// A connection's stream, TLS over TCP or TCP alone, with its reads, writes and teardown behind
// plain functions.
//
// Every composed operation on a Beast stream (HTTP reads and writes, a WebSocket's handshake,
// accept, read and close, ...) instantiates the whole TLS and TCP machinery again for its own
// handler type, which made each unit that touched one take gigabytes to compile. Through TlsLink
// they all meet one read, one write and one teardown, defined once in tls_link.cpp with a
// type-erased handler. What reaches the stream is unchanged: the same buffers, in one sequence.
//
// The TLS handshake and shutdown go the same way; `tls()` is there for the rest (the SSL object).
// `next_layer()` is the TCP stream under the link, with or without TLS between, so that
// `beast::get_lowest_layer` finds it (for its expiry, its socket and its closing).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/system_error.hpp>

namespace zorvane::base {

class TlsLink {
 public:
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<Tcp>;
  using executor_type = Tcp::executor_type;
  using next_layer_type = Tcp;
  using IoHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

  // TLS over the connection.
  TlsLink(Tcp&& tcp, boost::asio::ssl::context& tls) : tls_(std::in_place, std::move(tcp), tls) {}
  // The connection as it is, without TLS.
  explicit TlsLink(Tcp&& tcp) : tcp_(std::in_place, std::move(tcp)) {}

  executor_type get_executor() noexcept { return next_layer().get_executor(); }
  [[nodiscard]] bool secure() const noexcept { return tls_.has_value(); }
  // The TLS stream; only for a link made with TLS.
  Tls& tls() noexcept { return *tls_; }
  const Tls& tls() const noexcept { return *tls_; }
  Tcp& next_layer() noexcept { return tls_ ? tls_->next_layer() : *tcp_; }
  const Tcp& next_layer() const noexcept { return tls_ ? tls_->next_layer() : *tcp_; }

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

  // The TLS handshake and shutdown, on a link made with TLS.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](auto handler, boost::asio::ssl::stream_base::handshake_type t) {
          start_handshake(t, DoneHandler(std::move(handler)));
        },
        token, type);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](auto handler) { start_shutdown(DoneHandler(std::move(handler))); }, token);
  }

  // Reads what the stream has now (the caller may have made the socket non-blocking).
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    return read_now(sequence<boost::asio::mutable_buffer>(buffers), ec);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The WebSocket's closing: the TLS shutdown, when there is TLS, then the socket's (see
  // async_teardown below).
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
  void start_handshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler);
  void start_shutdown(DoneHandler handler);
  std::size_t read_now(const std::vector<boost::asio::mutable_buffer>& buffers, boost::beast::error_code& ec);

  std::optional<Tls> tls_;
  std::optional<Tcp> tcp_;  // without TLS
};

// Found by the WebSocket stream for its closing handshake.
void teardown(boost::beast::role_type role, TlsLink& link, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsLink& link, Handler&& handler) {
  link.start_teardown(role, TlsLink::DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace zorvane::base
