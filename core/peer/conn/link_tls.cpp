// The one place the TLS streams of LAN links are read, written, shut down and accepted (see
// dial.hpp).
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/peer/conn/dial.hpp"

namespace zorvane::peer {

template class LinkStreamOf<PeerTls>;
template class LinkStreamOf<TrackedPeerTls>;

base::Task<boost::system::error_code> accept_peer_tls(TrackedPeerTls& tls) {
  boost::system::error_code ec;
  co_await tls.async_handshake(boost::asio::ssl::stream_base::server,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace zorvane::peer
