/*
 * Checks the pairing table from both ends of the exchange, with recording hooks in place of the
 * node and a clock that moves only when a test moves it. Bed holds the table and the state its
 * hooks read, and Claimant plays the new device with a crypto session of its own, so the claim,
 * answer and reveal bytes are real. The tests drive runs through claim, reveal, delivery and end,
 * and compare the step outcomes, the hook calls and the reasons remembered for ended sessions. The
 * last test covers which entered runs are given an address to dial.
 */
#include "core/peer/pairing_table.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "crypto/pairing_code.hpp"

namespace zorvane::peer {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCode = "ABCDEFGHJK23";

// Dereferences the check's result directly, so kCode must stay a code that check_pairing_code
// accepts.
proto::PairingCode code() { return *proto::check_pairing_code(kCode); }

// Fills the whole id with one byte, so two ids are equal exactly when their seeds are, and
// device(9) in a test is the same device as a Claimant's default id.
DeviceId device(std::uint8_t seed) {
  DeviceId d{};
  d.fill(seed);
  return d;
}

// A table with recording hooks and a clock the test moves.
struct Bed {
  // Each hook call appends one entry, so a test can check how often something was announced as
  // well as what was announced.
  std::vector<std::string> changed;
  std::vector<std::string> withdrawn;
  std::vector<std::string> removed;
  std::optional<std::string> group = "g1";
  // Starts an hour past the clock's epoch, so a time the table reads here differs from a default
  // MonoTime{} deadline.
  MonoTime now = MonoTime(1h);
  PairingConfig config;
  // The hooks capture this and read group and now at each call, so a test changes what the table
  // sees by assigning the fields. The table is declared last so that the fields its hooks use are
  // built before it and destroyed after it. The lambdas are positional and must keep the member
  // order of PairingHooks.
  PairingTable table{PairingHooks{
      [this](std::string_view id) { changed.emplace_back(id); },
      [this](std::string_view s) { withdrawn.emplace_back(s); },
      [this](std::string_view m) { removed.emplace_back(m); },
      [this] { return group; },
      [this] { return now; },
  }};

  // The id is derived from the fixed code, so the runs a test makes with it share one session,
  // which the dial test relies on.
  PairSessionBytes session_id() const { return crypto::derive_pair_session_id(code()); }

