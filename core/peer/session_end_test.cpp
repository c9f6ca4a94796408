/*
 * Checks the close reason chosen for session ends and the two conversions from lower errors. Each
 * test builds its values directly and compares whole results, so no session, network or database
 * is needed.
 */
#include "core/peer/session_end.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zp = zorvane::peer;
using End = zp::SessionEnd;
using K = End::Kind;
using R = zp::CloseReason;

TEST(SessionEnds, CloseReasonSent) {
  // Each case pairs an end with the reason to send, where nullopt means that no reason is sent.
  // The first case shows that a reason received from the peer, here Busy, is not echoed back.
  struct Case {
    End end;
    std::optional<R> want;
  } cases[] = {
      {End::peer_closed(R::Busy), std::nullopt},
      {End::with_text(K::Disconnected, "early eof"), std::nullopt},
      {End::of(K::Timeout), R::Timeout},
      {End::protocol("version 4"), R::Version},
      {End::protocol("version"), R::Version},
      {End::protocol("versio"), R::Protocol},          // shorter than seven bytes
      {End::protocol("Version 4"), R::Protocol},       // case counts
      {End::protocol("bad version 4"), R::Protocol},   // only the start counts
      {End::protocol("expected hello"), R::Protocol},
      {End::of(K::PeerMoved), R::Inactive},
      {End::of(K::Inactive), R::Inactive},
      {End::with_text(K::Store, "database error: disk I/O error"), R::Error},
      {End::with_text(K::BadRoster, "roster of another group"), R::BadRoster},
      {End::of(K::RosterMismatch), R::RosterMismatch},
      {End::of(K::Moved), R::Moved},
      {End::of(K::Left), R::Left},
      {End::of(K::Duplicate), R::Duplicate},
      {End::of(K::Superseded), R::Superseded},
      {End::of(K::Busy), R::Busy},
      {End::of(K::NotMember), R::NotMember},
      {End::of(K::OtherGroup), R::OtherGroup},
      {End::of(K::Removed), R::Removed},
      {End::of(K::Shutdown), R::Shutdown},
  };
  // All cases share this line, so the end's debug text is what tells a failing one apart.
  // EXPECT_EQ lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(zp::close_reason_of(c.end), c.want) << c.end.debug();
}

TEST(SessionEnds, FromStoreError) {
  const auto e = zorvane::store::StoreError::invalid_argument("peer sync is paused");
  // The text includes the prefix that StoreError's message puts before the argument, so rewording
  // it there breaks this test.
  EXPECT_EQ(zp::session_end_from_store(e), End::with_text(K::Store, "invalid argument: peer sync is paused"));
}

TEST(SessionEnds, FromRosterError) {
  using RE = zp::RosterError;
  // Equal to an end made without text: the mismatch's message is dropped.
  EXPECT_EQ(zp::session_end_from_roster_error(RE::of(RE::Kind::Mismatch)), End::of(K::RosterMismatch));
  EXPECT_EQ(zp::session_end_from_roster_error(RE::of(RE::Kind::OtherGroup)),
            End::with_text(K::BadRoster, "roster of another group"));
  // The first number is the version that came, the second the one expected.
  EXPECT_EQ(zp::session_end_from_roster_error(RE::version(5, 3)),
            End::with_text(K::BadRoster, "roster version 5, expected 3"));
}
