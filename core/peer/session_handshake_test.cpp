/*
 * Runs the LAN handshake over connected plain TCP socket pairs, with real stores and signed roster
 * chains behind it. Some tests put a genuine device on both ends and check which side catches up
 * and how each one ends. The rest script one end as prepared bytes and check the exact end the
 * real side returns. A single io_context drives the coroutines of a test, and the fixture's three
 * devices start from a group at versions 3, 3 and 2.
 */
#include "core/peer/session_handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "base/text.hpp"
#include "core/peer/conn/link_hub.hpp"
#include "core/peer/conn/link_test_support.hpp"
#include "core/peer/wire/frame_stream.hpp"
#include "core/peer/session_end.hpp"
#include "core/store/test_support.hpp"
#include "base/encoding.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using End = zp::SessionEnd;
using K = End::Kind;
using Result = tl::expected<void, End>;

namespace {

// Results are compared as text, so a protocol end has to match in its message as well as in its
// kind.
std::string outcome(const Result& r) { return r ? "ok" : r.error().debug(); }
const Result kOk;

// Drives the context until this one task is done and returns its value, or rethrows the exception
// it ended with. It can be called repeatedly on the same context.
template <class T>
T run_until_done(asio::io_context& io, zu::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  zu::spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
    // The session readers spawned on the same context may still be waiting for input; without the
    // stop, run() would go on for as long as they have work.
    io.stop();
  });
  // The previous call left the context stopped, and run() on a stopped context returns at once,
  // before the task could finish.
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Key generation is the slow part: a few identities made once.
const zp::PeerIdentity& identity(std::size_t i) {
  // Built on the first call and shared by the whole test binary. Valid indexes are 0 to 23; at()
  // throws beyond that instead of handing out a bad reference.
  static const std::vector<zp::PeerIdentity> v = [] {
    std::vector<zp::PeerIdentity> out;
    for (int n = 0; n < 24; ++n) out.push_back(zp::generate_peer_identity().value());
    return out;
  }();
  return v.at(i);
}

// A device with its own identity, store directory and roster chain. Two devices made from the same
// index share an identity but not a store, so their chains can diverge.
struct Device {
  explicit Device(std::size_t i) : id(identity(i)) {
    store = zs::testing::open_test_store(dir.path());
    chain = zp::RosterChain::open(store, id).value();
  }
  // Declared first so that it is destroyed last, after this device has dropped its references to
  // the chain and the store opened inside it.
  zs::testing::TempDir dir;
  zp::PeerIdentity id;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zp::RosterChain> chain;
};

// One end of a connection with its reader running.
struct End_ {
  // The initialisers depend on the member order: the socket is moved into stream first, then the
  // wiring and the writer both use that stream. The fingerprint is passed in by hand, as a plain
  // TCP socket has no certificate to take it from.
  End_(asio::io_context& io, std::shared_ptr<zp::LinkHub> hub, tcp::socket s, const zp::Digest& peer)
      : stream(zp::erase_stream(std::move(s))),
        wiring(zp::spawn_session_tasks(io.get_executor(), hub, stream, nullptr, peer, std::nullopt)),
        writer{stream, nullptr, hub->shutdown_token(), 5s} {}
  std::shared_ptr<zp::LinkStream> stream;
  zp::SessionWiring wiring;
  zp::SessionWriter writer;
  zp::HandshakePeer peer;
};

// Index 0 is the host A, 1 is B and 2 is C. The tests take identities from 3 upwards for
// additional members and strangers.
class Handshake : public ::testing::Test {
 protected:
  // A creates the group (v1), adds C (v2) and B (v3); C joins with v1..v2, B with v1..v3.
  void SetUp() override {
    ASSERT_TRUE(a.chain->create());
    ASSERT_TRUE(a.chain->add_member(c.id.cert, "c", "linux"));
    // Copied before B is added, so it ends at v2. Taken one line later it would include v3, and C
    // would no longer start behind the others.
    const auto upto_c = a.chain->signed_versions();
    ASSERT_TRUE(a.chain->add_member(b.id.cert, "b", "linux"));
    ASSERT_TRUE(b.chain->join(a.chain->signed_versions()));
    ASSERT_TRUE(c.chain->join(upto_c));
  }

