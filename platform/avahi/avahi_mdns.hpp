// The mDNS responder on this machine: the system's avahi daemon, reached through avahi-client over
// the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Each responder is one avahi client with its
// own event thread; a registration is one entry group holding the service and its host name's
// address records on every enabled interface; browsing resolves services over IPv4; a netlink
// socket reports interface addresses coming and going.
//
// Making a responder and most of its calls are blocking D-Bus round trips to the daemon, made
// under the responder's event-loop lock: each waits until the daemon answers or libdbus's default
// reply time-out (25 s) passes, so a hung daemon holds the calling thread that long per round trip.
// Call them only from a thread that may wait (MdnsService's worker).
#pragma once

#include "platform/mdns.hpp"

namespace zorvane::platform {

class AvahiMdns final : public Mdns {
 public:
  // The daemon owns the mDNS port, so `port` only documents what the caller expects; creating a
  // responder fails with avahi's text when no daemon answers.
  tl::expected<std::unique_ptr<MdnsResponder>, std::string> create_responder(std::uint16_t port) override;
  tl::expected<std::vector<InterfaceAddress>, std::string> list_interfaces() override;
};

}  // namespace zorvane::platform
