#include "platform/avahi/avahi_mdns.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zpl = zorvane::platform;

// Without a daemon on the bus, making a responder fails with avahi's own text rather than
// pretending to advertise. (The namespace test covers a running daemon.)
TEST(AvahiMdns, NoDaemonIsAClearFailure) {
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zorvane-test-bus", 1), 0);
  zpl::AvahiMdns mdns;
  auto responder = mdns.create_responder(5353);
  ASSERT_FALSE(responder.has_value());
  EXPECT_EQ(responder.error().rfind("avahi: ", 0), 0u) << responder.error();
}

TEST(AvahiMdns, ListsTheLoopbackInterface) {
  zpl::AvahiMdns mdns;
  auto listing = mdns.list_interfaces();
  ASSERT_TRUE(listing.has_value()) << listing.error();
  bool loopback = false;
  for (const auto& i : *listing) {
    if (i.ipv4 && i.ipv4->is_loopback()) {
      loopback = true;
      EXPECT_EQ(i.name, "lo");
      EXPECT_NE(i.index, 0u);
    }
  }
  EXPECT_TRUE(loopback);
}
