// A byte stream of one LAN link behind one small interface, so that a link or session does not care
// whether its TLS runs over a plain or a tracked TCP socket (or, in tests, over no TLS at all).
//
// One read and one write may be in flight at a time, on the stream's executor; the owner closes it
// by dropping it.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async.hpp"

namespace zorvane::peer {

class LinkStream {
 public:
  virtual ~LinkStream() = default;
  // Fills the whole buffer; an end of stream before that is eof. Returns the bytes read.
  virtual base::Task<std::size_t> read_exact(boost::asio::mutable_buffer b, boost::system::error_code& ec) = 0;
  // Writes the whole buffer (in as many writes as the stream takes). Returns the bytes written.
  virtual base::Task<std::size_t> write_all(boost::asio::const_buffer b, boost::system::error_code& ec) = 0;
  // Ends this side's writing: a TLS stream sends its closing alert once (without waiting for the
  // peer's), then the socket's write side is shut.
  virtual base::Task<void> shutdown_write(boost::system::error_code& ec) = 0;
  // A read below the TLS layer, for discarding what the peer still sends after this side closed.
  virtual base::Task<std::size_t> drain_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) = 0;
};

namespace detail {
template <class S>
struct IsSslStream : std::false_type {};
template <class N>
struct IsSslStream<boost::asio::ssl::stream<N>> : std::true_type {};
}  // namespace detail

// Holds the stream S (a TLS stream, or a TCP socket) and whatever must live as long as it (the TLS
// configuration its connection was made with).
template <class S>
class LinkStreamOf final : public LinkStream {
 public:
  explicit LinkStreamOf(S s, std::shared_ptr<const void> keep = {}) : s_(std::move(s)), keep_(std::move(keep)) {}
  [[nodiscard]] S& stream() noexcept { return s_; }

  base::Task<std::size_t> read_exact(boost::asio::mutable_buffer b, boost::system::error_code& ec) override {
    co_return co_await boost::asio::async_read(s_, b, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  base::Task<std::size_t> write_all(boost::asio::const_buffer b, boost::system::error_code& ec) override {
    co_return co_await boost::asio::async_write(s_, b, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  base::Task<void> shutdown_write(boost::system::error_code& ec) override {
    if constexpr (detail::IsSslStream<S>::value) {
      // Marking the peer's alert as seen makes the shutdown send ours and return at once; the
      // peer's remaining bytes are then read below TLS (drain_some).
      SSL_set_shutdown(s_.native_handle(), SSL_get_shutdown(s_.native_handle()) | SSL_RECEIVED_SHUTDOWN);
      co_await s_.async_shutdown(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
    }
    s_.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }
  base::Task<std::size_t> drain_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) override {
    if constexpr (detail::IsSslStream<S>::value) {
      co_return co_await s_.next_layer().async_read_some(b, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    } else {
      co_return co_await s_.async_read_some(b, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  S s_;
  std::shared_ptr<const void> keep_;
};

template <class S>
[[nodiscard]] std::unique_ptr<LinkStream> erase_stream(S s, std::shared_ptr<const void> keep = {}) {
  return std::make_unique<LinkStreamOf<S>>(std::move(s), std::move(keep));
}

}  // namespace zorvane::peer
