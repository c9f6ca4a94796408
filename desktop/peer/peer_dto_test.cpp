#include "desktop/peer/peer_dto.hpp"

#include <gtest/gtest.h>

namespace zd = zorvane::desktop;
namespace zp = zorvane::peer;
namespace zj = zorvane::json;

namespace {

TEST(PeerDto, DeviceRows) {
  struct Case {
    zp::GroupDevice device;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.last_seen = 5, .id = "a", .name = "Me", .platform = "linux", .is_self = true, .is_host = true},
       R"({"id":"a","name":"Me","platform":"linux","isSelf":true,"isHost":true,"link":"connected"})"},
      {{.last_seen = 7, .id = "b", .name = "B", .platform = "macos", .connected = true, .roster_mismatch = true},
       R"({"id":"b","name":"B","platform":"macos","isSelf":false,"isHost":false,"link":"roster_mismatch","lastSeenAt":7})"},
      {{.id = "c", .name = "C", .platform = "windows"},
       R"({"id":"c","name":"C","platform":"windows","isSelf":false,"isHost":false,"link":"offline"})"},
      {{.last_seen = 9, .id = "d", .name = "D", .platform = "linux", .connected = true},
       R"({"id":"d","name":"D","platform":"linux","isSelf":false,"isHost":false,"link":"connected","lastSeenAt":9})"},
  };
  for (const auto& c : cases) {
    const auto rows = zd::peer_devices_to_dto({c.device});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(zj::to_json(rows[0]).value(), c.want);
  }
}

TEST(PeerDto, StatesAndEmptyLists) {
  EXPECT_EQ(zj::to_json(zd::PeerState{}).value(), R"({"group":null,"problem":null})");
  const zd::PeerState in_group{zd::PeerGroupState{"host", "h", 1, 10, "none"}, "no_peers"};
  EXPECT_EQ(zj::to_json(in_group).value(),
            R"({"group":{"role":"host","hostDeviceId":"h","deviceCount":1,"localBytes":10,"handover":"none"},"problem":"no_peers"})");
  EXPECT_EQ(zj::to_json(zd::nearby_hosts_dto({}, 0)).value(), R"({"hosts":[],"otherDevices":0})");
  EXPECT_EQ(zj::to_json(zd::JoinRequestsChangedPayload{zd::join_requests_dto({})}).value(), R"({"requests":[]})");
}

}  // namespace
