/*
 * Pins the exact display texts of the peer errors and the behaviour of the two header templates.
 * Expected strings are written out in full, so a change of wording or escaping fails here. The
 * templates run on small local structs, which shows that they need only the named fields and not
 * the program's own record types.
 */
#include "core/peer/wire/peer_error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace zp = zorvane::peer;
using End = zp::SessionEnd;
using K = End::Kind;

TEST(PeerErrors, SessionEndDebugForms) {
  struct Case {
    End end;
    const char* want;
  } cases[] = {
      {End::of(K::Timeout), "Timeout"},
      {End::of(K::PeerMoved), "PeerMoved"},
      {End::peer_closed(zp::CloseReason::NotMember), "PeerClosed(NotMember)"},
      {End::peer_closed(zp::CloseReason::JoinExpired), "PeerClosed(JoinExpired)"},
      {End::protocol("expected hello"), "Protocol(\"expected hello\")"},
      {End::with_text(K::Store, "a \"b\" \\ c"), "Store(\"a \\\"b\\\" \\\\ c\")"},
      {End::with_text(K::Disconnected, "x\ny\t\x01\x7f"), "Disconnected(\"x\\ny\\t\\u{1}\\u{7f}\")"},
      {End::with_text(K::BadRoster, "roster of another group"), "BadRoster(\"roster of another group\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.end.debug(), c.want);
    // Equality compares kind, text and reason, so this holds because the rows set only the fields
    // their kind uses.
    EXPECT_EQ(c.end.clone(), c.end);
  }
  // A variant without a payload copies only itself.
  End stray{K::Timeout, "left over", zp::CloseReason::Busy};
  // Both leftovers must go: the text becomes empty and Busy returns to the default reason that
  // of() sets.
  EXPECT_EQ(stray.clone(), End::of(K::Timeout));
}

TEST(PeerErrors, Messages) {
  using CK = zp::ConnError::Kind;
  EXPECT_EQ(zp::ConnError::of(CK::NotMember).message(), "not a member");
  EXPECT_EQ(zp::ConnError::of(CK::NotSyncing).message(), "not syncing (no group, removed or paused)");
  EXPECT_EQ(zp::ConnError::of(CK::NotPrivate).message(), "not a private address");
  EXPECT_EQ(zp::ConnError::of(CK::TimedOut).message(), "timed out");
  EXPECT_EQ(zp::ConnError::io("Connection refused").message(), "Connection refused");
  EXPECT_EQ(zp::ConnError::refused(End::peer_closed(zp::CloseReason::Busy)).message(), "refused: PeerClosed(Busy)");
  EXPECT_EQ(zp::ConnError::refused(End::protocol("expected hello")).message(), "refused: Protocol(\"expected hello\")");

  using PK = zp::PeerError::Kind;
  EXPECT_EQ(zp::PeerError::identity("x").message(), "device identity unavailable: x");
  EXPECT_EQ(zp::PeerError::of(PK::NotHost).message(), "only the host can do this");
  EXPECT_EQ(zp::PeerError::of(PK::HostNotConnected).message(), "the host is not connected");
  EXPECT_EQ(zp::PeerError::of(PK::NotPairingInput).message(), "not a pairing code or link");
  EXPECT_EQ(zp::PeerError::pairing({zp::PairingFailure::Kind::Expired, {}}).message(), "pairing failed: Expired");
  // The text is quoted once, inside the debug form; the prefix is then added without a second
  // round of escaping.
  EXPECT_EQ(zp::PeerError::pairing({zp::PairingFailure::Kind::Internal, "bad \"x\""}).message(),
            "pairing failed: Internal(\"bad \\\"x\\\"\")");
  EXPECT_EQ(zp::PeerError::pairing({zp::PairingFailure::Kind::Rejected, {}}).message(), "pairing failed: Rejected");
  // The "database error: " prefix comes from the store error's own message, which PeerError keeps
  // as text and returns unchanged.
  EXPECT_EQ(zp::PeerError::store(zorvane::store::StoreError::database("locked")).message(), "database error: locked");
  EXPECT_EQ(zp::version_message(4), "version 4");
}

TEST(PeerErrors, CountOtherJoinRequests) {
  struct Req {
    std::array<std::uint8_t, 32> device_id;
  };
  std::array<std::uint8_t, 32> me{}, other{};
  // The ids differ in the last byte alone, so a comparison that stopped early would count 0
  // instead of 2 below.
  other[31] = 1;
  EXPECT_EQ(zp::count_other_join_requests(std::vector<Req>{}, me), 0u);
  EXPECT_EQ(zp::count_other_join_requests(std::vector<Req>{{me}, {me}}, me), 0u);
  EXPECT_EQ(zp::count_other_join_requests(std::vector<Req>{{me}, {other}, {other}}, me), 2u);
}

TEST(PeerErrors, PairingFieldsMatch) {
  struct Rec {
    std::optional<std::vector<std::uint8_t>> claim, answer, reveal;
  };
  using B = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Rec seen, fetched;
    bool ok;
  };
  // An absent field in seen is skipped, but one it holds must match in presence, length and bytes:
  // {1} against {1, 0} fails on length, and a present but empty reveal does not match {3}.
  const Case cases[] = {
      {"seen holds nothing", {}, {B{1}, B{2}, B{3}}, true},
      {"same fields, more fetched", {B{1, 2}, std::nullopt, std::nullopt}, {B{1, 2}, B{7}, std::nullopt}, true},
      {"claim gone, answer new", {B{1}, std::nullopt, std::nullopt}, {std::nullopt, B{2}, std::nullopt}, false},
      {"one byte changed", {B{1, 2, 3}, std::nullopt, std::nullopt}, {B{1, 2, 4}, std::nullopt, std::nullopt}, false},
      {"longer", {std::nullopt, B{1}, std::nullopt}, {std::nullopt, B{1, 0}, std::nullopt}, false},
      {"reveal differs", {B{1}, B{2}, B{3}}, {B{1}, B{2}, B{}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = zp::check_pairing_fields_match(c.seen, c.fetched);
    EXPECT_EQ(got.has_value(), c.ok);
    // The error may be read only when no value is held.
    if (!got) {
      EXPECT_EQ(got.error().kind, zp::PairingFailure::Kind::Mismatch);
    }
  }
}
