/*
 * Exercises the join-request functions on plain in-memory state, crossing lifetimes by moving a
 * time value instead of waiting. `Bed` holds the state, clock and predictable ids and nonces, and
 * its `join` chains admission and registration the way a link needs them. The figures expected for
 * limits and lifetimes, such as 8 devices, 16 nonces, 30 s and 120 s, rest on the defaults of
 * `PairingConfig`, so changing those breaks tests here.
 */
#include "core/peer/join_state.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace zorvane::peer {
namespace {

using namespace std::chrono_literals;

// One seed fills the whole id, so equal seeds mean equal ids and a failing case is easy to read.
DeviceId bytes(std::uint8_t seed) {
  DeviceId d{};
  d.fill(seed);
  return d;
}

// Treats every run as over. Requests that are pending or have no run id survive pruning
// regardless.
const auto kKeepNone = [](const std::string&) { return false; };

struct Bed {
  JoinState state{bytes(0xEE)};
  PairingConfig config;
  MonoTime now = MonoTime(1h);
  int ids = 0;
  // Starts above the device and commit seeds used with `Bed`, so a nonce cannot be mistaken for
  // either.
  std::uint8_t nonces = 100;

  JoinAdmission admit(std::uint8_t device, std::uint8_t commit) {
    return admit_join_request(state, bytes(device), bytes(commit), config, now, kKeepNone,
                              [this] { return bytes(nonces++); });
  }
  std::variant<JoinRegistration, CloseReason> reg(std::uint8_t device, std::uint8_t commit, const DeviceId& nonce,
                                                  JoinEffects& effects, std::string group = "g1") {
    // The control character and the capital in "Linux" are there to show that name and platform
    // are cleaned on registration.
    NewJoinRequest r{bytes(device), "Laptop\x07", "Linux", bytes(commit), nonce, "0042"};
    // An id is drawn on each call, even when the request is refused or re-attached and the id goes
    // unused.
    return register_join_request(state, r, group, config, now, 5000, "req" + std::to_string(++ids), kKeepNone,
                                 effects);
  }
  // Admitted and registered; the registration.
  JoinRegistration join(std::uint8_t device, std::uint8_t commit) {
    auto admitted = admit(device, commit);
    // EXPECT is used because ASSERT needs a function returning void; on a wrong alternative the
    // `std::get` that follows throws and ends the test.
    EXPECT_TRUE(std::holds_alternative<DeviceId>(admitted));
    JoinEffects effects;
    auto r = reg(device, commit, std::get<DeviceId>(admitted), effects);
    EXPECT_TRUE(std::holds_alternative<JoinRegistration>(r));
    return std::get<JoinRegistration>(r);
  }
};

TEST(JoinState, VerifyCodeIsFourDigitsWithLeadingZeros) {
  EXPECT_EQ(join_verify_digits(0x0000002A), "0042");
  EXPECT_EQ(join_verify_digits(10000), "0000");
  // 0xFFFFFFFF is 4294967295, whose last four decimal digits are 7295.
  EXPECT_EQ(join_verify_digits(0xFFFFFFFF), "7295");
  // Over the 150 bytes: label, host id, joiner id, host nonce, joiner nonce (in that order).
  EXPECT_EQ(join_verify_code(bytes(1), bytes(2), bytes(3), bytes(4)), "3859");
  // The same ids with host and joiner swapped, showing that the roles are part of the code.
  EXPECT_EQ(join_verify_code(bytes(2), bytes(1), bytes(3), bytes(4)), "6389");
}

TEST(JoinState, DeviceIdHexAndRandomNonces) {
  const std::string hex(64, 'A');
  EXPECT_EQ(parse_device_id_hex(hex), bytes(0xAA));
  EXPECT_FALSE(parse_device_id_hex(hex.substr(1)));
  // Still 64 characters long, so it passes the length check and is refused for its last digit.
  EXPECT_FALSE(parse_device_id_hex(hex.substr(1) + "g"));
  EXPECT_NE(random_bytes32(), random_bytes32());
}

TEST(JoinState, RegistrationReattachAndSupersede) {
  Bed bed;
  const auto first = bed.join(1, 10);
  EXPECT_EQ(first.generation, 1u);
  ASSERT_EQ(bed.state.requests.size(), 1u);
  EXPECT_EQ(bed.state.requests[0].name, "Laptop");
  EXPECT_EQ(bed.state.requests[0].platform, "linux");
  EXPECT_EQ(bed.state.requests[0].expires_at_ms, 5000u + 120000u);
  // The same commit on a new link gets the same nonce and re-attaches with generation 2.
  const auto again = bed.admit(1, 10);
  EXPECT_EQ(std::get<DeviceId>(again), bed.state.requests[0].nonce);
  JoinEffects effects;
  auto re = std::get<JoinRegistration>(bed.reg(1, 10, std::get<DeviceId>(again), effects));
  EXPECT_EQ(re.id, first.id);
  EXPECT_EQ(re.generation, 2u);
  EXPECT_FALSE(re.fresh);
  // Re-attaching leaves the pending list as it was, so there is nothing to announce.
  EXPECT_FALSE(effects.announce);
  // The first registration shares its watch with the second, so the old link sees generation 2 and
  // can tell it has been replaced.
  EXPECT_EQ(first.answer->get(), (JoinAnswer{2, JoinAnswer::State::Pending}));
  // A new commit replaces the request; the old link sees Superseded.
  const auto replaced = bed.join(1, 11);
  EXPECT_NE(replaced.id, first.id);
  EXPECT_EQ(first.answer->get().state, JoinAnswer::State::Superseded);
  EXPECT_EQ(bed.state.requests.size(), 1u);
  // Same request but the host is now in another group.
  JoinEffects e2;
  // Device, commit and nonce all match the held request, so it is the group comparison that
  // refuses.
  auto other = bed.reg(1, 11, bed.state.requests[0].nonce, e2, "g2");
  EXPECT_EQ(std::get<CloseReason>(other), CloseReason::JoinRejected);
  JoinEffects e3;
  NewJoinRequest r{bytes(2), "x", "y", bytes(20), bytes(1), "0000"};
  auto inactive = register_join_request(bed.state, r, std::nullopt, bed.config, bed.now, 0, "z", kKeepNone, e3);
  EXPECT_EQ(std::get<CloseReason>(inactive), CloseReason::Inactive);
}

TEST(JoinState, RejectionKeepsTheDeviceOutThenTheCommit) {
  Bed bed;
  const auto reg = bed.join(1, 10);
  auto rejected = respond_join(bed.state, reg.id, false, bed.now);
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(rejected->announce);
  EXPECT_EQ(reg.answer->get(), (JoinAnswer{1, JoinAnswer::State::Closed, CloseReason::JoinRejected}));
  EXPECT_TRUE(pending_join_views(bed.state).empty());
  struct Case {
    // Nanoseconds allow a case one tick short of each boundary.
    std::chrono::nanoseconds after;
    std::uint8_t commit;
    bool refused;
  };
  const Case cases[] = {
      {0s, 11, true},                 // the device, whatever the commit
      {30s - 1ns, 11, true},
      {30s, 11, false},               // exactly join_memory later: free again
      {30s, 10, true},                // the answered commit stays out
      {120s - 1ns, 10, true},
      {120s, 10, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own state because admission deletes expired entries and records its
    // nonce, which would leak into later cases. Only the two memories are copied over.
    Bed probe;
    probe.state.rejected_devices = bed.state.rejected_devices;
    probe.state.recent_answers = bed.state.recent_answers;
    probe.now = bed.now + c.after;
    const auto admitted = probe.admit(1, c.commit);
    EXPECT_EQ(std::holds_alternative<CloseReason>(admitted), c.refused)
        << c.after.count() << " " << int(c.commit);
  }
}

TEST(JoinState, LimitsOfNewRequests) {
  Bed bed;
  for (std::uint8_t d = 1; d <= 8; ++d) (void)bed.join(d, d);
  EXPECT_EQ(std::get<CloseReason>(bed.admit(9, 9)), CloseReason::JoinRejected);  // a ninth device
  // Device 1 has seven others beside it, one below the limit, while device 9 had eight.
  EXPECT_TRUE(std::holds_alternative<DeviceId>(bed.admit(1, 50)));             // not counted against itself
  // The window: 16 fresh nonces within join_lifetime, answered or not.
  Bed window;
  for (std::uint8_t i = 0; i < 16; ++i) {
    // Nothing is registered here, so the pending limit stays out of play and only the window can
    // refuse.
    ASSERT_TRUE(std::holds_alternative<DeviceId>(window.admit(i, i)));
  }
  EXPECT_EQ(std::get<CloseReason>(window.admit(40, 40)), CloseReason::JoinRejected);
  // Exactly one lifetime later all 16 entries have left the window.
  window.now += 120s;
  EXPECT_TRUE(std::holds_alternative<DeviceId>(window.admit(40, 40)));
}

TEST(JoinState, AnswersAndTheirMemory) {
  Bed bed;
  const auto reg = bed.join(1, 10);
  // Twice allowed: the second finds no pending request.
  ASSERT_TRUE(respond_join(bed.state, reg.id, true, bed.now));
  EXPECT_EQ(reg.answer->get().state, JoinAnswer::State::Approved);
  EXPECT_TRUE(pending_join_views(bed.state).empty());
  EXPECT_EQ(respond_join(bed.state, reg.id, true, bed.now).error(), PairingFailureKind::Expired);
  EXPECT_EQ(bed.state.requests.size(), 1u);  // still held for its pairing
  // After the deadline a pending request can no longer be answered.
  const auto late = bed.join(2, 20);
  // The deadline is `now` plus 120 s, so this is the first instant at which an answer comes too
  // late.
  EXPECT_EQ(respond_join(bed.state, late.id, true, bed.now + 120s).error(), PairingFailureKind::Expired);
  const auto expired = expire_join_request(bed.state, late.id);
  EXPECT_TRUE(expired.announce);
  EXPECT_EQ(late.answer->get(), (JoinAnswer{1, JoinAnswer::State::Closed, CloseReason::JoinExpired}));
  // 65 answers keep the latest 64.
  for (int i = 0; i < 65; ++i) record_recent_answer(bed.state, bytes(static_cast<std::uint8_t>(i)), bytes(0), bed.now);
  ASSERT_EQ(bed.state.recent_answers.size(), kMaxRecentAnswers);
  // Neither the approval nor the expiry above recorded an answer, so the list began empty; the
  // 65th entry pushed out seed 0 and left 1 to 64.
  EXPECT_EQ(bed.state.recent_answers.front().device, bytes(1));
}

TEST(JoinState, FailingAndDroppingRequests) {
  Bed bed;
  const auto a = bed.join(1, 10);
  const auto b = bed.join(2, 20);
  // Group and run id are set by hand, since `join` registers under "g1" and starts no run.
  bed.state.requests[1].group = "old";
  bed.state.requests[1].run_id = "run-b";
  auto dropped = drop_foreign_join_requests(bed.state, std::string("g1"), bed.now);
  EXPECT_EQ(dropped.cancel_runs, std::vector<std::string>{"run-b"});
  EXPECT_EQ(b.answer->get().reason, CloseReason::JoinRejected);
  // The request made for "g1" is untouched by the drop and still pending.
  EXPECT_EQ(pending_join_views(bed.state).size(), 1u);
  auto failed = fail_join_requests(bed.state, CloseReason::JoinRejected, bed.now);
  EXPECT_TRUE(failed.announce);
  EXPECT_EQ(a.answer->get().state, JoinAnswer::State::Closed);
  EXPECT_TRUE(bed.state.requests.empty());
  // Both devices are remembered with their commits.
  EXPECT_EQ(std::get<CloseReason>(bed.admit(1, 10)), CloseReason::JoinRejected);

  Bed cancel;
  const auto c = cancel.join(3, 30);
  EXPECT_FALSE(cancel_join_by_commit(cancel.state, bytes(3), bytes(31)).announce);  // unknown commit
  EXPECT_TRUE(cancel_join_by_commit(cancel.state, bytes(3), bytes(30)).announce);
  EXPECT_EQ(c.answer->get().state, JoinAnswer::State::Superseded);

  Bed withdraw;
  const auto w = withdraw.join(4, 40);
  EXPECT_FALSE(withdraw_join_request(withdraw.state, w.id, 2));  // another link's generation
  EXPECT_TRUE(withdraw_join_request(withdraw.state, w.id, 1));
  const auto r = withdraw.join(5, 50);
  // Index 0 is the new request, as the withdrawn one has left the list.
  withdraw.state.requests[0].run_id = "run-r";
  EXPECT_EQ(remove_join_request(withdraw.state, r.id), "run-r");
  EXPECT_TRUE(r.answer->is_closed());
}

TEST(JoinState, PruningKeepsApprovedRequestsWhileTheirRunMayGoOn) {
  Bed bed;
  (void)bed.join(1, 10);
  (void)bed.join(2, 20);
  (void)bed.join(3, 30);
  // The fields are changed only after all three joins, because each join prunes with `kKeepNone`
  // and would drop an approved request that has a run.
  bed.state.requests[0].approved = true;  // approved, no run yet: kept
  bed.state.requests[1].approved = true;
  bed.state.requests[1].run_id = "open";
  bed.state.requests[2].approved = true;
  bed.state.requests[2].run_id = "gone";
  prune_join_requests(bed.state, [](const std::string& run) { return run == "open"; });
  // Only the request with run "gone" is removed; the others keep their order, so "open" is still
  // at index 1.
  ASSERT_EQ(bed.state.requests.size(), 2u);
  EXPECT_EQ(bed.state.requests[1].run_id, "open");
}

}  // namespace
}  // namespace zorvane::peer
