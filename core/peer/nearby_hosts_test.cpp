/*
 * Checks the nearby table through its public calls: address filtering, when a change is announced,
 * the size limits, moves between hosts and others, and the names shown. Ids are one byte repeated
 * 32 times, which makes the expected hex easy to read off, and 0xEE stands for the node itself
 * throughout. The tests that expect a true answer switch join_scan on first, since the same calls
 * answer false without it.
 */
#include "core/peer/nearby_hosts.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace zorvane::peer {
namespace {

namespace ip = boost::asio::ip;
using Ep = ip::tcp::endpoint;

// Repeating the seed means id_of(0x12) ends in 1212 when written as hex.
NearbyId id_of(std::uint8_t seed) {
  NearbyId id{};
  id.fill(seed);
  return id;
}

Ep ep(const char* addr, std::uint16_t port) { return Ep(ip::make_address(addr), port); }

TEST(NearbyHosts, AddressesArePrivateSortedUniqueAndCapped) {
  struct Case {
    std::string name;
    std::vector<Ep> in;
    std::vector<Ep> out;
  };
  // The inputs are given out of order on purpose, so a case passes only if the function sorts as
  // well as filters.
  const Case cases[] = {
      {"public and port 0 dropped", {ep("8.8.8.8", 1), ep("10.0.0.1", 0), ep("10.0.0.2", 5)}, {ep("10.0.0.2", 5)}},
      {"v4 before v6, bytes then port",
       {ep("fd00::1", 1), ep("192.168.0.1", 2), ep("10.0.0.9", 9), ep("10.0.0.9", 3)},
       {ep("10.0.0.9", 3), ep("10.0.0.9", 9), ep("192.168.0.1", 2), ep("fd00::1", 1)}},
      {"repeats removed", {ep("10.0.0.1", 7), ep("10.0.0.1", 7), ep("10.0.0.1", 7)}, {ep("10.0.0.1", 7)}},
      {"scope id orders link-local", {ep("fe80::1%3", 7), ep("fe80::1%2", 7)}, {ep("fe80::1%2", 7), ep("fe80::1%3", 7)}},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_host_addresses(c.in), c.out) << c.name;

  // 20 addresses (given twice, in reverse): the 16 smallest stay, repeats removed before the cap.
  std::vector<Ep> many;
  for (int i = 20; i >= 1; --i) {
    many.push_back(ep(("10.0.0." + std::to_string(i)).c_str(), 1));
    many.push_back(many.back());
  }
  const auto kept = usable_host_addresses(many);
  ASSERT_EQ(kept.size(), kMaxHostAddresses);
  EXPECT_EQ(kept.front(), ep("10.0.0.1", 1));
  EXPECT_EQ(kept.back(), ep("10.0.0.16", 1));
}

TEST(NearbyHosts, UpsertAnnouncesOnlyRealChangesWhileScanning) {
  NearbyHosts hosts(id_of(0xEE));
  const std::vector<Ep> a = {ep("10.0.0.1", 4000)};
  const std::vector<Ep> b = {ep("10.0.0.2", 4000)};
  // With the scan off nothing is announced, but the list is kept.
  EXPECT_FALSE(hosts.upsert(id_of(1), "Desk", "linux", a));
  // A false answer alone could also mean the host was refused, so the list is checked too.
  ASSERT_EQ(hosts.views().size(), 1u);
  hosts.join_scan = true;
  EXPECT_FALSE(hosts.upsert(id_of(1), "Desk", "Linux", b));  // new addresses only, same cleaned platform
  // The stored addresses must be replaced even though the call above announced nothing.
  EXPECT_EQ(hosts.addresses_of(id_of(1)), b);
  EXPECT_TRUE(hosts.upsert(id_of(1), "Desk 2", "linux", b));
  // Public only: ignored, the old entry stays.
  EXPECT_FALSE(hosts.upsert(id_of(1), "Other", "linux", std::vector<Ep>{ep("1.1.1.1", 4000)}));
  EXPECT_EQ(hosts.views().front().name, "Desk 2");
  // Own id never listed.
  EXPECT_FALSE(hosts.upsert(id_of(0xEE), "Me", "linux", a));
  EXPECT_EQ(hosts.views().size(), 1u);
  EXPECT_FALSE(hosts.addresses_of(id_of(2)));
}

TEST(NearbyHosts, TheTableHoldsAtMost32Hosts) {
  NearbyHosts hosts(id_of(0xEE));
  hosts.join_scan = true;
  const std::vector<Ep> a = {ep("10.0.0.1", 4000)};
  // Ids 0 to 31 fill the table exactly, and each new host is announced.
  for (std::uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(hosts.upsert(id_of(i), "H" + std::to_string(i), "linux", a));
  EXPECT_FALSE(hosts.upsert(id_of(40), "New", "linux", a));
  EXPECT_EQ(hosts.views().size(), 32u);
  // Id 5 is already listed, so the full table does not stop its rename.
  EXPECT_TRUE(hosts.upsert(id_of(5), "Renamed", "linux", a));
}

TEST(NearbyHosts, DroppingTheHostMarkMovesTheDeviceToTheOthers) {
  NearbyHosts hosts(id_of(0xEE));
  hosts.join_scan = true;
  const std::vector<Ep> a = {ep("10.0.0.1", 4000)};
  ASSERT_TRUE(hosts.upsert(id_of(1), "Desk", "linux", a));
  // One call both drops the host and notes the device among the others, and it reports a single
  // change.
  EXPECT_TRUE(hosts.remove_not_self(id_of(1)));
  EXPECT_TRUE(hosts.views().empty());
  EXPECT_EQ(hosts.other_devices_seen(), 1u);
  EXPECT_FALSE(hosts.remove_not_self(id_of(1)));  // already there
  // The node's own id is refused before either table is touched, so the count below stays at 1.
  EXPECT_FALSE(hosts.remove_not_self(id_of(0xEE)));
  EXPECT_EQ(hosts.other_devices_seen(), 1u);
  // Back with the mark: out of the others, one change even with the same name.
  EXPECT_TRUE(hosts.upsert(id_of(1), "Desk", "linux", a));
  EXPECT_EQ(hosts.other_devices_seen(), 0u);
  EXPECT_TRUE(hosts.remove(id_of(1)));
  // Neither table holds the id any more, so there is nothing to announce.
  EXPECT_FALSE(hosts.remove(id_of(1)));
  // Both tables are empty here. Of the 40 ids, the first 32 fill others and the last 8 are turned
  // away.
  for (std::uint8_t i = 0; i < 40; ++i) (void)hosts.remove_not_self(id_of(i));
  EXPECT_EQ(hosts.other_devices_seen(), kMaxOtherDevices);
}

TEST(NearbyHosts, SameNamesGetTheLastFourHexDigits) {
  NearbyHosts hosts(id_of(0xEE));
  const std::vector<Ep> a = {ep("10.0.0.1", 4000)};
  (void)hosts.upsert(id_of(0xAB), "Desk", "linux", a);
  (void)hosts.upsert(id_of(0x12), "Desk", "windows", a);
  (void)hosts.upsert(id_of(0x30), "Desk Mini", "macos", a);
  (void)hosts.upsert(id_of(0x31), "  <i>\x07" "Bad\xE2\x80\x8E ", "Mac OS!", a);
  // The order is that of the shown names after the suffixes are added: the less-than sign sorts
  // before D, and the opening bracket of a suffix sorts before the M of Mini.
  const auto views = hosts.views();
  ASSERT_EQ(views.size(), 4u);
  // The tag stays as plain text, while the outer spaces and the control byte are gone.
  EXPECT_EQ(views[0].name, "<i>Bad");
  EXPECT_EQ(views[0].platform, "macos");
  EXPECT_EQ(views[1].name, "Desk (1212)");
  // Its platform differs from that of the other Desk, but only the name decides who gets a suffix.
  EXPECT_EQ(views[2].name, "Desk (abab)");
  EXPECT_EQ(views[3].name, "Desk Mini");
  EXPECT_EQ(views[1].id, base::hex_encode(id_of(0x12)));
}

}  // namespace
}  // namespace zorvane::peer
