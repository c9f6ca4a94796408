/*
 * Tests of slot counting, the shutdown token and admission, against a hub whose limits are small
 * enough to reach in a few steps. The decisions are tested through admit_with_local with made-up
 * endpoints, and one test sends real loopback connections through admit_accepted_connection. A
 * kept AcceptedConnection plays the part of a running task: it holds its slot and open link until
 * it is destroyed.
 */
#include "core/peer/conn/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>

namespace zp = zorvane::peer;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One address can hold four of the six pending places, which leaves two for others, so the
// per-address and the total limit can be reached separately.
std::shared_ptr<zp::LinkHub> small_hub() {
  zp::LinkConfig cfg;
  cfg.pending_limit_total = 6;
  cfg.pending_limit_per_ip = 4;
  cfg.session_limit_total = 2;
  cfg.session_limit_per_ip = 1;
  return zp::LinkHub::make(cfg, {});
}

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

}  // namespace

TEST(ConnSlots, PerAddressAndTotalLimitsAndRelease) {
  auto hub = small_hub();
  std::vector<zp::ConnSlot> held;
  for (int i = 0; i < 4; ++i) {
    auto s = hub->acquire_conn_slot(ip("192.168.1.7"), zp::SlotKind::Pending);
    ASSERT_TRUE(s) << i;
    held.push_back(std::move(*s));
  }
  // The fifth from one address, also written as an IPv4-mapped address, is refused.
  EXPECT_FALSE(hub->acquire_conn_slot(ip("192.168.1.7"), zp::SlotKind::Pending));
  EXPECT_FALSE(hub->acquire_conn_slot(ip("::ffff:192.168.1.7"), zp::SlotKind::Pending));
  EXPECT_EQ(hub->conn_counts(zp::SlotKind::Pending, ip("::ffff:192.168.1.7")).at_addr, 4u);
  // The total limit holds across addresses.
  auto a = hub->acquire_conn_slot(ip("10.0.0.1"), zp::SlotKind::Pending);
  auto b = hub->acquire_conn_slot(ip("10.0.0.2"), zp::SlotKind::Pending);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(hub->acquire_conn_slot(ip("10.0.0.3"), zp::SlotKind::Pending));
  // Session slots count apart from pending ones.
  auto s1 = hub->acquire_conn_slot(ip("192.168.1.7"), zp::SlotKind::Session);
  ASSERT_TRUE(s1);
  // The per-address session limit of 1 refuses this one, although the session total of 2 still has
  // room.
  EXPECT_FALSE(hub->acquire_conn_slot(ip("192.168.1.7"), zp::SlotKind::Session));
  // Releasing one admits the next; a moved-from slot releases nothing.
  zp::ConnSlot moved = std::move(held.back());
  // Destroys the moved-from slot. If it still released its place, the count below would be 3.
  held.pop_back();
  EXPECT_EQ(hub->conn_counts(zp::SlotKind::Pending, ip("192.168.1.7")).at_addr, 4u);
  moved.release();
  // The second release must do nothing; otherwise the count would fall to 2.
  moved.release();
  EXPECT_EQ(hub->conn_counts(zp::SlotKind::Pending, ip("192.168.1.7")).at_addr, 3u);
  // The result is a temporary, so its place is free again after this statement and the final total
  // can reach 0.
  EXPECT_TRUE(hub->acquire_conn_slot(ip("192.168.1.7"), zp::SlotKind::Pending));
  held.clear();
  a.reset();
  b.reset();
  EXPECT_EQ(hub->conn_counts(zp::SlotKind::Pending, ip("192.168.1.7")).total, 0u);
}

TEST(LinkHubTokens, StopEndsTheShutdownToken) {
  auto hub = small_hub();
  const auto shutdown = hub->shutdown_token();
  EXPECT_FALSE(shutdown.is_cancelled());
  // The token taken before the stop and one taken after it must both report the cancellation.
  hub->stop_token().cancel();
  EXPECT_TRUE(shutdown.is_cancelled());
  EXPECT_TRUE(hub->shutdown_token().is_cancelled());
}

