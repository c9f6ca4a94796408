/*
 * Pins what goes into an advertisement and what is accepted back from one, using in-memory data
 * instead of a network. The helpers build a device id from a seed, its fp text, and a resolved
 * browse event whose default address and port are valid, so a table row changes one ingredient and
 * the verdict comes from that. Rows carry a `what` text printed on failure, since the line in the
 * loop would not tell them apart. The interface test feeds one listing first to the filter and
 * then, through the in-memory mDNS, to the address listing, so the two must agree.
 */
#include "core/peer/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "platform/mdns_memory.hpp"

namespace zp = zorvane::peer;
namespace zpl = zorvane::platform;

namespace {

// Steps of 7 make all 32 bytes differ, so a shifted or reordered copy would not compare equal.
// Seed 1 gives 1, 8, 15 and so on up to 218.
zp::MdnsDeviceId id_of(std::uint8_t seed) {
  zp::MdnsDeviceId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i * 7);
  return id;
}

std::string fp_of(std::uint8_t seed) { return zorvane::base::base64url_encode(id_of(seed)); }

// The last character of a 32-byte text carries 2 bits and 4 unused ones: c with only those changed.
std::string next_char(char c) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t i = alphabet.find(c);
  // c must be in the alphabet, or find gives no usable index. For seed 3 the last byte is 220, so
  // the text ends in index 48, 'w'; the result is index 49, 'x', which differs only in the lowest
  // bit, one that 32 bytes leave unused.
  return std::string(1, alphabet[(i & ~std::size_t{15}) | ((i + 1) & 15)]);
}

zpl::Ipv4Address ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

// The parser reads only txt, addresses and port; the kind and the fixed full name merely make the
// event look like a browse result.
zpl::BrowseEvent service(std::vector<zpl::TxtProperty> txt, std::vector<zpl::Ipv4Address> addresses = {ip("192.168.1.20")},
                         std::uint16_t port = 47321) {
  zpl::BrowseEvent e;
  e.kind = zpl::BrowseEvent::Kind::Resolved;
  e.full_name = "0011223344556677._zorvane._tcp.local.";
  e.port = port;
  e.addresses = std::move(addresses);
  e.txt = zpl::TxtProperties(std::move(txt));
  return e;
}

}  // namespace

TEST(PeerTxt, AdvertisedRecordInOrder) {
  zp::AdvertSpec advert{"00112233aabbccdd", "0a1b", zp::MdnsHostPart{"Desk", "linux"}, id_of(1), 47321};
  const std::vector<zpl::TxtProperty> want{
      {"v", "2"}, {"fp", fp_of(1)}, {"s", "0a1b"}, {"h", "1"}, {"n", "Desk"}, {"p", "linux"}};
  // Compares entries as a sequence, so a changed order fails as well as a changed value.
  EXPECT_EQ(zp::peer_txt_properties(advert).entries(), want);
  EXPECT_EQ(fp_of(1).size(), 43u);

  advert.session.reset();
  advert.host.reset();
  const std::vector<zpl::TxtProperty> bare{{"v", "2"}, {"fp", fp_of(1)}};
  EXPECT_EQ(zp::peer_txt_properties(advert).entries(), bare);
  EXPECT_EQ(zp::mdns_host_name("00112233aabbccdd"), "zorvane-00112233aabbccdd.local.");

  // What is advertised reads back as what was meant.
  advert.session = "";
  advert.host = zp::MdnsHostPart{"Desk", "linux"};
  // Only the TXT entries make the round trip here; the address and port are the helper's defaults.
  // The empty session must come back as present but empty, not as absent.
  auto back = zp::parse_peer_txt(service(zp::peer_txt_properties(advert).entries()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_id, id_of(1));
  EXPECT_EQ(back->session, std::optional<std::string>(""));
  EXPECT_EQ(back->host, advert.host);
}

TEST(PeerTxt, StrictReading) {
  using P = zpl::TxtProperty;
  const auto fp = fp_of(3);
  // 31 bytes encode to 42 characters and 33 bytes to 44, on either side of the 43 that 32 bytes
  // need.
  const std::string fp31 = zorvane::base::base64url_encode(std::vector<std::uint8_t>(31, 0xFB));
  const std::string fp33 = zorvane::base::base64url_encode(std::vector<std::uint8_t>(33, 0xFB));
  // 32 bytes of 0xFB: base64url gives "-" and "_" where the standard alphabet has "+" and "/".
  std::string fp_std = zorvane::base::base64url_encode(std::vector<std::uint8_t>(32, 0xFB));
  // Without one of these characters the replacement below would change nothing, and the row would
  // test a valid fp.
  ASSERT_NE(fp_std.find_first_of("-_"), std::string::npos);
  for (char& c : fp_std) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    const char* what;
    std::vector<P> txt;
    bool accepted;
  };
  // Padding and hex fail on length (44 and 64 characters). The standard alphabet, the non-ASCII
  // letter and the unused bits keep 43 characters, so they get past the length check and must fail
  // on decoding or on encoding the bytes again. The non-ASCII row also leaves out the last
  // character: 18 + 2 + 23 = 43.
  const std::vector<Case> cases{
      {"plain record", {{"v", "2"}, {"fp", fp}}, true},
      {"v 02", {{"v", "02"}, {"fp", fp}}, false},
      {"v with a blank", {{"v", "2 "}, {"fp", fp}}, false},
      {"v without value", {{"v", std::nullopt}, {"fp", fp}}, false},
      {"no v", {{"fp", fp}}, false},
      {"no fp", {{"v", "2"}}, false},
      {"fp padded", {{"v", "2"}, {"fp", fp + "="}}, false},
      {"fp standard alphabet", {{"v", "2"}, {"fp", fp_std}}, false},
      {"fp of 31 bytes", {{"v", "2"}, {"fp", fp31}}, false},
      {"fp of 33 bytes", {{"v", "2"}, {"fp", fp33}}, false},
      {"fp as hex", {{"v", "2"}, {"fp", zorvane::base::hex_encode(id_of(3))}}, false},
      {"fp not UTF-8", {{"v", "2"}, {"fp", "\xff" + fp.substr(1)}}, false},
      // Two bytes outside the alphabet in place of one character, so the length still fits.
      {"fp with a non-ASCII letter", {{"v", "2"}, {"fp", fp.substr(0, 18) + "\xd0\xa8" + fp.substr(19, 23)}}, false},
      {"fp with unused bits set", {{"v", "2"}, {"fp", fp.substr(0, 42) + next_char(fp[42])}}, false},
      {"key case ignored", {{"V", "2"}, {"FP", fp}}, true},
  };
  for (const auto& c : cases) {
    auto got = zp::parse_peer_txt(service(c.txt));
    EXPECT_EQ(got.has_value(), c.accepted) << c.what;
    if (got) {
      EXPECT_EQ(got->device_id, id_of(3)) << c.what;
    }
  }
}

