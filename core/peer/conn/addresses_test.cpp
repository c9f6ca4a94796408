/*
 * Table tests of the address and id helpers, with cases on both sides of the range edges. They
 * need no network, since every address is built from text.
 */
#include "core/peer/conn/addresses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zp = zorvane::peer;

TEST(Addresses, IsPrivateAddr) {
  struct Case {
    const char* addr;
    bool is_private;
  } cases[] = {
      {"10.0.0.1", true},       {"127.0.0.1", true},     {"169.254.1.1", true},   {"172.16.0.1", true},
      {"172.31.255.255", true}, {"192.168.0.1", true},   {"::1", true},           {"fd12::1", true},
      {"fc00::1", true},        {"fe80::1", true},       {"febf::1", true},       {"::ffff:192.168.1.5", true},
      {"172.15.0.1", false},    {"172.32.0.1", false},   {"169.253.1.1", false},  {"192.169.0.1", false},
      {"8.8.8.8", false},       {"100.64.0.1", false},   {"0.0.0.0", false},      {"::", false},
      {"::ffff:8.8.8.8", false}, {"fec0::1", false},     {"2001:db8::1", false},  {"255.255.255.255", false},
      {"::192.168.1.5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zp::is_private_addr(boost::asio::ip::make_address(c.addr)), c.is_private) << c.addr;
  }
  EXPECT_EQ(zp::canonical_addr(boost::asio::ip::make_address("::ffff:10.1.2.3")).to_string(), "10.1.2.3");
  // The scope is a number, so no interface of a certain name has to exist.
  const auto scoped = boost::asio::ip::make_address("fe80::1%1");
  EXPECT_EQ(zp::canonical_addr(scoped), scoped);  // the scope id is kept
}

TEST(Addresses, ParseHex32AndDesktopPlatforms) {
  // Two different digits at the end check the nibble order: (10 << 4) | 15 is 0xaf, while swapped
  // nibbles would give 0xfa.
  const std::string ok = std::string(62, '0') + "af";
  auto v = zp::parse_hex32(ok);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[31], 0xaf);
  EXPECT_EQ((*v)[0], 0);
  for (const std::string& bad : {std::string(62, '0') + "AF", std::string(63, '0'), std::string(65, '0'),
                                 std::string(62, '0') + "0g", std::string()}) {
    EXPECT_FALSE(zp::parse_hex32(bad).has_value()) << bad;
  }
  for (const char* yes : {"windows", "Windows", "MACOS", "linux"}) EXPECT_TRUE(zp::is_desktop_platform(yes)) << yes;
  for (const char* no : {"android", "ios", "linux ", "", "windowsx", "unknown"}) {
    EXPECT_FALSE(zp::is_desktop_platform(no)) << no;
  }
}