namespace {

struct AdmitCase {
  const char* name;
  const char* remote;
  const char* local;
  // The error comes with a private local address, so only the error can cause the refusal.
  bool local_fails;
  bool shut_down;
  bool admitted;
};

}  // namespace

TEST(Admission, ChecksBothEndsAndShutdown) {
  const AdmitCase cases[] = {
      {"private both", "192.168.1.7", "192.168.1.2", false, false, true},
      {"mapped remote", "::ffff:192.168.1.7", "::ffff:192.168.1.2", false, false, true},
      {"public remote", "8.8.8.8", "192.168.1.2", false, false, false},
      {"public local", "192.168.1.7", "203.0.113.5", false, false, false},
      {"local unreadable", "192.168.1.7", "192.168.1.2", true, false, false},
      {"after shutdown", "192.168.1.7", "192.168.1.2", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto hub = small_hub();
    // This case passes the address checks and gets a slot and an open link before the token is
    // looked at, so the zero counts below show that both were given back.
    if (c.shut_down) hub->stop_token().cancel();
    tcp::socket socket(io);
    // Opened but never connected: the addresses come from the arguments, and the open state is
    // enough for the is_open() check below.
    socket.open(tcp::v4());
    std::optional<zp::AcceptedConnection> got;
    zp::detail::admit_with_local(hub, std::move(socket), tcp::endpoint(ip(c.remote), 40000),
                                 tcp::endpoint(ip(c.local), 7000),
                                 c.local_fails ? make_error_code(asio::error::not_connected) : boost::system::error_code{},
                                 [&](zp::AcceptedConnection a) { got.emplace(std::move(a)); });
    EXPECT_EQ(got.has_value(), c.admitted);
    const auto counts = hub->conn_counts(zp::SlotKind::Pending, ip(c.remote));
    EXPECT_EQ(counts.at_addr, c.admitted ? 1u : 0u);
    EXPECT_EQ(hub->open_links(), c.admitted ? 1u : 0u);
    if (got) {
      // Both admitted cases expect the plain IPv4 address, so the mapped one shows that the slot
      // stores the canonical form.
      EXPECT_EQ(got->slot.addr(), ip("192.168.1.7"));
      EXPECT_TRUE(got->socket.is_open());
      // Dropping the connection must return the slot and the open link, with no other call.
      got.reset();
      EXPECT_EQ(hub->conn_counts(zp::SlotKind::Pending, ip(c.remote)).total, 0u);
      EXPECT_EQ(hub->open_links(), 0u);
    }
  }
}

TEST(Admission, ExcessPendingConnectionIsClosedBeforeAnyByte) {
  asio::io_context io;
  auto hub = small_hub();
  tcp::acceptor acceptor(io, tcp::endpoint(ip("127.0.0.1"), 0));
  std::vector<zp::AcceptedConnection> tasks;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(io).connect(acceptor.local_endpoint());
    tcp::endpoint remote;
    auto s = acceptor.accept(remote);
    zp::admit_accepted_connection(hub, std::move(s), remote, [&](zp::AcceptedConnection a) { tasks.push_back(std::move(a)); });
  }
  ASSERT_EQ(tasks.size(), 4u);
  // The fifth client sees its connection end without a byte.
  char b;
  boost::system::error_code ec;
  EXPECT_EQ(clients[4].read_some(asio::buffer(&b, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  // Ending one task admits the next connection.
  tasks.erase(tasks.begin());
  clients.emplace_back(io).connect(acceptor.local_endpoint());
  tcp::endpoint remote;
  auto s = acceptor.accept(remote);
  zp::admit_accepted_connection(hub, std::move(s), remote, [&](zp::AcceptedConnection a) { tasks.push_back(std::move(a)); });
  EXPECT_EQ(tasks.size(), 4u);
}
