/*
 * Pins the exact JSON text of the LAN records, key order included, so a renamed, reordered or
 * dropped key fails here. The records are first built by hand or from member flags, then from the
 * runtime's and node's own types through the converters, and both routes must give the same
 * written forms. Literal strings are compared whole, with no parsing, so number and null forms
 * count too.
 */
#include "desktop/bridge/peer_records.hpp"

#include <gtest/gtest.h>

#include "core/peer/node.hpp"

namespace zorvane::desktop::ipc {
namespace {

// Writes any record or list of records with the real JSON writer and unwraps the result, so the
// tests read the text a page would get.
template <class T>
std::string js(const T& v) {
  return json::to_json(v).value();
}

// A member as the node lists it: last seen, id, name, platform, this device, host, connected,
// roster mismatch.
using Member = peer::GroupDevice;

// Covers the two-argument builder: a default record, a problem passed without a group, and a group
// without a problem, where "problem" must still be written as null.
TEST(PeerStateDto, NoGroupIsAllNullAndAProblemNeedsAGroup) {
  EXPECT_EQ(js(PeerStateDto{}), R"({"group":null,"problem":null})");
  // Out of a group a problem is never written.
  EXPECT_EQ(js(peer_state_dto(std::nullopt, PeerProblem::NoPeers)), R"({"group":null,"problem":null})");
  const PeerGroupDto group{PeerGroupRole::Host, "ab12", 1, 4096, PeerHandover::None};
  EXPECT_EQ(js(peer_state_dto(group, std::nullopt)),
            R"({"group":{"role":"host","hostDeviceId":"ab12","deviceCount":1,"localBytes":4096,"handover":"none"},)"
            R"("problem":null})");
}

// Goes through the role, handover and problem enums so that each value's written word is checked
// at least once. A new problem value needs a row here as well as in its word table.
TEST(PeerStateDto, EveryWord) {
  struct Case {
    PeerGroupRole role;
    PeerHandover handover;
    PeerProblem problem;
    const char* json;
  };
  // The problem differs in every row, while the first row alone carries "member" and "pending";
  // the others share "host" and "none". Device count 3 and zero bytes stay fixed, and the zero
  // shows that localBytes is written even when it is 0.
  const Case cases[] = {
      {PeerGroupRole::Member, PeerHandover::Pending, PeerProblem::Removed,
       R"({"group":{"role":"member","hostDeviceId":"h","deviceCount":3,"localBytes":0,"handover":"pending"},"problem":"removed"})"},
      {PeerGroupRole::Host, PeerHandover::None, PeerProblem::RosterConflict,
       R"({"group":{"role":"host","hostDeviceId":"h","deviceCount":3,"localBytes":0,"handover":"none"},"problem":"roster_conflict"})"},
      {PeerGroupRole::Host, PeerHandover::None, PeerProblem::GroupMoved,
       R"({"group":{"role":"host","hostDeviceId":"h","deviceCount":3,"localBytes":0,"handover":"none"},"problem":"group_moved"})"},
      {PeerGroupRole::Host, PeerHandover::None, PeerProblem::ListenFailed,
       R"({"group":{"role":"host","hostDeviceId":"h","deviceCount":3,"localBytes":0,"handover":"none"},"problem":"listen_failed"})"},
      {PeerGroupRole::Host, PeerHandover::None, PeerProblem::NoPeers,
       R"({"group":{"role":"host","hostDeviceId":"h","deviceCount":3,"localBytes":0,"handover":"none"},"problem":"no_peers"})"},
  };
  // The group is built in field order: role, host id, device count, local bytes, handover.
  for (const auto& c : cases)
    EXPECT_EQ(js(peer_state_dto(PeerGroupDto{c.role, "h", 3, 0, c.handover}, c.problem)), c.json);
}

// The initializers below follow the field order of the node's record, last seen first and the
// mismatch flag last, so swapping two booleans would compile and quietly test something else.
TEST(PeerDeviceDto, LinkAndLastSeenFromTheMemberFlags) {
  struct Case {
    Member m;
    const char* json;
  };
  // The first row sets the mismatch flag and clears the connected one, yet expects "connected",
  // because the row of this device is returned before either flag is read. In the second both
  // flags are set and the mismatch is tested first. The third shows a last-seen time written
  // beside a live session too.
  const Case cases[] = {
      // This device: connected, never a last-seen time even when the node has one.
      {{123, "s", "Me", "linux", true, true, false, true},
       R"({"id":"s","name":"Me","platform":"linux","isSelf":true,"isHost":true,"link":"connected"})"},
      // A mismatch wins over a live session.
      {{5, "a", "A", "android", false, false, true, true},
       R"({"id":"a","name":"A","platform":"android","isSelf":false,"isHost":false,"link":"roster_mismatch","lastSeenAt":5})"},
      {{7, "b", "B", "windows", false, true, true, false},
       R"({"id":"b","name":"B","platform":"windows","isSelf":false,"isHost":true,"link":"connected","lastSeenAt":7})"},
      // Never seen and not connected: offline, no lastSeenAt key.
      {{std::nullopt, "c", "", "macos", false, false, false, false},
       R"({"id":"c","name":"","platform":"macos","isSelf":false,"isHost":false,"link":"offline"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(peer_device_dto(c.m)), c.json);
}

// The ids s, b, a are deliberately not in alphabetical order, so rows sorted by id would fail the
// checks.
TEST(PeerDeviceDto, RowsKeepTheMembersOrderAndTheEventWrapsThem) {
  const std::vector<Member> members{{std::nullopt, "s", "Me", "linux", true, true, false, false},
                                    {std::nullopt, "b", "B", "linux", false, false, false, false},
                                    {std::nullopt, "a", "A", "linux", false, false, false, false}};
  const auto rows = peer_device_dtos(members);
  // ASSERT stops the test on a wrong size, since the lines after it index the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "s");
  EXPECT_EQ(rows[1].id, "b");
  EXPECT_EQ(rows[2].id, "a");
  EXPECT_EQ(js(peer_device_dtos(std::vector<Member>{})), "[]");
  // The inner braces make a list of one row; the event is an object around the list, while the
  // bare list above is written as an array.
  EXPECT_EQ(js(DevicesChangedPayload{{rows[0]}}),
            R"({"devices":[{"id":"s","name":"Me","platform":"linux","isSelf":true,"isHost":true,"link":"connected"}]})");
  EXPECT_EQ(js(DevicesChangedPayload{}), R"({"devices":[]})");
}

// Empty lists must be written as [] and a zero count as 0, never left out.
TEST(NearbyAndJoinRecords, EmptyAndFilledForms) {
  EXPECT_EQ(js(NearbyHostsDto{}), R"({"hosts":[],"otherDevices":0})");
  EXPECT_EQ(js(NearbyHostsDto{{{"h1", "Desk", "linux"}}, 2}),
            R"({"hosts":[{"id":"h1","name":"Desk","platform":"linux"}],"otherDevices":2})");
  EXPECT_EQ(js(std::vector<JoinRequestDto>{}), "[]");
  EXPECT_EQ(js(JoinRequestsChangedPayload{}), R"({"requests":[]})");
  // The verify code is text, so the leading zero of "0427" survives, and the deadline is larger
  // than 32 bits can hold, so a narrowing of the field would show.
  const JoinRequestDto r{"r1", "d1", "Phone", "android", "0427", 1700000000000};
  EXPECT_EQ(js(JoinRequestsChangedPayload{{r}}),
            R"({"requests":[{"requestId":"r1","deviceId":"d1","deviceName":"Phone","platform":"android",)"
            R"("verifyCode":"0427","expiresAtMs":1700000000000}]})");
}

// The runtime's state, the node's lists and the pairing event, as the events and the commands
// write them.
TEST(PeerRuntimeRecords, TheRuntimesStateAndTheNodesListsInTheirJsonForms) {
  EXPECT_EQ(js(peer_state_dto(PeerState{})), R"({"group":null,"problem":null})");
  // A problem word that is known is still dropped here, because the converter returns the empty
  // record as soon as it sees no group.
  EXPECT_EQ(js(peer_state_dto(PeerState{std::nullopt, "no_peers"})), R"({"group":null,"problem":null})");
  struct Case {
    PeerState state;
    std::string json;
  };
  // Role, handover and problem come in as words and go out as the same words after passing through
  // the enums. The last case has no problem and must give null.
  const std::vector<Case> cases = {
      {{PeerGroupState{"host", "h", 1, 10, "none"}, "no_peers"},
       R"({"group":{"role":"host","hostDeviceId":"h","deviceCount":1,"localBytes":10,"handover":"none"},"problem":"no_peers"})"},
      {{PeerGroupState{"member", "h", 3, 0, "pending"}, "listen_failed"},
       R"({"group":{"role":"member","hostDeviceId":"h","deviceCount":3,"localBytes":0,"handover":"pending"},"problem":"listen_failed"})"},
      {{PeerGroupState{"member", "h", 2, 5, "none"}, std::nullopt},
       R"({"group":{"role":"member","hostDeviceId":"h","deviceCount":2,"localBytes":5,"handover":"none"},"problem":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(peer_state_dto(c.state)), c.json);

  // Flags not named keep their defaults. The first member is not marked connected and has a
  // last-seen time of 5, yet as this device it is written "connected" without lastSeenAt; the
  // second shows the mismatch winning.
  const std::vector<Member> members = {
      {.last_seen = 5, .id = "a", .name = "Me", .platform = "linux", .is_self = true, .is_host = true},
      {.last_seen = 7, .id = "b", .name = "B", .platform = "macos", .connected = true, .roster_mismatch = true}};
  EXPECT_EQ(js(DevicesChangedPayload{peer_devices_to_dto(members)}),
            R"({"devices":[{"id":"a","name":"Me","platform":"linux","isSelf":true,"isHost":true,"link":"connected"},)"
            R"({"id":"b","name":"B","platform":"macos","isSelf":false,"isHost":false,"link":"roster_mismatch","lastSeenAt":7}]})");
  EXPECT_EQ(js(nearby_hosts_dto({}, 0)), R"({"hosts":[],"otherDevices":0})");
  EXPECT_EQ(js(nearby_hosts_dto({{"h1", "Desk", "linux"}}, 2)),
            R"({"hosts":[{"id":"h1","name":"Desk","platform":"linux"}],"otherDevices":2})");
  EXPECT_EQ(js(JoinRequestsChangedPayload{join_requests_dto({})}), R"({"requests":[]})");
  // The fields are given in the order id, device id, name, platform, code, deadline. A deadline of
  // 99 is far below the signed limit, so the clamp leaves it unchanged.
  EXPECT_EQ(js(JoinRequestsChangedPayload{join_requests_dto({{"r", "d", "Pad", "ios", "1234", 99}})}),
            R"({"requests":[{"requestId":"r","deviceId":"d","deviceName":"Pad","platform":"ios","verifyCode":"1234","expiresAtMs":99}]})");
  EXPECT_EQ(js(PeerPairingChangedPayload{"01J"}), R"({"pairingId":"01J"})");
}

// The record declares its own constructors and deletes copying, so it can't be brace-filled like
// the others; the fields are set one by one and it is written through a const reference.
TEST(PeerPairingShowDto, KeysInOrder) {
  PeerPairingShowDto dto;
  dto.pairing_id = "01J0000000000000000000000P";
  dto.code = "ABCD-EFGH-JKLM";
  dto.link = "zorvane://pair?c=ABCDEFGHJKLM";
  dto.expires_at_ms = 300000;
  EXPECT_EQ(js(dto), R"({"pairingId":"01J0000000000000000000000P","code":"ABCD-EFGH-JKLM",)"
                     R"("link":"zorvane://pair?c=ABCDEFGHJKLM","expiresAtMs":300000})");
}

}  // namespace
}  // namespace zorvane::desktop::ipc
