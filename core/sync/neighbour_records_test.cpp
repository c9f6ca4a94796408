/*
 * Checks small sync records: state files and requests read from or written as JSON, the rule that
 * picks network interfaces for mDNS, and the listing of paused devices. The tests share no state
 * and pass their JSON in as literal text. Error messages are compared word for word, position
 * included, so a change in the JSON reader's wording or column counting fails here too.
 */
#include "core/sync/neighbour_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zorvane::sync {
namespace {

TEST(NeighbourRecords, StateFilesReadAndRefuse) {
  EXPECT_TRUE(read_device_sources("{}")->empty());
  auto two = read_device_sources(R"({"a":{"name":"A","platform":"p"},"a":{"name":"B","platform":"q"}})");
  ASSERT_TRUE(two) << two.error().message;
  // A repeated key in a map is no error: the later entry replaces the earlier one whole.
  EXPECT_EQ(two->at("a"), (Known{"B", "q"}));
  // Column 17 is the inner object's closing brace, the first point at which the key is known to be
  // missing.
  EXPECT_EQ(read_device_sources(R"({"a":{"name":"A"}})").error().message, "missing field `platform` at line 1 column 17");
  EXPECT_FALSE(read_device_sources("[]"));

  auto addrs = read_member_addresses(R"({"b":"10.0.0.2:9","a":"x","b":"10.0.0.3:9"})");
  ASSERT_TRUE(addrs);
  EXPECT_EQ(addrs->at("b"), "10.0.0.3:9");
  EXPECT_EQ(*json::to_json(*addrs), R"({"a":"x","b":"10.0.0.3:9"})");
  EXPECT_FALSE(read_member_addresses(R"({"a":1})"));

  EXPECT_EQ(*Joined::from_json(R"({"key":"g","at":-5})"), (Joined{"g", -5}));
  // The value is a whole number, but its exponent form makes it floating point. The message prints
  // the parsed number, so 1.5e12 comes back as 1.5e+12.
  EXPECT_EQ(Joined::from_json(R"({"key":"g","at":1.5e12})").error().message,
            "invalid type: floating point `1.5e+12`, expected i64 at line 1 column 17");

  EXPECT_TRUE(read_staging_list("[]")->empty());
  EXPECT_EQ(*read_staging_list(R"(["/tmp/a","b c"])"), (std::vector<std::string>{"/tmp/a", "b c"}));
  EXPECT_FALSE(read_staging_list(R"(["a",null])"));
}

TEST(NeighbourRecords, SettingsPageRequestAndScope) {
  EXPECT_EQ(*json::to_json(SettingsPageRequest{3, "sync"}), R"({"seq":3,"page":"sync"})");
  EXPECT_EQ(*json::from_json<DeleteScope>(R"("this_device")"), DeleteScope::ThisDevice);
  EXPECT_EQ(json::from_json<DeleteScope>(R"("Everywhere")").error().message,
            "unknown variant `Everywhere`, expected `everywhere` or `this_device` at line 1 column 1");
}

TEST(MdnsInterfaceRule, UsesOnlyPrivateAddressesOfUpPlainAdapters) {
  using V4 = std::array<std::uint8_t, 4>;
  struct Case {
    V4 addr;
    bool up, p2p, excluded;
  };
  const Case cases[] = {
      {{172, 16, 0, 1}, true, false, false},  {{172, 31, 255, 254}, true, false, false},
      {{10, 255, 0, 1}, true, false, false},  {{192, 168, 1, 5}, true, false, false},
      {{169, 254, 7, 7}, true, false, false}, {{172, 15, 255, 1}, true, false, true},
      {{172, 32, 0, 1}, true, false, true},   {{192, 169, 0, 1}, true, false, true},
      {{127, 0, 0, 1}, true, false, true},    {{8, 8, 8, 8}, true, false, true},
      {{10, 8, 0, 2}, true, true, true},      {{192, 168, 1, 5}, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mdns_interface_excluded({c.addr, c.up, c.p2p}), c.excluded)
        << int(c.addr[0]) << "." << int(c.addr[1]) << "." << int(c.addr[2]) << "." << int(c.addr[3]);
  }
  // The remaining 14 bytes are zero, which gives fe80::. IPv6 link-local is excluded although the
  // IPv4 link-local row above is accepted.
  std::array<std::uint8_t, 16> link_local{0xfe, 0x80};
  EXPECT_TRUE(mdns_interface_excluded({link_local, true, false}));
}

TEST(NeighbourRecords, PausedDeviceIdsKeepTheServerOrder) {
  AccountUsageResponse u;
  u.devices = {{"c", true}, {"a", false}, {"b", true}};
  // Sorting the ids would give b before c and fail here.
  EXPECT_EQ(paused_device_ids(u), (std::vector<std::string>{"c", "b"}));
}

}  // namespace
}  // namespace zorvane::sync
