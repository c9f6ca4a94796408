// Outgoing connections to peers: one TCP connect to one socket address (no name resolution, no
// retry, Nagle off), then a TLS client handshake with the server name "zorvane-peer" and the
// caller's configuration, which pins the device being dialled.
//
// Every dial runs inside dial_with_timeout, which gives up when the node shuts down or its
// connect time-out (grace_window) passes; dropping a dial at any point closes its socket. As for
// links (frame_link.hpp), callers run on a strand of a multi-threaded io_context.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/conn/link_hub.hpp"
#include "core/peer/conn/link_stream.hpp"
#include "core/peer/conn/tls_config.hpp"
#include "core/peer/conn/tracked_stream.hpp"
#include "base/async.hpp"

namespace zorvane::peer {

using PeerTls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using TrackedPeerTls = boost::asio::ssl::stream<TrackedStream<boost::asio::ip::tcp::socket>>;

// The erased forms of both TLS streams are compiled once, in link_tls.cpp: each instantiates the
// whole TLS machinery for its reads, writes and shutdown, which made every unit that erased a
// stream take gigabytes to compile.
extern template class LinkStreamOf<PeerTls>;
extern template class LinkStreamOf<TrackedPeerTls>;

// The server side's TLS handshake on an accepted connection (in link_tls.cpp, for the same reason).
[[nodiscard]] base::Task<boost::system::error_code> accept_peer_tls(TrackedPeerTls& tls);

// A TLS stream together with the configuration it was made with (kept alive as long as it).
template <class S>
struct DialedStream {
  std::unique_ptr<S> stream;
  std::shared_ptr<TlsConfig> config;
  std::shared_ptr<ActivityTracker> activity;  // session and blob dials
};

// One TCP connect; counts one connect attempt on the hub.
[[nodiscard]] base::Task<tl::expected<boost::asio::ip::tcp::socket, IoError>> connect_peer_tcp(
    LinkHub& hub, const boost::asio::ip::tcp::endpoint& addr);

// TLS over a tracked stream (its stamps include the handshake).
[[nodiscard]] base::Task<tl::expected<DialedStream<TrackedPeerTls>, IoError>> dial_peer_session(
    LinkHub& hub, boost::asio::ip::tcp::endpoint addr, std::shared_ptr<TlsConfig> config);
// As dial_peer_session, then blob_open is written and flushed before the stream is returned.
[[nodiscard]] base::Task<tl::expected<DialedStream<TrackedPeerTls>, IoError>> dial_blob_link(
    LinkHub& hub, boost::asio::ip::tcp::endpoint addr, std::shared_ptr<TlsConfig> config);
// TLS directly over the TCP stream; no activity record.
[[nodiscard]] base::Task<tl::expected<DialedStream<PeerTls>, IoError>> dial_pairing_link(
    LinkHub& hub, boost::asio::ip::tcp::endpoint addr, std::shared_ptr<TlsConfig> config);

// Races `dial` against the token and bounds it by `limit` from now: NotSyncing when the token
// fires first, TimedOut when the limit passes, Io with the dial's error, or the dial's value.
template <class T>
[[nodiscard]] base::Task<tl::expected<T, ConnError>> dial_with_timeout(base::CancelToken shutdown,
                                                                       Clock::duration limit,
                                                                       base::Task<tl::expected<T, IoError>> dial) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto stop = base::wait_cancelled(std::move(shutdown));
  auto r = co_await (std::move(dial) || std::move(stop) || std::move(expiry));
  switch (r.index()) {
    case 0: {
      auto& got = std::get<0>(r);
      if (!got) co_return tl::unexpected(ConnError::io(std::move(got.error().message)));
      co_return std::move(*got);
    }
    case 1: co_return tl::unexpected(ConnError::of(ConnError::Kind::NotSyncing));
    default: co_return tl::unexpected(ConnError::of(ConnError::Kind::TimedOut));
  }
}

// A framed link to a device for pairing and join exchanges: refused while sync is paused
// (NotSyncing) and for an address that is not private (NotPrivate) before anything is sent; the
// TLS configuration pins `expected`; the dial runs in dial_with_timeout with the hub's token and
// grace_window.
[[nodiscard]] base::Task<tl::expected<FrameLink, ConnError>> open_pairing_link(
    const std::shared_ptr<LinkHub>& hub, boost::asio::ip::tcp::endpoint addr, Digest expected);

// Withdraws this device's join request at the host: a pairing link, join_cancel{commit}, one
// receive by the same deadline, then the link is dropped without a close frame. Bounded by 5 s
// overall; reports nothing.
base::Task<void> send_join_cancel_notice(std::shared_ptr<LinkHub> hub, boost::asio::ip::tcp::endpoint host,
                                         Digest host_fingerprint, Digest commit);

}  // namespace zorvane::peer
