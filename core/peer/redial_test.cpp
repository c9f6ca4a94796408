/*
 * Table and boundary tests for the redial rules, run on values built in place, with no network or
 * clock. Session ends and dial errors are paired with the answer expected for each. The pause is
 * tested on both sides of the point where doubling would overflow, and the device and address
 * lists are small enough to show which entry decided.
 */
#include "core/peer/redial.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace zp = zorvane::peer;
using End = zp::SessionEnd;
using K = End::Kind;
using R = zp::CloseReason;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;

// Only a lost link or a session replaced by a newer one is dialled again; an end the peer or this
// device chose (removed, moved, left, shut down, refused) is not.
TEST(Redial, SessionEndsThatCallForANewDial) {
  // A peer-closed end is judged by its reason, so K::Timeout redials while a peer that closed with
  // R::Timeout does not. Both rows are needed to tell the two apart.
  struct Case {
    End end;
    bool redial;
  } cases[] = {
      {End::with_text(K::Disconnected, "early eof"), true},
      {End::of(K::Timeout), true},
      {End::of(K::Duplicate), true},
      {End::of(K::Superseded), true},
      {End::peer_closed(R::Duplicate), true},
      {End::peer_closed(R::Superseded), true},
      {End::peer_closed(R::Timeout), false},
      {End::peer_closed(R::Shutdown), false},
      {End::peer_closed(R::Removed), false},
      {End::protocol("expected hello"), false},
      {End::of(K::NotMember), false},
      {End::of(K::Removed), false},
      {End::of(K::Moved), false},
      {End::of(K::Left), false},
      {End::of(K::Busy), false},
      {End::of(K::Shutdown), false},
      {End::with_text(K::Store, "database error: disk I/O error"), false},
  };
  // The debug text identifies the failing row, since the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(zp::redials_after(c.end), c.redial) << c.end.debug();
}

TEST(Redial, OnlyMembershipAndPausedSyncEndTheAttempt) {
  using CK = zp::ConnError::Kind;
  for (const CK k : {CK::NotMember, CK::NotSyncing}) EXPECT_TRUE(zp::ends_dialling(zp::ConnError::of(k)));
  for (const CK k : {CK::NotPrivate, CK::TimedOut, CK::Io, CK::Tls, CK::Refused}) {
    EXPECT_FALSE(zp::ends_dialling(zp::ConnError::of(k)));
  }
}

TEST(Redial, PausesDoubleUpToTheLargestDuration) {
  using D = std::chrono::steady_clock::duration;
  EXPECT_EQ(zp::next_dial_pause(zp::kDialRetryDelay), std::chrono::seconds(2));
  // The largest duration is odd, so this result is one tick below it and shows that the cap has
  // not been applied yet.
  EXPECT_EQ(zp::next_dial_pause(D::max() / 2), (D::max() / 2) * 2);
  EXPECT_EQ(zp::next_dial_pause(D::max() / 2 + D(1)), D::max());
  EXPECT_EQ(zp::next_dial_pause(D::max()), D::max());
}

TEST(Redial, OnlyAListedOtherUnconnectedDeviceIsDialled) {
  zp::Digest id{};
  id.fill(0xab);
  const std::string hex = zorvane::base::hex_encode(id);
  auto device = [&](bool self, bool connected) {
    zp::GroupDevice d;
    d.id = hex;
    d.is_self = self;
    d.connected = connected;
    return d;
  };
  EXPECT_TRUE(zp::wants_dial({device(false, false)}, id));
  EXPECT_FALSE(zp::wants_dial({device(false, true)}, id));
  EXPECT_FALSE(zp::wants_dial({device(true, false)}, id));
  EXPECT_FALSE(zp::wants_dial({}, id));
  zp::GroupDevice upper = device(false, false);
  upper.id = zorvane::base::to_ascii_upper(hex);
  EXPECT_FALSE(zp::wants_dial({upper}, id));  // the list carries lowercase ids
}

TEST(Redial, TheSavedAddressComesFirstAndEachAddressOnce) {
  const tcp::endpoint saved(make_address_v4("192.168.1.20"), 47321);
  const tcp::endpoint found(make_address_v4("10.0.0.5"), 47321);
  // The saved address comes back in the middle of the discovered list and the found one at its
  // end; both repeats are dropped, so two of four entries remain.
  EXPECT_EQ(zp::dial_addresses(saved, {found, saved, found}), (std::vector<tcp::endpoint>{saved, found}));
  EXPECT_EQ(zp::dial_addresses(std::nullopt, {found, found}), (std::vector<tcp::endpoint>{found}));
  EXPECT_TRUE(zp::dial_addresses(std::nullopt, {}).empty());
}