  // The end and the device are taken by reference and must outlive the task. Callers run it to
  // completion while both are still in scope.
  zu::Task<Result> handshake(End_& e, Device& d, const zp::Digest& peer, zp::Clock::duration timeout = 2s) {
    zp::HandshakeIo io{*e.wiring.frames, e.wiring.shutdown, e.writer, d.chain, pool, peer, timeout};
    co_return co_await zp::peer_handshake(io, e.peer);
  }
  // As the session does after a failed handshake: the close frame of its end.
  zu::Task<Result> handshake_and_close(End_& e, Device& d, const zp::Digest& peer) {
    // The handshake only returns its end, so the close frame has to be sent here; it is what lets
    // the other side report PeerClosed with a reason.
    auto r = co_await handshake(e, d, peer);
    if (!r) (void)co_await zp::close_session_stream(*e.stream, zp::close_reason_of(r.error()));
    co_return r;
  }

  // Both ends' results.
  std::pair<Result, Result> between(Device& x, Device& y) {
    auto pair = zp::testing::tcp_pair(io);
    End_ ex(io, hub, std::move(pair.near), y.id.fingerprint);
    End_ ey(io, hub, std::move(pair.far), x.id.fingerprint);
    auto both = run_until_done(io, [&]() -> zu::Task<std::pair<Result, Result>> {
      using namespace asio::experimental::awaitable_operators;
      // Both ends must run at the same time, since each waits for frames the other sends. A
      // refusal is a returned value, not an exception, so it does not cancel the other side and
      // both results are collected.
      auto [rx, ry] =
          co_await (handshake_and_close(ex, x, y.id.fingerprint) && handshake_and_close(ey, y, x.id.fingerprint));
      co_return std::pair<Result, Result>{std::move(rx), std::move(ry)};
    }());
    // The readers outlive a finished handshake, so they are stopped before the two ends go out of
    // scope.
    ex.wiring.reader.abort();
    ey.wiring.reader.abort();
    return both;
  }

  asio::io_context io;
  zu::BlockingPool pool{2};
  std::shared_ptr<zp::LinkHub> hub = zp::LinkHub::make(zp::LinkConfig{}, {});
  Device a{0}, b{1}, c{2};
};

}  // namespace

// A and B both hold v1 to v3 from the setup, so neither has versions to send.
TEST_F(Handshake, EqualChainsMeetAtOnce) {
  auto [ra, rb] = between(a, b);
  // The streamed text is evaluated only if the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(ra) << ra.error().debug();
  EXPECT_TRUE(rb) << rb.error().debug();
}

// B serves C in the first round and the host does in the second, where the dialling order is also
// swapped: the side behind is passed second, then first.
TEST_F(Handshake, TheSideBehindCatchesUpWhicheverIsAhead) {
  // B (a member, not the host) is ahead of C; then the host gets 20 versions ahead of both, more
  // than one roster frame holds.
  auto [rb, rc] = between(b, c);
  ASSERT_TRUE(rb) << rb.error().debug();
  ASSERT_TRUE(rc) << rc.error().debug();
  EXPECT_EQ(c.chain->head(), b.chain->head());

  // Indexes 3 to 22 add 20 members, one version each, taking A from v3 to v23. C is at v3 by now
  // and lacks v4 to v23.
  for (std::size_t i = 3; i < 23; ++i) ASSERT_TRUE(a.chain->add_member(identity(i).cert, "x", "linux"));
  auto [rc2, ra] = between(c, a);
  ASSERT_TRUE(rc2) << rc2.error().debug();
  ASSERT_TRUE(ra) << ra.error().debug();
  EXPECT_EQ(c.chain->head(), a.chain->head());
  EXPECT_EQ(c.chain->head()->version, 23u);
}

TEST_F(Handshake, ARemovedMemberGetsTheVersionsUpToItsRemoval) {
  // C still holds only v2 here, so it has to receive v3 as well as its own removal in v4.
  ASSERT_TRUE(a.chain->remove_member(c.id.device_id()));  // v4
  ASSERT_TRUE(a.chain->add_member(identity(3).cert, "d", "linux"));  // v5: not for C
  auto [ra, rc] = between(a, c);
  EXPECT_EQ(outcome(ra), "Removed");
  EXPECT_EQ(outcome(rc), "PeerClosed(Removed)");
  // Stopping at 4 rather than 5 shows that the version made after the removal was withheld.
  EXPECT_EQ(c.chain->head()->version, 4u);
  EXPECT_TRUE(c.chain->self_removed());

  // Once it holds its removal, it is told so at once.
  auto [ra2, rc2] = between(a, c);
  EXPECT_EQ(outcome(ra2), "Removed");
}

