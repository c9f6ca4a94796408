// The two processes of the LAN link test bed (lan-link.sh runs them in two network namespaces).
//
//   lan_link listen <ip> <port>
//     Makes a device identity, prints its device id (64 hex digits) on one line, then admits
//     connections as the node's listener does and answers every frame of a framed link with
//     pair_waiting, until it is killed.
//   lan_link dial <ip> <port> <device id> <connect time-out ms> [unchecked]
//     Opens a pairing link pinned to the device id, sends pair_hello and waits for the answer;
//     prints "linked" or the failure's text. "unchecked" dials without the private-address check
//     (to reach a listener on a public address of its own).
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/async.hpp"
#include "core/peer/conn/addresses.hpp"
#include "core/peer/conn/admission.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/wire/frame_stream.hpp"
#include "core/peer/identity.hpp"

namespace zp = zorvane::peer;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

zu::Task<void> serve_link(zp::AcceptedConnection conn, std::shared_ptr<zp::TlsConfig> cfg) {
  zp::PeerTls tls(std::move(conn.socket), cfg->context());
  boost::system::error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto link = zp::make_frame_link(*conn.hub, zp::Digest{}, conn.remote, zp::erase_stream(std::move(tls), cfg),
                                  std::move(conn.slot));
  const zp::Frame waiting{zp::Frame::PairWaiting{}};
  for (;;) {
    auto got = co_await zp::recv_frame_by_deadline(link);
    if (!got) co_return;
    auto sent = co_await zp::send_frame_by_deadline(link, waiting);
    if (!sent) co_return;
  }
}

zu::Task<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<zp::LinkHub> hub, std::shared_ptr<zp::TlsConfig> cfg) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    tcp::endpoint remote;
    auto socket = co_await acceptor.async_accept(remote, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    zp::admit_accepted_connection(hub, std::move(socket), remote, [&](zp::AcceptedConnection c) {
      zu::spawn(ex, serve_link(std::move(c), cfg), asio::detached);
    });
  }
}

int listen(const tcp::endpoint& at) {
  auto id = zp::generate_peer_identity();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().c_str());
    return 2;
  }
  auto cfg = zp::host_tls_config(id->cert, id->key);
  if (!cfg) return 2;
  asio::io_context io;
  tcp::acceptor acceptor(io, at);
  auto hub = zp::LinkHub::make(zp::LinkConfig{}, zp::LinkIdentity{id->cert, id->key});
  std::printf("%s\n", id->device_id().c_str());
  std::fflush(stdout);
  zu::spawn(io, accept_loop(acceptor, hub, *cfg), asio::detached);
  io.run();
  return 0;
}

zu::Task<std::string> dial(tcp::endpoint at, zp::Digest expected, std::chrono::milliseconds limit, bool unchecked) {
  auto id = zp::generate_peer_identity();
  if (!id) co_return id.error();
  zp::LinkConfig lc;
  lc.grace_window = limit;
  auto hub = zp::LinkHub::make(lc, zp::LinkIdentity{id->cert, id->key});
  if (unchecked) {
    auto cfg = zp::peer_tls_config(id->cert, id->key, expected);
    if (!cfg) co_return cfg.error().message();
    auto got = co_await zp::dial_with_timeout(hub->shutdown_token(), limit, zp::dial_pairing_link(*hub, at, *cfg));
    if (!got) co_return got.error().message();
    // The listener may close only after the handshake (TLS 1.3 sends the server's answer to the
    // client certificate later): a frame shows whether the link really carries.
    auto link = zp::make_frame_link(*hub, expected, at, zp::erase_stream(std::move(*got->stream), got->config), std::nullopt);
    const zp::Frame hello{zp::Frame::PairHello{}};
    auto sent = co_await zp::send_frame_by_deadline(link, hello);
    if (!sent) co_return sent.error().debug();
    auto answer = co_await zp::recv_frame_by_deadline(link);
    co_return answer ? std::string("linked") : answer.error().debug();
  }
  auto link = co_await zp::open_pairing_link(hub, at, expected);
  if (!link) co_return link.error().message();
  const zp::Frame hello{zp::Frame::PairHello{}};
  auto sent = co_await zp::send_frame_by_deadline(*link, hello);
  if (!sent) co_return sent.error().debug();
  auto answer = co_await zp::recv_frame_by_deadline(*link);
  if (!answer) co_return answer.error().debug();
  co_await zp::finish_peer_stream(std::move(*link), zp::CloseReason::PairCancelled);
  co_return std::holds_alternative<zp::Frame::PairWaiting>(answer->v) ? "linked" : "unexpected answer";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lan_link listen <ip> <port> | dial <ip> <port> <device id> <ms> [unchecked]\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(argv[2], ec);
  const int port = std::atoi(argv[3]);
  if (ec || port <= 0 || port > 65535) return 2;
  const tcp::endpoint at(ip, static_cast<unsigned short>(port));
  if (mode == "listen") return listen(at);
  if (mode != "dial" || argc < 6) return 2;
  const auto expected = zp::parse_hex32(argv[4]);
  const int ms = std::atoi(argv[5]);
  if (!expected || ms <= 0) return 2;
  const bool unchecked = argc > 6 && std::string_view(argv[6]) == "unchecked";
  asio::io_context io;
  std::string result;
  zu::spawn(io, dial(at, *expected, std::chrono::milliseconds(ms), unchecked), [&](std::exception_ptr e, std::string r) {
    result = e ? "exception" : std::move(r);
  });
  io.run();
  std::printf("%s\n", result.c_str());
  return result == "linked" ? 0 : 1;
}