  // The existing device showing its code, with its answering session.
  void add_host_run(const std::string& id) {
    auto run = LanPairing::make(session_id(), code(), true, config, 1000);
    // Set to agree with the ExistingShows mode given to the session below. The session's keys are
    // bound to the direction, and Claimant uses the same mode.
    run.new_device_shows = false;
    run.this_is_existing = true;
    run.session = *crypto::PairingSession::create(code(), crypto::ShowMode::ExistingShows);
    table.insert(id, std::move(run));
  }
};

// The new device's side of the exchange, outside the table.
struct Claimant {
  // Must stay declared before session, whose initializer reads it.
  DeviceId id = device(9);
  crypto::PairingSession session =
      *crypto::PairingSession::start_claim(code(), crypto::ShowMode::ExistingShows, "Laptop", "linux", id);
  std::vector<std::uint8_t> claim() const { return *session.claim_bytes(); }
};

// EXPECT_TRUE records a failure but does not stop, so with the wrong alternative std::get then
// throws and ends the test. The reference points into the variant passed in, which must outlive
// it.
template <class T, class V>
const T& expect_alt(const V& v) {
  EXPECT_TRUE(std::holds_alternative<T>(v));
  return std::get<T>(v);
}

TEST(PairingTable, ClaimAndRevealGoThroughTheRunsSession) {
  Bed bed;
  bed.add_host_run("r1");
  Claimant joiner;
  // The last argument limits redeliveries and plays no part here, because the run holds no
  // delivery.
  auto answered = bed.table.accept_claim("r1", joiner.id, joiner.claim(), 3);
  ASSERT_TRUE(answered);
  const auto& answer = expect_alt<ClaimAnswer>(*answered);
  // The advert goes as soon as the first claim is answered, not when the run ends.
  EXPECT_EQ(bed.withdrawn, std::vector<std::string>{session_hex(bed.session_id())});

  // A second claim on the same run is refused, whoever sends it.
  auto again = bed.table.accept_claim("r1", joiner.id, joiner.claim(), 3);
  EXPECT_EQ(expect_alt<StepOutcome>(*again), StepOutcome::close(CloseReason::CodeUsed));

  ASSERT_TRUE(joiner.session.open_answer_send_reveal(answer.bytes));
  const auto reveal = *joiner.session.reveal_bytes();
  // The reveal is bound to the device whose claim was answered. The refusal must not use up the
  // session, since the right device sends the same bytes next and succeeds.
  auto stranger = bed.table.accept_reveal("r1", device(3), reveal);
  EXPECT_EQ(expect_alt<StepOutcome>(*stranger), StepOutcome::close(CloseReason::CodeUsed));

  auto revealed = bed.table.accept_reveal("r1", joiner.id, reveal);
  ASSERT_TRUE(revealed);
  const auto& peer = expect_alt<RevealedPeer>(*revealed);
  EXPECT_EQ(peer.name, "Laptop");
  EXPECT_EQ(peer.platform, "linux");
  EXPECT_EQ(peer.device, joiner.id);
  EXPECT_EQ(bed.table.get("r1")->peer, (std::pair<std::string, std::string>{"Laptop", "linux"}));
  // The session has left the run: a repeated reveal finds none.
  auto twice = bed.table.accept_reveal("r1", joiner.id, reveal);
  EXPECT_EQ(expect_alt<StepOutcome>(*twice), StepOutcome::close(CloseReason::CodeUsed));
  // An unknown run gives an empty optional, which is distinct from a StepOutcome that refuses the
  // step.
  EXPECT_FALSE(bed.table.accept_claim("nope", joiner.id, joiner.claim(), 3));
}

TEST(PairingTable, ClaimsThatDoNotOpenOrComeFromAnotherDeviceAreRefused) {
  Bed bed;
  bed.add_host_run("r1");
  Claimant joiner;
  auto garbage = joiner.claim();
  // Flips the bits of one byte in the middle, so the claim keeps its length but no longer opens.
  garbage[garbage.size() / 2] ^= 0xFF;
  auto bad = bed.table.accept_claim("r1", joiner.id, garbage, 3);
  // A claim that does not open closes with PairFailed, while a run that has already answered one
  // closes with CodeUsed.
  EXPECT_EQ(expect_alt<StepOutcome>(*bad), StepOutcome::close(CloseReason::PairFailed));
  // A claim that does not open leaves the run answering the real one.
  auto good = bed.table.accept_claim("r1", joiner.id, joiner.claim(), 3);
  EXPECT_TRUE(std::holds_alternative<ClaimAnswer>(*good));
}

TEST(PairingTable, EndRecordsTheSessionsCloseReasonOnce) {
  struct Case {
    PairingOutcome outcome;
    CloseReason recorded;
    RunPhase phase;
  };
  // Expiry and cancel have close reasons of their own. Success and the other failures listed here
  // are remembered as CodeUsed, so a late peer is not told what went wrong.
  const Case cases[] = {
      {failure_of(PairingFailureKind::Expired), CloseReason::CodeExpired, RunPhase::Failed},
      {failure_of(PairingFailureKind::Cancelled), CloseReason::PairCancelled, RunPhase::Failed},
      {std::nullopt, CloseReason::CodeUsed, RunPhase::Done},
      {failure_of(PairingFailureKind::Network), CloseReason::CodeUsed, RunPhase::Failed},
      {internal_failure("x"), CloseReason::CodeUsed, RunPhase::Failed},
  };
  for (const auto& c : cases) {
    Bed bed;
    bed.add_host_run("r1");
    // The token is copied before the end, as a link task would hold it, and the copy must still
    // see the cancel.
    const auto token = bed.table.run_handles("r1")->cancel;
    bed.table.end_with("r1", c.outcome);
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(bed.table.get("r1")->phase, c.phase);
    // The failure field and the outcome are the same kind of optional, so success compares as none
    // against none.
    EXPECT_EQ(bed.table.get("r1")->failure, c.outcome);
    EXPECT_FALSE(bed.table.run_of_session(bed.session_id()));
    EXPECT_EQ(bed.table.ended_session_reason(bed.session_id()), c.recorded);
    EXPECT_EQ(bed.withdrawn.size(), 1u);
    EXPECT_EQ(bed.changed, std::vector<std::string>{"r1"});
    // The first outcome stays; a second end announces nothing.
    bed.table.end_with("r1", PairingFailureKind::Rejected);
    EXPECT_EQ(bed.table.get("r1")->failure, c.outcome);
    EXPECT_EQ(bed.changed.size(), 1u);
    EXPECT_EQ(bed.withdrawn.size(), 1u);
  }
}

TEST(PairingTable, AdvertWithdrawnByTheClaimIsNotWithdrawnAgainAtTheEnd) {
  Bed bed;
  bed.add_host_run("r1");
  Claimant joiner;
  ASSERT_TRUE(bed.table.accept_claim("r1", joiner.id, joiner.claim(), 3));
  bed.table.end_with("r1", std::nullopt);
  EXPECT_EQ(bed.withdrawn.size(), 1u);
}

TEST(PairingTable, AStoredDeliveryOutlivesExpiryAndCancelButNotAFailure) {
  Bed bed;
  bed.add_host_run("r1");
  const DeviceId member = device(9);
  // Reserves the slot for this member and claim, with no sealed bytes yet. Only store_delivery
  // fills them in, and that is what shields the run from expiry and cancel below.
  ASSERT_EQ(bed.table.set_delivery("r1", {1, 2}, member, 30s), true);
  // Before the sealed bytes exist, a cancel still ends the run and takes the member out again.
  {
    Bed early;
    early.add_host_run("e");
    ASSERT_EQ(early.table.set_delivery("e", {1, 2}, member, 30s), true);
    early.table.end_with("e", PairingFailureKind::Cancelled);
    EXPECT_EQ(early.table.get("e")->phase, RunPhase::Failed);
    EXPECT_EQ(early.removed, std::vector<std::string>{base::hex_encode(member)});
  }
  EXPECT_FALSE(bed.table.store_delivery("r1", device(4), {7}));  // another member
  ASSERT_TRUE(bed.table.store_delivery("r1", member, {7, 7, 7}));
  // Both ends are ignored once the sealed bytes are stored: the run stays open and nothing is
  // announced.
  bed.table.end_with("r1", PairingFailureKind::Expired);
  bed.table.end_with("r1", PairingFailureKind::Cancelled);
  EXPECT_TRUE(bed.table.is_open("r1"));
  EXPECT_EQ(bed.table.is_live("r1"), true);
  EXPECT_TRUE(bed.changed.empty());
  // DeliveryFailed does end the run, and the member is taken out again through the remove_member
  // hook.
  bed.table.end_with("r1", PairingFailureKind::DeliveryFailed);
  EXPECT_EQ(bed.table.get("r1")->phase, RunPhase::Failed);
  EXPECT_EQ(bed.removed, std::vector<std::string>{base::hex_encode(member)});
}

TEST(PairingTable, SuccessKeepsTheNewMember) {
  Bed bed;
  bed.add_host_run("r1");
  ASSERT_EQ(bed.table.set_delivery("r1", {1}, device(9), 30s), true);
  ASSERT_TRUE(bed.table.store_delivery("r1", device(9), {5}));
  // Runs are matched by the member in their delivery slot, so another device's completion leaves
  // this one open.
  bed.table.complete_runs_of(device(8));
  EXPECT_TRUE(bed.table.is_open("r1"));
  bed.table.complete_runs_of(device(9));
  EXPECT_EQ(bed.table.get("r1")->phase, RunPhase::Done);
  EXPECT_TRUE(bed.removed.empty());
}

TEST(PairingTable, RepeatedClaimAfterDeliveryIsRedeliveredUpToTheLimit) {
  Bed bed;
  bed.add_host_run("r1");
  const DeviceId member = device(9);
  const std::vector<std::uint8_t> claim = {4, 5, 6};
  ASSERT_EQ(bed.table.set_delivery("r1", claim, member, 30s), true);
  // The claim matches, but there are no sealed bytes to send again yet, so it is refused like a
  // used code.
  auto before = bed.table.accept_claim("r1", member, claim, 3);
  EXPECT_EQ(expect_alt<StepOutcome>(*before), StepOutcome::close(CloseReason::CodeUsed));
  ASSERT_TRUE(bed.table.store_delivery("r1", member, {8, 8}));
  ASSERT_TRUE(bed.table.set_retrying("r1"));
  // A slot starts with sends at 1 for the first delivery. With a limit of 3, two repeats raise it
  // to 2 and then 3, and the next is refused. Each redelivery also clears the retrying flag.
  for (std::uint32_t sends : {2u, 3u}) {
    auto again = bed.table.accept_claim("r1", member, claim, 3);
    EXPECT_EQ(expect_alt<ClaimRedeliver>(*again).sealed, (std::vector<std::uint8_t>{8, 8}));
    EXPECT_EQ(bed.table.pending_delivery("r1")->sends, sends);
    EXPECT_FALSE(bed.table.get("r1")->retrying);
  }
  auto over = bed.table.accept_claim("r1", member, claim, 3);
  EXPECT_EQ(expect_alt<StepOutcome>(*over), StepOutcome::close(CloseReason::PairFailed));
  const std::vector<std::uint8_t> other_claim = {4, 5, 7};
  auto other = bed.table.accept_claim("r1", member, other_claim, 3);
  // Sends are already at the limit, yet a different claim gets CodeUsed and not PairFailed: the
  // limit's reason is kept for the claim the delivery answers.
  EXPECT_EQ(expect_alt<StepOutcome>(*other), StepOutcome::close(CloseReason::CodeUsed));
}

TEST(PairingTable, TheNewDeviceStartsAtMostEightClaims) {
  Bed bed;
  auto run = LanPairing::make(bed.session_id(), code(), true, bed.config, 0);
  run.this_is_existing = false;
  bed.table.insert("r1", std::move(run));
  const OwnCredentials own{"Laptop", "linux", device(9)};
  for (std::uint8_t i = 0; i < 8; ++i) {
    auto started = bed.table.start_claim("r1", device(i), own);
    EXPECT_TRUE(std::holds_alternative<ClaimNew>(*started)) << int(i);
  }
  auto ninth = bed.table.start_claim("r1", device(20), own);
  EXPECT_EQ(expect_alt<StepOutcome>(*ninth), StepOutcome::close(CloseReason::PairFailed));
  // Given back and not resumable: the count drops and a new claim may start.
  ASSERT_TRUE(bed.table.hold_claim("r1", device(0), std::nullopt, false));
  auto again = bed.table.start_claim("r1", device(21), own);
  EXPECT_TRUE(std::holds_alternative<ClaimNew>(*again));
  // Held as resumable: the same peer resumes the same state.
  auto held = bed.table.start_claim("r1", device(22), own);
  EXPECT_EQ(expect_alt<StepOutcome>(*held), StepOutcome::close(CloseReason::PairFailed));
  // NewShows, because this run shows its code on the new device.
  auto state = *crypto::PairingSession::start_claim(code(), crypto::ShowMode::NewShows, "Laptop", "linux", device(9));
  const auto claim = *state.claim_bytes();
  ASSERT_TRUE(bed.table.hold_claim("r1", device(1), std::move(state), true));
  auto resumed = bed.table.start_claim("r1", device(1), own);
  // Equal claim bytes show that the held state came back, since a fresh claim would have been
  // returned as ClaimNew.
  EXPECT_EQ(*expect_alt<ClaimResumed>(*resumed).state.claim_bytes(), claim);
  EXPECT_FALSE(bed.table.hold_claim("gone", device(1), std::nullopt, true));
}

TEST(PairingTable, CountersAndSmallQueries) {
  Bed bed;
  // Zero permits would leave a run unable to open any link, so make raises it to one: the first
  // acquire succeeds and the second fails while permit is alive.
  bed.config.link_permits = 0;
  auto run = LanPairing::make(bed.session_id(), code(), false, bed.config, 1000);
  EXPECT_EQ(run.expires_at_ms, 1000u + 300000u);
  // A run that does not show its code has no advert, so the flag starts set and its end has
  // nothing to withdraw.
  EXPECT_TRUE(run.advert_withdrawn);
  run.group = "g1";
  bed.table.insert("r1", std::move(run));
  auto links = bed.table.run_handles("r1")->links;
  auto permit = links->try_acquire();
  EXPECT_TRUE(permit);
  EXPECT_FALSE(links->try_acquire());

  // The two counters answer in opposite senses. count_link_attempt is true while the attempt is
  // within the limit, 48 included; count_failed_claim turns true when the count reaches the limit,
  // at the 8th.
  for (std::uint32_t i = 1; i <= 47; ++i) ASSERT_EQ(bed.table.count_link_attempt("r1", 48), true);
  EXPECT_EQ(bed.table.count_link_attempt("r1", 48), true);   // the 48th
  EXPECT_EQ(bed.table.count_link_attempt("r1", 48), false);  // the 49th
  for (std::uint32_t i = 1; i < 8; ++i) ASSERT_EQ(bed.table.count_failed_claim("r1", 8), false);
  EXPECT_EQ(bed.table.count_failed_claim("r1", 8), true);
  // Tests that the optional is empty because the run is absent, not that its value is false.
  EXPECT_FALSE(bed.table.count_link_attempt("none", 48));

  // An absent run counts as current. A run with a group stops being current when the node's group
  // differs or is none.
  EXPECT_TRUE(bed.table.still_current("none"));
  EXPECT_TRUE(bed.table.still_current("r1"));
  bed.group = "g2";
  EXPECT_FALSE(bed.table.still_current("r1"));
  bed.group.reset();
  EXPECT_FALSE(bed.table.still_current("r1"));

  // No link task was ever counted here, and ending one still reports the last.
  auto end = bed.table.end_link_task("r1");
  EXPECT_TRUE(end->last);
  EXPECT_FALSE(end->has_target);
}

TEST(PairingTable, AnsweringADeviceThatShowsTheCodeStopsAfterTooManyFailedClaims) {
  Bed bed;
  bed.table.insert("r1", LanPairing::make(bed.session_id(), code(), false, bed.config, 0));
  auto first = bed.table.start_answering("r1", 8);
  EXPECT_TRUE(std::holds_alternative<crypto::PairingSession>(*first));
  // start_answering settles the side: the device that entered the code becomes the existing one.
  EXPECT_EQ(bed.table.get("r1")->this_is_existing, true);
  for (int i = 0; i < 8; ++i) (void)bed.table.count_failed_claim("r1", 8);
  auto stopped = bed.table.start_answering("r1", 8);
  // Fatal, not a plain close: after eight failed claims no further session is handed out.
  EXPECT_EQ(expect_alt<StepOutcome>(*stopped), StepOutcome::fatal(PairingFailureKind::TooManyAttempts));
}

TEST(PairingTable, ApprovalMovesAJoinRunToWaitingPeer) {
  Bed bed;
  auto run = LanPairing::make(bed.session_id(), code(), false, bed.config, 0);
  run.phase = RunPhase::WaitingApproval;
  run.join_run = true;
  bed.table.insert("j", std::move(run));
  EXPECT_EQ(bed.table.awaits_approval("j"), true);
  const auto fresh = *proto::check_pairing_code("23456789ABCD");
  const auto sid = crypto::derive_pair_session_id(fresh);
  // The lifetime restarts at approval: 5000 ms plus 300 s gives 305000. The code is passed by
  // value, so fresh is still intact for the comparison below.
  EXPECT_EQ(bed.table.approve_with_code("j", fresh, sid, 300s, 5000), true);
  const auto status = *bed.table.get("j");
  EXPECT_EQ(status.phase, RunPhase::WaitingPeer);
  EXPECT_EQ(status.expires_at_ms, 305000u);
  EXPECT_EQ(status.session_hex, session_hex(sid));
  EXPECT_EQ(*bed.table.take_code_as_new("j"), fresh);
}

TEST(PairingTable, EndedSessionsArePrunedAfterTheirLifetime) {
  Bed bed;
  bed.add_host_run("r1");
  EXPECT_TRUE(bed.table.prune_ended(300s));  // a session is shown
  bed.table.end_with("r1", PairingFailureKind::Cancelled);
  // One nanosecond short of the lifetime the reason is kept; at exactly the lifetime it is
  // forgotten, and with no session shown or remembered the result turns false.
  bed.now += 300s - 1ns;
  EXPECT_TRUE(bed.table.prune_ended(300s));
  EXPECT_EQ(bed.table.ended_session_reason(bed.session_id()), CloseReason::PairCancelled);
  bed.now += 1ns;
  EXPECT_FALSE(bed.table.prune_ended(300s));
  EXPECT_FALSE(bed.table.ended_session_reason(bed.session_id()));
}

TEST(PairingTable, RedeliveryDeadlineAndOverdue) {
  Bed bed;
  bed.add_host_run("r1");
  // Without a delivery slot nothing can be overdue.
  EXPECT_EQ(bed.table.delivery_overdue("r1"), false);
  ASSERT_EQ(bed.table.set_delivery("r1", {1}, device(9), 30s), true);
  EXPECT_EQ(bed.table.delivery_overdue("r1"), false);
  // The deadline itself already counts as overdue.
  bed.now += 30s;
  EXPECT_EQ(bed.table.delivery_overdue("r1"), true);
  // Moves the slot's deadline ten seconds on, so the run is no longer overdue, and leaves it
  // retrying.
  ASSERT_TRUE(bed.table.retry_until("r1", bed.now + 10s));
  EXPECT_EQ(bed.table.delivery_overdue("r1"), false);
  EXPECT_EQ(bed.table.idle_retrying("r1"), true);
}

TEST(PairingTable, FailureTexts) {
  struct Case {
    PairingFailure failure;
    std::string_view ui;
    std::string name;
  };
  // The UI code is coarser than the failure: a wrong code reads as expired, and an internal
  // failure as rejected, so its text appears only in debug().
  const Case cases[] = {
      {failure_of(PairingFailureKind::WrongCode), "expired", "WrongCode"},
      {failure_of(PairingFailureKind::DeliveryFailed), "network", "DeliveryFailed"},
      {failure_of(PairingFailureKind::TooManyAttempts), "mismatch", "TooManyAttempts"},
      {failure_of(PairingFailureKind::Rejected), "rejected", "Rejected"},
      {internal_failure("database error: x"), "rejected", "Internal(\"database error: x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairing_failure_ui_code(c.failure.kind), c.ui);
    EXPECT_EQ(c.failure.debug(), c.name);
  }
  EXPECT_EQ(link_error_outcome(SessionEnd::protocol("frame of 5 bytes")), StepOutcome::close(CloseReason::Protocol));
  EXPECT_EQ(link_error_outcome(SessionEnd::peer_closed(CloseReason::CodeUsed)),
            StepOutcome::peer_closed(CloseReason::CodeUsed));
  EXPECT_EQ(link_error_outcome(SessionEnd::of(SessionEnd::Kind::Timeout)), StepOutcome::retry());
}

}  // namespace
}  // namespace zorvane::peer

