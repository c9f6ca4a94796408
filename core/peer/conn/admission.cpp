/*
 * Gatekeeping for accepted sockets, cheapest checks first: the addresses of both ends, then a
 * pending slot, then the shutdown state. Each refusal closes the socket and returns without
 * calling the starter; otherwise everything taken so far moves into one AcceptedConnection.
 */
#include "core/peer/conn/admission.hpp"

#include "core/peer/conn/addresses.hpp"

namespace zorvane::peer {

namespace {

void close_quietly(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

void admit_accepted_connection(const std::shared_ptr<LinkHub>& hub, boost::asio::ip::tcp::socket socket,
                               const boost::asio::ip::tcp::endpoint& remote, const AcceptedTaskStarter& start) {
  boost::system::error_code ec;
  // A failure is not handled here: ec is passed on and refused together with the address checks.
  const auto local = socket.local_endpoint(ec);
  detail::admit_with_local(hub, std::move(socket), remote, local, ec, start);
}

namespace detail {

void admit_with_local(const std::shared_ptr<LinkHub>& hub, boost::asio::ip::tcp::socket socket,
                      const boost::asio::ip::tcp::endpoint& remote, const boost::asio::ip::tcp::endpoint& local,
                      const boost::system::error_code& local_error, const AcceptedTaskStarter& start) {
  if (!is_private_addr(remote.address()) || local_error || !is_private_addr(local.address())) {
    close_quietly(socket);
    return;
  }
  auto slot = hub->acquire_conn_slot(canonical_addr(remote.address()), SlotKind::Pending);
  if (!slot) {
    close_quietly(socket);
    return;
  }
  auto token = hub->shutdown_token();
  auto open_link = hub->open_link();
  // Checked after the open link is taken, so a shutdown that begins after this check finds the
  // link already counted.
  if (token.is_cancelled()) {
    close_quietly(socket);
    return;  // slot, token and handle are given back here
  }
  start(AcceptedConnection{std::move(socket), remote, std::move(*slot), hub, std::move(token), std::move(open_link)});
}

}  // namespace detail

}  // namespace zorvane::peer
