// Admission of connections the listener accepted: both ends must be private addresses, the remote
// address must get a pending place, and the node must not be shutting down. A refused connection
// is closed before any byte is read or written; nothing is logged.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/peer/conn/link_hub.hpp"

namespace zorvane::peer {

// Everything an admitted connection's task owns; all of it is released when the task drops it.
struct AcceptedConnection {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint remote;
  ConnSlot slot;  // Pending, held until the session hands it back
  std::shared_ptr<LinkHub> hub;
  base::CancelToken shutdown;
  OpenLinkHandle open_link;
};

// Starts the task of one admitted connection (detached, on a strand of its own; it must not block
// the caller).
using AcceptedTaskStarter = std::function<void(AcceptedConnection)>;

// Admits the connection and hands it to `start`, or closes it. Returns at once.
void admit_accepted_connection(const std::shared_ptr<LinkHub>& hub, boost::asio::ip::tcp::socket socket,
                               const boost::asio::ip::tcp::endpoint& remote, const AcceptedTaskStarter& start);

namespace detail {
// The same with the socket's local address already read (or the failure to read it).
void admit_with_local(const std::shared_ptr<LinkHub>& hub, boost::asio::ip::tcp::socket socket,
                      const boost::asio::ip::tcp::endpoint& remote, const boost::asio::ip::tcp::endpoint& local,
                      const boost::system::error_code& local_error, const AcceptedTaskStarter& start);
}  // namespace detail

}  // namespace zorvane::peer