namespace zorvane::peer {
namespace {

TEST(PairingDialSelection, EachAddressOncePerWaitingEnteredRun) {
  Bed bed;
  bed.config.max_dialled_addresses = 2;
  auto entered = LanPairing::make(bed.session_id(), code(), false, bed.config, 0);
  bed.table.insert("entered", std::move(entered));
  auto pinned = LanPairing::make(bed.session_id(), code(), false, bed.config, 0);
  pinned.target_peer = device(1);
  bed.table.insert("pinned", std::move(pinned));
  // Has the same session and is open, but it shows its code, so it must not appear in any result
  // below.
  bed.add_host_run("shown");
  const auto at = [](std::uint16_t port) {
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), port);
  };
  const auto other = crypto::derive_pair_session_id(*proto::check_pairing_code("ZZZZZZZZZZZZ"));
  struct Case {
    std::string name;
    PairSessionBytes session;
    std::uint16_t port;
    std::uint8_t device;
    std::vector<std::string> runs;
  };
  // The cases share one table and depend on their order. After the second, both runs hold port 1.
  // The other session's try at port 2 uses nothing up, so both runs still take that port in the
  // fifth case and reach the limit of two. Results come in id order.
  const Case cases[] = {
      {"another device: only the run that expects no host", bed.session_id(), 1, 2, {"entered"}},
      {"the expected device", bed.session_id(), 1, 1, {"pinned"}},
      {"the same address again", bed.session_id(), 1, 1, {}},
      {"another session", other, 2, 1, {}},
      {"a second address", bed.session_id(), 2, 1, {"entered", "pinned"}},
      {"a third address is over the limit", bed.session_id(), 3, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bed.table.take_dial(c.session, at(c.port), device(c.device), bed.config.max_dialled_addresses), c.runs);
  }
  // Every address taken raised the run's link tasks.
  EXPECT_EQ(bed.table.end_link_task("entered")->last, false);
  bed.table.end_with("pinned", PairingFailureKind::Cancelled);
  // An ended run is dialled no more.
  EXPECT_EQ(bed.table.take_dial(bed.session_id(), at(9), device(1), 16), std::vector<std::string>{"entered"});
}

}  // namespace
}  // namespace zorvane::peer
