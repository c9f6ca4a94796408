/*
 * Opens outgoing TLS connections to peers and turns a pairing dial into a FrameLink ready for
 * deadline-bound frames. Session and blob dials share one path over a stream that reports its
 * received bytes to the hub, while pairing dials wrap the bare socket; both begin with
 * connect_peer_tcp and then run the same client handshake. The hub supplies the identity, the
 * counters, the shutdown token and the time limit. The dial functions set no limit of their own,
 * so a caller has to race them, as open_pairing_link does through dial_with_timeout.
 */
#include "core/peer/conn/dial.hpp"

#include <chrono>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/expected_macros.hpp"
#include "core/peer/conn/addresses.hpp"
#include "core/peer/wire/frame_stream.hpp"

namespace zorvane::peer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

inline constexpr Clock::duration kJoinCancelLimit = std::chrono::seconds(5);

template <class S>
base::Task<tl::expected<void, IoError>> client_handshake(S& tls) {
  // The name is sent in the first handshake message, so it has to be set before the handshake
  // starts.
  if (SSL_set_tlsext_host_name(tls.native_handle(), kPeerServerName) != 1) {
    co_return tl::unexpected(IoError{IoError::Kind::Other, "cannot set the TLS server name"});
  }
  boost::system::error_code ec;
  // The error arrives in ec and leaves as a value. The || race in dial_with_timeout waits for a
  // branch that ends without throwing, so a thrown error would show up only as a time-out.
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(IoError{IoError::Kind::Other, ec.message()});
  co_return tl::expected<void, IoError>();
}

base::Task<tl::expected<DialedStream<TrackedPeerTls>, IoError>> dial_tracked(LinkHub& hub, tcp::endpoint addr,
                                                                             std::shared_ptr<TlsConfig> config,
                                                                             bool blob_open) {
  ZV_CO_ASSIGN_OR_RETURN(auto socket, co_await connect_peer_tcp(hub, addr));
  auto tracked = track_stream(std::move(socket), hub.received_bytes());
  // Taken before the stream moves into the TLS layer, so that the caller gets a handle on the
  // activity record.
  auto activity = tracked.tracker();
  auto tls = std::make_unique<TrackedPeerTls>(std::move(tracked), config->context());
  ZV_CO_TRY(co_await client_handshake(*tls));
  // Written as part of the dial, so the caller's time limit covers it and a failed write fails the
  // whole dial.
  if (blob_open) {
    const Frame open{Frame::BlobOpen{}};
    ZV_CO_TRY(co_await async_write_frame(*tls, open));
  }
  co_return DialedStream<TrackedPeerTls>{std::move(tls), std::move(config), std::move(activity)};
}

}  // namespace

base::Task<tl::expected<tcp::socket, IoError>> connect_peer_tcp(LinkHub& hub, const tcp::endpoint& addr) {
  // Counted before the attempt, so a refused connect counts too.
  hub.connect_attempts().fetch_add(1, std::memory_order_relaxed);
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(IoError{IoError::Kind::Other, ec.message()});
  co_return std::move(socket);
}

base::Task<tl::expected<DialedStream<TrackedPeerTls>, IoError>> dial_peer_session(LinkHub& hub, tcp::endpoint addr,
                                                                                  std::shared_ptr<TlsConfig> config) {
  return dial_tracked(hub, addr, std::move(config), false);
}

base::Task<tl::expected<DialedStream<TrackedPeerTls>, IoError>> dial_blob_link(LinkHub& hub, tcp::endpoint addr,
                                                                               std::shared_ptr<TlsConfig> config) {
  return dial_tracked(hub, addr, std::move(config), true);
}

base::Task<tl::expected<DialedStream<PeerTls>, IoError>> dial_pairing_link(LinkHub& hub, tcp::endpoint addr,
                                                                           std::shared_ptr<TlsConfig> config) {
  ZV_CO_ASSIGN_OR_RETURN(auto socket, co_await connect_peer_tcp(hub, addr));
  boost::system::error_code ignored;
  // A failure to set the option does not fail the dial.
  socket.set_option(tcp::no_delay(true), ignored);
  auto tls = std::make_unique<PeerTls>(std::move(socket), config->context());
  ZV_CO_TRY(co_await client_handshake(*tls));
  co_return DialedStream<PeerTls>{std::move(tls), std::move(config), nullptr};
}

base::Task<tl::expected<FrameLink, ConnError>> open_pairing_link(const std::shared_ptr<LinkHub>& hub, tcp::endpoint addr,
                                                                 Digest expected) {
  // Pause is tested first: a paused node dialling a public address gets NotSyncing, not
  // NotPrivate.
  if (hub->sync_paused()) co_return tl::unexpected(ConnError::of(ConnError::Kind::NotSyncing));
  if (!is_private_addr(addr.address())) co_return tl::unexpected(ConnError::of(ConnError::Kind::NotPrivate));
  ZV_CO_ASSIGN_OR_RETURN(auto config, peer_tls_config(hub->identity().cert, hub->identity().key, expected));
  auto token = hub->shutdown_token();
  // Held from before the dial; an early return below destroys it, so a failed dial leaves no open
  // link counted.
  auto open_link = hub->open_link();
  auto dial = dial_pairing_link(*hub, addr, std::move(config));
  ZV_CO_ASSIGN_OR_RETURN(auto dialed, co_await dial_with_timeout(token, hub->config().grace_window, std::move(dial)));
  std::shared_ptr<const void> keep = std::move(dialed.config);
  FrameLink link;
  link.peer = expected;
  link.addr = addr;
  link.stream = erase_stream(std::move(*dialed.stream), std::move(keep));
  link.max_frame = kMaxLinkFrameBody;
  link.cancel = std::move(token);
  link.open_links = std::move(open_link);
  link.step = hub->config().grace_window;
  // The clock restarts once the dial is done: with a window of 5 s and a dial of 4 s, the first
  // exchange still has its full 5 s.
  link.deadline = Clock::now() + link.step;
  co_return std::move(link);
}

namespace {

base::Task<void> join_cancel_steps(std::shared_ptr<LinkHub> hub, tcp::endpoint host, Digest host_fingerprint,
                                   Digest commit) {
  auto link = co_await open_pairing_link(hub, host, host_fingerprint);
  if (!link) co_return;
  const Frame cancel{Frame::JoinCancel{commit}};
  auto sent = co_await send_frame_by_deadline(*link, cancel);
  // The answer is discarded; waiting for it keeps the connection up until the host replies, ends
  // it, or the link's deadline passes.
  if (!sent) co_return;
  (void)co_await recv_frame_by_deadline(*link);
}

}  // namespace

base::Task<void> send_join_cancel_notice(std::shared_ptr<LinkHub> hub, tcp::endpoint host, Digest host_fingerprint,
                                         Digest commit) {
  (void)co_await run_within(kJoinCancelLimit, join_cancel_steps(std::move(hub), host, host_fingerprint, commit));
}

}  // namespace zorvane::peer