namespace {

// Each hello field is free, so a case can falsify one of them and keep the others valid.
std::string hello_bytes(std::uint32_t v, std::string device, std::string group, std::uint64_t version, zp::Digest head) {
  return zp::testing::encoded(zp::Frame(zp::Frame::Hello{v, std::move(device), std::move(group), version, head}));
}
std::string bytes_of(const zp::Frame& f) { return zp::testing::encoded(f); }

}  // namespace

TEST_F(Handshake, RefusalsOfACraftedPeer) {
  const auto head = *a.chain->head();
  const std::string b_hex = b.id.device_id();
  // The true digest of v1, so that a peer claiming to be at v1 is taken as behind on the same
  // chain.
  const auto v1 = a.chain->digest_of(1).value();
  zp::Digest other{};
  other.fill(7);
  const zp::Frame ping{zp::Frame::Ping{}};
  const zp::Frame blob_open{zp::Frame::BlobOpen{}};
  const zp::Frame reconcile{zp::Frame::Reconcile{}};
  const std::string upper = zorvane::base::to_ascii_upper(b_hex);
  // A is at v3 and this peer claims v1, so A serves it and handles the frames that follow. The
  // only want in range is 2: 1 is too low and 3 is past 1 + 1. An ack of 1 repeats what the hello
  // already said.
  const auto behind = hello_bytes(3, b_hex, head.group, 1, v1);
  // A branch A never holds: A's own identity on another store, signing from version 2 on.
  Device fork{0};
  // Only v1 is shared. The same identity signs from there, so the versions that follow are validly
  // signed yet differ from A's own.
  ASSERT_TRUE(fork.chain->join({a.chain->signed_versions().front()}));
  // Indexes 3 to 6 add four versions, which brings the fork to v5'.
  for (std::size_t i = 3; i < 7; ++i) ASSERT_TRUE(fork.chain->add_member(identity(i).cert, "f", "linux"));
  // Position n holds version n + 1: forked[3] is v4' and forked[4] is v5'. A peer that announced
  // version 4 therefore oversteps by sending forked[4].
  const auto forked = fork.chain->signed_versions();  // v1, then v2'..v5'
  // held[1] and held[2] are v2 and v3, which A already has, so a roster made of them brings
  // nothing new.
  const auto held = a.chain->signed_versions();
  const auto roster_of = [](std::vector<zp::SignedRoster> vs) { return bytes_of(zp::Frame(zp::Frame::Roster{std::move(vs)})); };
  // One scripted peer: the bytes it sends, the fingerprint the handshake is told its certificate
  // has, and the expected result. The fingerprint is separate from the hello so the two can
  // disagree.
  struct Case {
    const char* name;
    std::string bytes;
    zp::Digest peer;
    Result want;
  } cases[] = {
      {"not a hello", bytes_of(ping), b.id.fingerprint, tl::unexpected(End::protocol("expected hello"))},
      {"blob_open twice", bytes_of(blob_open) + bytes_of(blob_open), b.id.fingerprint,
       tl::unexpected(End::protocol("expected hello"))},
      {"blob_open then hello", bytes_of(blob_open) + hello_bytes(3, b_hex, head.group, head.version, head.digest),
       b.id.fingerprint, Result()},
      {"other protocol version", hello_bytes(4, b_hex, head.group, head.version, head.digest), b.id.fingerprint,
       tl::unexpected(End::protocol("version 4"))},
      {"fingerprint in upper case", hello_bytes(3, upper, head.group, head.version, head.digest), b.id.fingerprint,
       tl::unexpected(End::protocol("device id is not the certificate's fingerprint"))},
      {"another device's id", hello_bytes(3, c.id.device_id(), head.group, head.version, head.digest),
       b.id.fingerprint, tl::unexpected(End::protocol("device id is not the certificate's fingerprint"))},
      {"other group", hello_bytes(3, b_hex, std::string(32, 'f'), head.version, head.digest), b.id.fingerprint,
       tl::unexpected(End::of(K::OtherGroup))},
      {"same version, other digest", hello_bytes(3, b_hex, head.group, head.version, other), b.id.fingerprint,
       tl::unexpected(End::of(K::RosterMismatch))},
      {"never a member", hello_bytes(3, identity(5).device_id(), head.group, head.version, head.digest),
       identity(5).fingerprint, tl::unexpected(End::of(K::NotMember))},
      {"want below 2", behind + bytes_of(zp::Frame(zp::Frame::RosterWant{1})), b.id.fingerprint,
       tl::unexpected(End::protocol("roster want out of range"))},
      {"want beyond its version + 1", behind + bytes_of(zp::Frame(zp::Frame::RosterWant{3})), b.id.fingerprint,
       tl::unexpected(End::protocol("roster want out of range"))},
      {"want asked twice", behind + bytes_of(zp::Frame(zp::Frame::RosterWant{2})) +
                               bytes_of(zp::Frame(zp::Frame::RosterWant{2})),
       b.id.fingerprint, tl::unexpected(End::protocol("roster want asked before"))},
      {"ack with another digest", behind + bytes_of(zp::Frame(zp::Frame::RosterAck{2, other})), b.id.fingerprint,
       tl::unexpected(End::of(K::RosterMismatch))},
      {"ack without progress", behind + bytes_of(zp::Frame(zp::Frame::RosterAck{1, v1})), b.id.fingerprint,
       tl::unexpected(End::protocol("roster ack without progress"))},
      {"second reconcile", behind + bytes_of(reconcile) + bytes_of(reconcile), b.id.fingerprint,
       tl::unexpected(End::protocol("second reconcile in handshake"))},
      {"ping while served", behind + bytes_of(ping), b.id.fingerprint,
       tl::unexpected(End::protocol("unexpected frame in handshake"))},
      {"ahead, then not a roster", hello_bytes(3, b_hex, head.group, 9, other) + bytes_of(ping), b.id.fingerprint,
       tl::unexpected(End::protocol("unexpected frame in handshake"))},
      {"ahead, an empty roster", hello_bytes(3, b_hex, head.group, 9, other) + bytes_of(zp::Frame(zp::Frame::Roster{})),
       b.id.fingerprint, tl::unexpected(End::protocol("roster frame of 0 versions"))},
      {"ahead, then only versions A holds", hello_bytes(3, b_hex, head.group, 9, other) + roster_of({held[1], held[2]}),
       b.id.fingerprint, tl::unexpected(End::protocol("roster without progress"))},
      // A's v4 want meets a version of another branch; as the host since v2 it asks for the
      // peer's branch from there, which runs past the version the peer announced.
      {"a branch longer than announced",
       hello_bytes(3, b_hex, head.group, 4, other) + roster_of({forked[3]}) +
           roster_of({forked[1], forked[2], forked[3], forked[4]}),
       b.id.fingerprint, tl::unexpected(End::protocol("more versions than announced"))},
      {"silent after its hello", behind, b.id.fingerprint, tl::unexpected(End::of(K::Timeout))},
      {"closes", bytes_of(zp::Frame(zp::Frame::Close{zp::CloseReason::Busy})), b.id.fingerprint,
       tl::unexpected(End::peer_closed(zp::CloseReason::Busy))},
  };
  // The cases share device A, and head was read once before the loop, so they rely on A still
  // being at v3 when each one starts.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto pair = zp::testing::tcp_pair(io);
    // The whole script is written before anything reads it and waits in the socket buffers, so it
    // has to stay small enough for this blocking write to return.
    asio::write(pair.far, asio::buffer(cs.bytes));
    End_ e(io, hub, std::move(pair.near), cs.peer);
    // The short timeout is what the silent peer's case waits out in full; the scripted far end
    // stays open and never answers A.
    auto r = run_until_done(io, handshake(e, a, cs.peer, 300ms));
    e.wiring.reader.abort();
    EXPECT_EQ(outcome(r), outcome(cs.want));
    if (std::string_view(cs.name) == "blob_open then hello") {
      EXPECT_TRUE(e.peer.blob_link);
    }
    // A's hello went out first, whatever came after.
    auto first = zp::read_frame(pair.far, zp::kMaxFrameBody);
    // Read from the far end after the handshake is over. A's frame is still buffered there, even
    // where A refused the peer's very first frame.
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->frame.get_if<zp::Frame::Hello>());
  }
}
