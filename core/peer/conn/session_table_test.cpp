/*
 * Checks the hub's session table: who wins when two sessions meet, when a session counts as fresh,
 * how messages reach sessions, how failure reports are spaced, and what releasing a registration
 * posts. The fixture passes explicit times to the hub's _at methods, so minutes of table time take
 * no real waiting. Each registered session is represented by its control channel, which the tests
 * keep and read to see what the table told it.
 */
#include "core/peer/conn/session_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/peer/conn/link_hub.hpp"
#include "core/peer/conn/link_test_support.hpp"

namespace zp = zorvane::peer;
using namespace std::chrono_literals;
using End = zp::SessionEnd;
using K = End::Kind;

namespace {

// Every byte is the same, so 0x00 and 0xff give the lowest and highest ids there are.
zp::Digest id_of(std::uint8_t b) {
  zp::Digest d{};
  d.fill(b);
  return d;
}

struct Table : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<zp::LinkHub> hub = zp::LinkHub::make(zp::LinkConfig{}, zp::LinkIdentity{{1, 2, 3}, {}});
  zp::Clock::time_point t0 = zp::Clock::now();

  struct Registered {
    std::optional<std::uint64_t> generation;
    std::shared_ptr<zp::ControlChannel> rx;
  };
  // Registers at t0 + at and keeps the channel even when the session is refused, so a test can see
  // what either side of a tie-break was told.
  Registered reg(zp::Clock::duration at, const zp::Digest& dev, bool outbound,
                 std::shared_ptr<zp::ActivityTracker> activity = std::make_shared<zp::ActivityTracker>()) {
    auto rx = std::make_shared<zp::ControlChannel>(io.get_executor());
    auto g = hub->register_session_at(t0 + at, dev, outbound, std::move(activity), rx);
    return {g, rx};
  }
  // Everything queued on a channel until it is closed (or, when still open, what is there now).
  std::vector<zp::ControlMsg> queued(zp::ControlChannel& ch) {
    std::vector<zp::ControlMsg> out;
    while (auto m = ch.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // Drain the channel with queued first: a message still waiting would be received and make a
  // closed channel look open. On an open, empty channel the receive has nothing to finish it, so
  // call this where closing is expected.
  bool closed(zp::ControlChannel& ch) {
    // The closure object lives until the end of the full expression, and run_task finishes the
    // coroutine within it, so the captured reference stays valid.
    return !zp::testing::run_task(io, [&]() -> zorvane::base::Task<bool> {
      co_return (co_await ch.recv()).has_value();
    }());
  }
};

// Gives a kind just for a single queued end. A stray frame or a second end yields none, so
// comparing the result also checks that nothing else was sent.
std::optional<K> end_kind(const std::vector<zp::ControlMsg>& msgs) {
  if (msgs.size() != 1) return std::nullopt;
  const auto* e = std::get_if<zp::ControlEnd>(&msgs[0]);
  if (!e) return std::nullopt;
  return e->end.kind;
}

}  // namespace

// One second apart falls inside the default grace window and six seconds outside it, so the id
// comparison matters in the first four cases. In the first, this device has the smaller id and
// dialled second: the new session replaces the old, which is told Duplicate. Two sessions of the
// same direction never count as crossed, even at 0 s.
TEST_F(Table, TieBreakAndReplacement) {
  // This device's id is a SHA-256 value, so it lies strictly between the two peers below.
  const zp::Digest bigger = id_of(0xff);   // this device has the smaller id
  const zp::Digest smaller = id_of(0x00);  // this device has the bigger id
  ASSERT_LT(hub->self_id(), bigger);
  ASSERT_GT(hub->self_id(), smaller);
  struct Case {
    const char* name;
    zp::Digest peer;
    bool first_outbound;
    bool second_outbound;
    zp::Clock::duration apart;
    bool second_registered;
    std::optional<K> first_told;  // none: the first keeps its entry untouched
  } cases[] = {
      {"smaller self, dialled second, 1 s", bigger, false, true, 1s, true, K::Duplicate},
      {"smaller self, accepted second, 1 s", bigger, true, false, 1s, false, std::nullopt},
      {"bigger self, accepted second, 1 s", smaller, true, false, 1s, true, K::Duplicate},
      {"bigger self, dialled second, 1 s", smaller, false, true, 1s, false, std::nullopt},
      {"crossed 6 s apart", bigger, true, false, 6s, true, K::Superseded},
      {"crossed 6 s apart, other side", smaller, false, true, 6s, true, K::Superseded},
      {"second inbound at once", bigger, false, false, 0s, true, K::Superseded},
      {"second outbound at once", smaller, true, true, 0s, true, K::Superseded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = reg(0s, c.peer, c.first_outbound);
    ASSERT_TRUE(first.generation);
    auto second = reg(c.apart, c.peer, c.second_outbound);
    EXPECT_EQ(second.generation.has_value(), c.second_registered);
    if (c.first_told) {
      EXPECT_EQ(end_kind(queued(*first.rx)), c.first_told);
      EXPECT_TRUE(closed(*first.rx));  // the table let go of the first session's sender
    } else {
      EXPECT_TRUE(queued(*first.rx).empty());
      // The first session stayed, so it heard nothing, and the refused newcomer's channel was
      // closed instead.
      EXPECT_TRUE(closed(*second.rx));
    }
    // Whichever stayed is the one entry; the first's generation removes it only if it is the first.
    EXPECT_TRUE(hub->is_connected(c.peer));
    hub->unregister_session(c.peer, *first.generation);
    EXPECT_EQ(hub->is_connected(c.peer), c.second_registered);
    // The cases share one hub and reuse two peers, so each must leave no entry behind. The
    // repeated call with the first generation is harmless whichever session stayed.
    if (second.generation) hub->unregister_session(c.peer, *second.generation);
    hub->unregister_session(c.peer, *first.generation);
    EXPECT_FALSE(hub->is_connected(c.peer));
  }
}

TEST_F(Table, GenerationsStartAtOneAndGrow) {
  EXPECT_EQ(reg(0s, id_of(1), true).generation, 1u);
  EXPECT_EQ(reg(0s, id_of(2), true).generation, 2u);
  // The counter is not per device: the replacement for device 1 gets 3, not 2, while the number of
  // sessions stays at two.
  EXPECT_EQ(reg(10s, id_of(1), true).generation, 3u);
  EXPECT_EQ(hub->session_count(), 2u);
}

TEST_F(Table, Freshness) {
  // A tracker that read once, just now (its stamp must not be 0, which means "never").
  auto read_now = [] {
    auto t = std::make_shared<zp::ActivityTracker>();
    std::this_thread::sleep_for(2ms);
    t->note_read();
    return t;
  };
  auto wrote_only = [] {
    auto t = std::make_shared<zp::ActivityTracker>();
    // The pause gets the write stamp off zero too, so a write mistaken for a read would show up as
    // activity.
    std::this_thread::sleep_for(2ms);
    t->note_write();
    return t;
  };
  struct Case {
    const char* name;
    bool outbound;
    // Registration is set against t0 but the question against the present, because the trackers
    // stamp reads with the real clock. In the third case the session is registered at t0 - 90 s
    // and asked about 10 s from now: 100 s old, but read 10 s ago, hence fresh.
    zp::Clock::duration registered;  // relative to t0
    std::shared_ptr<zp::ActivityTracker> activity;
    zp::Clock::duration asked;       // relative to now
    bool want;
  } cases[] = {
      {"accepted 2 s ago", false, 0s, std::make_shared<zp::ActivityTracker>(), 2s, false},
      {"dialled 2 s ago", true, 0s, std::make_shared<zp::ActivityTracker>(), 2s, true},
      {"registered 100 s ago, read 10 s ago", false, -90s, read_now(), 10s, true},
      {"nothing read for 91 s", true, 0s, std::make_shared<zp::ActivityTracker>(), 91s, false},
      {"read 91 s ago, wrote since", false, -10s, wrote_only(), 91s, false},
      {"read 89 s ago", false, -10s, read_now(), 89s, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A device of its own for each case keeps one registration from replacing another.
    const auto dev = id_of(static_cast<std::uint8_t>(0x10 + i));
    ASSERT_TRUE(reg(c.registered, dev, c.outbound, c.activity).generation);
    EXPECT_EQ(hub->session_is_fresh_at(zp::Clock::now() + c.asked, dev), c.want);
  }
  EXPECT_FALSE(hub->session_is_fresh(id_of(0x77)));
}

TEST_F(Table, SendingToSessions) {
  EXPECT_FALSE(hub->send_to_device(id_of(9), {zp::Frame(zp::Frame::Ping{})}, End::of(K::Left)));
  hub->broadcast_frame({zp::Frame(zp::Frame::Ping{})}, End::of(K::Left));  // empty table: nothing happens

  auto a = reg(0s, id_of(1), true);
  auto b = reg(0s, id_of(2), false);
  EXPECT_TRUE(hub->send_to_device(id_of(1), {zp::Frame(zp::Frame::Leave{}), zp::Frame(zp::Frame::Ping{})},
                                  End::of(K::Left)));
  auto got = queued(*a.rx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<zp::ControlSend>(got[0]).frame, zp::Frame(zp::Frame::Leave{}));
  EXPECT_EQ(std::get<zp::ControlSend>(got[1]).frame, zp::Frame(zp::Frame::Ping{}));
  EXPECT_EQ(std::get<zp::ControlEnd>(got[2]).end, End::of(K::Left));
  // The other session must see nothing of a message addressed to device 1.
  EXPECT_TRUE(queued(*b.rx).empty());

  hub->broadcast_frame({}, End::of(K::Moved));
  // The queue was emptied above, so this end stands alone. It also shows that queueing an end does
  // not remove the entry: device 1 was already told Left and is still reached.
  EXPECT_EQ(end_kind(queued(*a.rx)), K::Moved);
  EXPECT_EQ(end_kind(queued(*b.rx)), K::Moved);
}

TEST_F(Table, FailureReportsAreSpaced) {
  const auto ip = boost::asio::ip::make_address("192.168.1.20");
  const auto mapped = boost::asio::ip::make_address("::ffff:192.168.1.20");
  EXPECT_TRUE(hub->should_report_failure_at(t0, ip, id_of(1)));
  // The IPv4-mapped form is reduced to the same key as the plain address, so 59 s is still too
  // soon.
  EXPECT_FALSE(hub->should_report_failure_at(t0 + 59s, mapped, id_of(1)));  // the same address
  EXPECT_TRUE(hub->should_report_failure_at(t0 + 59s, ip, id_of(2)));
  // At exactly 60 s the first pair has expired and is entered anew, while the pair for device 2,
  // entered at 59 s, is still held.
  EXPECT_TRUE(hub->should_report_failure_at(t0 + 60s, ip, id_of(1)));

  // Two pairs are held now; a full gate (1024) reports nothing new until its entries age out.
  for (int i = 0; i < 1022; ++i) {
    // The first two bytes spell out i (258 gives 1, 2), which makes 1022 distinct ids. The last
    // byte keeps them apart from the uniform ids of id_of. With the two pairs held, the gate
    // reaches 1024.
    zp::Digest d{};
    d[0] = static_cast<std::uint8_t>(i >> 8);
    d[1] = static_cast<std::uint8_t>(i);
    d[31] = 0xee;
    ASSERT_TRUE(hub->should_report_failure_at(t0 + 61s, ip, d)) << i;
  }
  // The oldest pair is 3 s old here, so nothing expires and the new pair is turned away without
  // being stored.
  EXPECT_FALSE(hub->should_report_failure_at(t0 + 62s, ip, id_of(3)));
  // The newest stored pair is now 61 s old, so the whole gate empties and the same pair gets
  // through.
  EXPECT_TRUE(hub->should_report_failure_at(t0 + 122s, ip, id_of(3)));
}

TEST_F(Table, RegistrationRelease) {
  auto messages = hub->open_session_messages(io.get_executor());
  auto take_ended = [&]() -> std::optional<zp::SessionEnded> {
    auto m = messages->try_recv();
    if (!m) return std::nullopt;
    // Throws if the message is of another kind, which fails the test.
    return std::get<zp::SessionEnded>(*m);
  };
  {
    zp::SessionRegistration r(hub, id_of(5));
    auto rx = std::make_shared<zp::ControlChannel>(io.get_executor());
    ASSERT_TRUE(r.register_with(true, std::make_shared<zp::ActivityTracker>(), rx));
    EXPECT_TRUE(hub->is_connected(id_of(5)));
  }
  EXPECT_FALSE(hub->is_connected(id_of(5)));
  auto ended = take_ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->device, id_of(5));
  EXPECT_EQ(ended->end, End::with_text(K::Store, "session task ended abnormally"));

  {
    // Never registered, yet its end is still posted: reporting does not depend on having had a
    // table entry.
    zp::SessionRegistration r(hub, id_of(6));
    r.record_end(End::of(K::Timeout));
  }
  ended = take_ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end, End::of(K::Timeout));

  {
    zp::SessionRegistration r(hub, id_of(7));
    r.record_end(End::protocol("expected hello"));
    // Turning the report off wins over a recorded end, so nothing is posted.
    r.set_report(false);
  }
  EXPECT_FALSE(take_ended());

  // A replaced session's release leaves the newer entry in place.
  {
    zp::SessionRegistration old_one(hub, id_of(8));
    auto rx = std::make_shared<zp::ControlChannel>(io.get_executor());
    ASSERT_TRUE(old_one.register_with(false, std::make_shared<zp::ActivityTracker>(), rx));
    // Both sessions are accepted, so they are not crossed whatever their times, and the newer one
    // simply replaces the older.
    EXPECT_TRUE(reg(0s, id_of(8), false).generation);
    old_one.record_end(End::of(K::Superseded));
  }
  // The old registration has been released by now, but its generation no longer matched, so the
  // newer entry survived.
  EXPECT_TRUE(hub->is_connected(id_of(8)));
  ended = take_ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end, End::of(K::Superseded));
}