TEST(PeerTxt, SessionAndHostParts) {
  using P = zpl::TxtProperty;
  const auto fp = fp_of(4);
  const std::string hex64(64, 'a');
  struct Case {
    const char* what;
    // Appended to a valid v and fp, so every row must be accepted; only the optional parts differ.
    std::vector<P> extra;
    std::optional<std::string> session;
    std::optional<zp::MdnsHostPart> host;
  };
  // 64 digits is the last length accepted. A key without a value reads as the empty text, and that
  // counts as hex, so the session is present but empty. For h only the exact text "1" makes a
  // host; n and p may then be missing and read as empty.
  const std::vector<Case> cases{
      {"64 hex digits", {{"s", hex64}}, hex64, std::nullopt},
      {"mixed case hex", {{"s", "0aF9"}}, "0aF9", std::nullopt},
      {"65 hex digits", {{"s", hex64 + "b"}}, std::nullopt, std::nullopt},
      {"letter beyond f", {{"s", "0ag9"}}, std::nullopt, std::nullopt},
      {"s without value", {{"s", std::nullopt}}, "", std::nullopt},
      {"host", {{"h", "1"}, {"n", "Desk"}, {"p", "linux"}}, std::nullopt, zp::MdnsHostPart{"Desk", "linux"}},
      {"h true", {{"h", "true"}, {"n", "Desk"}, {"p", "linux"}}, std::nullopt, std::nullopt},
      {"h 1 alone", {{"h", "1"}}, std::nullopt, zp::MdnsHostPart{"", ""}},
      {"h 1 without p", {{"h", "1"}, {"n", "Desk"}}, std::nullopt, zp::MdnsHostPart{"Desk", ""}},
  };
  for (const auto& c : cases) {
    std::vector<P> txt{{"v", "2"}, {"fp", fp}};
    txt.insert(txt.end(), c.extra.begin(), c.extra.end());
    auto got = zp::parse_peer_txt(service(txt));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->session, c.session) << c.what;
    EXPECT_EQ(got->host, c.host) << c.what;
  }
}

TEST(PeerTxt, AddressesAndPort) {
  const std::vector<zpl::TxtProperty> txt{{"v", "2"}, {"fp", fp_of(5)}};
  struct Case {
    const char* what;
    std::vector<zpl::Ipv4Address> in;
    std::uint16_t port;
    std::vector<const char*> kept;  // empty: dropped
  };
  const std::vector<Case> cases{
      {"only public", {ip("8.8.8.8"), ip("172.32.0.1")}, 9, {}},
      {"port 0", {ip("10.0.0.1")}, 0, {}},
      {"no address", {}, 9, {}},
      {"loopback is not advertised", {ip("127.0.0.1")}, 9, {}},
      {"private ranges kept, sorted", {ip("192.168.0.9"), ip("8.8.8.8"), ip("172.31.255.1"), ip("10.1.2.3"),
                                        ip("169.254.3.4"), ip("172.16.0.1"), ip("10.1.2.3")},
       9, {"10.1.2.3", "169.254.3.4", "172.16.0.1", "172.31.255.1", "192.168.0.9"}},
  };
  for (const auto& c : cases) {
    auto got = zp::parse_peer_txt(service(txt, c.in, c.port));
    if (c.kept.empty()) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    std::vector<boost::asio::ip::tcp::endpoint> want;
    // The comparison is by position, so `kept` must be written in ascending order; every endpoint
    // takes the port of the service.
    for (const char* a : c.kept) want.emplace_back(ip(a), c.port);
    EXPECT_EQ(got->addresses, want) << c.what;
  }
}

TEST(MdnsInterfaces, FilterAndAdvertisedAddresses) {
  auto entry = [](const char* name, std::optional<const char*> a, bool up, bool p2p) {
    zpl::InterfaceAddress i;
    i.name = name;
    if (a) i.ipv4 = ip(*a);
    i.up = up;
    i.point_to_point = p2p;
    return i;
  };
  const std::vector<zpl::InterfaceAddress> listing{
      entry("eth0", "192.168.1.5", true, false), entry("eth0", "10.0.0.5", true, false),
      entry("wlan0", "192.168.1.5", true, false),  // the same address twice counts once
      entry("lo", "127.0.0.1", true, false),        entry("tun0", "10.8.0.2", true, true),
      entry("eth1", "172.20.0.2", false, false),    entry("eth2", "81.2.3.4", true, false),
      entry("eth0", std::nullopt, true, false),     entry("eth3", "169.254.9.9", true, false),
  };
  // True means switched off. The verdict belongs to an entry, not to an interface name: eth0 stays
  // on for its two private addresses and is off for the entry without IPv4. The tunnel and eth1
  // have private addresses but fail on point-to-point and on being down.
  const std::vector<bool> off{false, false, false, true, true, true, true, true, false};
  for (std::size_t i = 0; i < listing.size(); ++i) {
    EXPECT_EQ(zp::mdns_interface_filter(listing[i]), off[i]) << listing[i].name << " " << i;
  }
  zpl::MemoryMdns mdns;
  mdns.set_interfaces(listing);
  EXPECT_EQ(zp::local_ipv4_addresses(mdns),
            (std::vector<zpl::Ipv4Address>{ip("10.0.0.5"), ip("169.254.9.9"), ip("192.168.1.5")}));
  // A failed listing looks the same to the caller as having no usable address; the mDNS worker
  // withdraws its advert in both cases.
  mdns.fail_next(zpl::MemoryMdnsOp::Listing, 1);
  EXPECT_TRUE(zp::local_ipv4_addresses(mdns).empty());
}

TEST(MdnsRecord, WhatARecordCanCarry) {
  using P = zpl::TxtProperty;
  struct Case {
    const char* what;
    std::string type, instance, host;
    std::vector<zpl::Ipv4Address> addresses;
    std::vector<P> txt;
    // Compared word for word: the worker passes this text on unchanged in AdvertiseFailed.
    std::string error;  // empty: made
  };
  const std::vector<zpl::Ipv4Address> one{ip("10.0.0.1")};
  const std::string type(zp::kMdnsServiceType);
  // Each failing row breaks one rule and keeps the other arguments valid, so the expected error
  // does not depend on the order of the checks. A DNS label holds at most 63 bytes, hence the
  // instance of 64.
  const std::vector<Case> cases{
      {"the advertisement", type, "00112233aabbccdd", "zorvane-00112233aabbccdd.local.", one, {{"v", "2"}}, ""},
      {"type without domain", "_zorvane._tcp", "a", "h.local.", one, {}, "bad mDNS service type '_zorvane._tcp'"},
      {"empty instance", type, "", "h.local.", one, {}, "bad mDNS instance name length"},
      {"instance of 64 bytes", type, std::string(64, 'a'), "h.local.", one, {}, "bad mDNS instance name length"},
      {"control character", type, "a\nb", "h.local.", one, {}, "control character in mDNS instance name"},
      {"host outside .local", type, "a", "h.example.", one, {}, "bad mDNS host name 'h.example.'"},
      {"host label with a blank", type, "a", "my host.local.", one, {}, "bad mDNS host name 'my host.local.'"},
      {"no address", type, "a", "h.local.", {}, {}, "no address for the mDNS record"},
      {"empty TXT key", type, "a", "h.local.", one, {{"", "x"}}, "bad TXT key length ''"},
      {"TXT key with =", type, "a", "h.local.", one, {{"a=b", "x"}}, "bad character in TXT key"},
  };
  for (const auto& c : cases) {
    auto got = zpl::make_service_record(c.type, c.instance, c.host, c.addresses, 47321, zpl::TxtProperties(c.txt));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
      // Written out for the single row that succeeds; another accepted row with a different
      // instance name would need its own expected name.
      EXPECT_EQ(got->full_name(), "00112233aabbccdd._zorvane._tcp.local.");
    } else {
      // Must stop the test here, because reading error() from a result that holds a record is
      // undefined.
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
}
