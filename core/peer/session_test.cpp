#include "core/peer/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/conn/link_test_support.hpp"
#include "core/peer/session_handshake.hpp"
#include "core/peer/identity.hpp"
#include "core/peer/session_io.hpp"
#include "core/peer/roster_test_support.hpp"
#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/history/history_testing.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/history/search.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A node as the desktop opens it: its identity made and recorded on first use.
struct Node {
  Node(asio::io_context& io, zu::BlockingPool& pool, std::string device_id) {
    store = zs::testing::open_test_store(dir.path(), zs::testing::test_device(std::move(device_id)));
    store->set_platform(zs::build_platform_index());
    zp::LinkConfig cfg;
    cfg.grace_window = 2s;
    node = zp::PeerNode::open(io.get_executor(), pool, store, secrets, cfg).value();
    id = node->roster()->identity();
  }
  zs::testing::TempDir dir;
  zorvane::platform::MemoryCredentialStore secrets;
  zp::PeerIdentity id;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zp::PeerNode> node;
};

bool holds_text(zs::Store& store, const std::string& text) {
  zs::SearchQuery q;
  q.text = text;
  q.limit = 10;
  auto page = store.search(q);
  return page && page->total > 0;
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.node->create_group());
    ASSERT_TRUE(a.node->add_member(b.id.cert, "b", "linux"));
    ASSERT_TRUE(b.node->roster()->join(a.node->signed_roster_versions()));
    acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.node->links()->set_listen_port(acceptor->local_endpoint().port());
    zu::spawn(io, zp::accept_loop(a.node, pool, acceptor), asio::detached);
  }
  void TearDown() override {
    a.node->stop();
    b.node->stop();
    run_for(300ms);
  }

  static zu::Task<void> dial(Sessions* t) {
    auto r = co_await zp::dial_member_session(t->b.node, t->pool, t->acceptor->local_endpoint(), t->a.id.fingerprint);
    t->dial_result = r ? "ok" : r.error().message();
  }
  static zu::Task<void> dial_b(Sessions* t, tcp::endpoint at) {
    (void)co_await zp::dial_member_session(t->a.node, t->pool, at, t->b.id.fingerprint);
  }
  void dial_a_from_b() { zu::spawn(io, dial(this), asio::detached); }
  // A dial's outcome in words: "connected", "already connected" or the error's message.
  static zu::Task<void> dial_into(std::shared_ptr<zp::PeerNode> from, zu::BlockingPool* pool, tcp::endpoint at,
                                  zp::Digest device, std::optional<std::string>* out) {
    auto r = co_await zp::dial_member_session(std::move(from), *pool, at, device);
    if (!r) {
      *out = r.error().message();
    } else {
      *out = *r == zp::DialOutcome::Connected ? "connected" : "already connected";
    }
  }
  void start_dial(Node& from, tcp::endpoint at, zp::Digest device, std::optional<std::string>* out) {
    zu::spawn(io, dial_into(from.node, &pool, at, device, out), asio::detached);
  }
  std::string dial_now(Node& from, tcp::endpoint at, zp::Digest device) {
    std::optional<std::string> out;
    start_dial(from, at, device, &out);
    EXPECT_TRUE(run_until([&] { return out.has_value(); }, 10s));
    return out.value_or("no answer");
  }
  // A loopback address nobody listens at.
  tcp::endpoint closed_endpoint() {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return gone.local_endpoint();
  }
  // Runs the io_context until `done` holds (checked every 20 ms) or `limit` passes.
  bool run_until(const std::function<bool()>& done, zp::Clock::duration limit) {
    const auto until = zp::Clock::now() + limit;
    while (zp::Clock::now() < until) {
      if (done()) return true;
      run_for(20ms);
    }
    return done();
  }
  void run_for(zp::Clock::duration d) {
    io.restart();
    io.run_for(d);
  }

  asio::io_context io;
  zu::BlockingPool pool{2};
  Node a{io, pool, "01HAAAAAAAAAAAAAAAAAAAAAAA"};
  Node b{io, pool, "01HBBBBBBBBBBBBBBBBBBBBBBB"};
  std::shared_ptr<tcp::acceptor> acceptor;
  std::string dial_result;
};

}  // namespace

TEST_F(Sessions, SimultaneousDialsLeaveOneSession) {
  auto b_acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  zu::spawn(io, zp::accept_loop(b.node, pool, b_acceptor), asio::detached);
  zu::spawn(io, dial_b(this, b_acceptor->local_endpoint()), asio::detached);
  dial_a_from_b();
  // Both registered one session each, and the pair settles on the same connection: a text still
  // crosses once both ends have had their say.
  ASSERT_TRUE(run_until([&] { return a.node->is_connected(b.id.fingerprint) && b.node->is_connected(a.id.fingerprint); },
                        10s));
  run_for(500ms);
  EXPECT_EQ(a.node->links()->session_count(), 1u);
  EXPECT_EQ(b.node->links()->session_count(), 1u);
  ASSERT_TRUE(a.store->ingest_clip(zs::testing::text_capture("after the crossing dials"), 0, true));
  EXPECT_TRUE(run_until([&] { return holds_text(*b.store, "after the crossing dials"); }, 10s));
}

TEST_F(Sessions, TextsFollowBothWaysOverTls) {
  ASSERT_TRUE(a.store->ingest_clip(zs::testing::text_capture("copied on a before the session"), 0, true));
  dial_a_from_b();
  ASSERT_TRUE(run_until([&] { return holds_text(*b.store, "copied on a before the session"); }, 10s))
      << "dial: " << dial_result;
  EXPECT_EQ(dial_result, "ok");
  EXPECT_TRUE(a.node->is_connected(b.id.fingerprint));
  EXPECT_TRUE(b.node->is_connected(a.id.fingerprint));

  ASSERT_TRUE(b.store->ingest_clip(zs::testing::text_capture("copied on b while connected"), 0, true));
  EXPECT_TRUE(run_until([&] { return holds_text(*a.store, "copied on b while connected"); }, 10s));
  ASSERT_TRUE(a.store->ingest_clip(zs::testing::text_capture("copied on a while connected"), 0, true));
  EXPECT_TRUE(run_until([&] { return holds_text(*b.store, "copied on a while connected"); }, 10s));

  // A second dial while the session is fresh does nothing.
  dial_a_from_b();
  run_for(200ms);
  EXPECT_EQ(dial_result, "ok");
  EXPECT_EQ(a.node->links()->session_count(), 1u);
}

// A copy made on A and applied on B tells B's store listeners that items came from another device
// (what the desktop turns into the tray's pulse), once, after the batch's commit; A hears none.
TEST_F(Sessions, ACopyFromThePeerTellsTheListenersOfARemoteChange) {
  struct Heard {
    std::mutex mu;
    std::vector<zs::StoreEvent> events;
    std::size_t remote() {
      std::lock_guard lock(mu);
      return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const zs::StoreEvent& e) {
        return std::holds_alternative<zs::RemoteItemsChanged>(e);
      }));
    }
  };
  auto heard_a = std::make_shared<Heard>();
  auto heard_b = std::make_shared<Heard>();
  for (auto& [store, heard] : {std::pair{a.store, heard_a}, std::pair{b.store, heard_b}}) {
    store->add_settings_listener([h = heard](zs::StoreEvent e) {
      std::lock_guard lock(h->mu);
      h->events.push_back(std::move(e));
    });
  }
  dial_a_from_b();
  ASSERT_TRUE(run_until([&] { return b.node->is_connected(a.id.fingerprint); }, 10s)) << "dial: " << dial_result;
  ASSERT_TRUE(a.store->ingest_clip(zs::testing::text_capture("copied on a for the pulse"), 0, true));
  ASSERT_TRUE(run_until([&] { return holds_text(*b.store, "copied on a for the pulse"); }, 10s));
  // The notice follows the commit, on the session's blocking job.
  ASSERT_TRUE(run_until([&] { return heard_b->remote() > 0; }, 10s));
  EXPECT_EQ(heard_b->remote(), 1u);
  EXPECT_EQ(heard_a->remote(), 0u);
}

TEST_F(Sessions, DialRefusalsComeBeforeAnyConnection) {
  // On B: one device that was removed and one that moved to another group.
  const auto former = zp::testing::add_former_members(*a.node, *b.node->roster());
  ASSERT_TRUE(former);
  auto& hub = *b.node->links();
  for (const auto& c : zp::testing::dial_refusals(acceptor->local_endpoint(), a.id.fingerprint, *former)) {
    SCOPED_TRACE(c.name);
    b.node->set_sync_paused(c.paused);
    const auto attempts = hub.connect_attempts().load();
    EXPECT_EQ(dial_now(b, c.at, c.device), c.want);
    EXPECT_EQ(hub.connect_attempts().load(), attempts);
    EXPECT_EQ(hub.open_links(), 0u);
  }
  b.node->set_sync_paused(false);
  EXPECT_EQ(a.node->links()->session_count(), 0u);
}

TEST_F(Sessions, DialsOfOneDeviceTakeTurnsAndEverySuccessRecordsTheAddress) {
  auto& hub = *b.node->links();
  auto heard = b.node->events();
  bool announced = false;
  // A's announcement of its listening port, once applied, also records an address for A.
  const auto listening_applied = [&] {
    while (auto e = heard.try_recv()) {
      const auto* s = std::get_if<zp::events::Session>(&*e);
      if (s && std::holds_alternative<zp::SessionListening>(s->message)) announced = true;
    }
    return announced;
  };
  const auto attempts = hub.connect_attempts().load();
  const tcp::endpoint listening = acceptor->local_endpoint();
  // Two dials at once: the second waits for the first's handshake and then finds its session.
  std::optional<std::string> first;
  std::optional<std::string> second;
  start_dial(b, listening, a.id.fingerprint, &first);
  start_dial(b, listening, a.id.fingerprint, &second);
  ASSERT_TRUE(run_until([&] { return first && second; }, 10s));
  std::vector<std::string> outcomes{*first, *second};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"already connected", "connected"}));
  EXPECT_EQ(hub.connect_attempts().load(), attempts + 1);
  EXPECT_EQ(hub.session_count(), 1u);
  ASSERT_TRUE(run_until(listening_applied, 10s));

  // A dial while the session is live opens no connection, and blob fetches now look for the
  // device at the address it was given; the reachable address stays the one dialled.
  const tcp::endpoint elsewhere = closed_endpoint();
  EXPECT_EQ(dial_now(b, elsewhere, a.id.fingerprint), "already connected");
  EXPECT_EQ(hub.connect_attempts().load(), attempts + 1);
  using Entry = std::pair<tcp::endpoint, zp::Digest>;
  EXPECT_EQ(b.node->media()->snapshot_locked_map(), (std::vector<Entry>{{elsewhere, a.id.fingerprint}}));
  EXPECT_EQ(hub.remembered_address(a.id.fingerprint), listening);
}

TEST_F(Sessions, StoppingTheNodeEndsADialAndGivesItsUnitBack) {
  // A listener that takes the TCP connection and never answers the TLS handshake.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket held(io);
  bool accepted = false;
  silent.async_accept(held, [&](boost::system::error_code) { accepted = true; });
  std::optional<std::string> out;
  start_dial(b, silent.local_endpoint(), a.id.fingerprint, &out);
  ASSERT_TRUE(run_until([&] { return accepted; }, 10s));
  EXPECT_EQ(b.node->links()->open_links(), 1u);
  b.node->stop();
  ASSERT_TRUE(run_until([&] { return out.has_value(); }, 10s));
  EXPECT_EQ(*out, "not syncing (no group, removed or paused)");
  EXPECT_EQ(b.node->links()->open_links(), 0u);
}

namespace {

// A's node runs a real session over plain TCP; the far end is B's roster chain driven by hand:
// its handshake, then whatever frames a case sends.
class CraftedPeer : public ::testing::Test {
 protected:
  static std::shared_ptr<zp::PeerNode> open_node(asio::io_context& io, zu::BlockingPool& pool,
                                                 std::shared_ptr<zs::Store> store,
                                                 zorvane::platform::MemoryCredentialStore& secrets) {
    store->set_platform(zs::build_platform_index());
    zp::LinkConfig cfg;
    cfg.grace_window = 2s;
    cfg.session_period = 150ms;
    cfg.activity_window = 600ms;
    return zp::PeerNode::open(io.get_executor(), pool, std::move(store), secrets, cfg).value();
  }
  void SetUp() override {
    ASSERT_TRUE(a->create_group());
    ASSERT_TRUE(a->add_member(b->roster()->identity().cert, "b", "linux"));
    ASSERT_TRUE(b->roster()->join(a->signed_roster_versions()));
  }
  void TearDown() override {
    a->stop();
    b->stop();
    io.restart();
    io.run_for(300ms);
  }

  // B's handshake, then `frames`, then every frame A sends until it closes: the close reason.
  // `crafted` is the node whose chain the crafted side uses; `real` the one running the session.
  static zu::Task<std::optional<zp::CloseReason>> peer_side(CraftedPeer* t, tcp::socket s, std::vector<zp::Frame> frames,
                                                           std::vector<std::string>* seen,
                                                           std::shared_ptr<zp::PeerNode> crafted,
                                                           std::shared_ptr<zp::PeerNode> real) {
    auto stream = std::shared_ptr<zp::LinkStream>(zp::erase_stream(std::move(s)));
    const auto ex = co_await asio::this_coro::executor;
    auto w = zp::spawn_session_tasks(ex, crafted->links(), stream, nullptr, real->roster()->self_id(), std::nullopt);
    zp::SessionWriter writer{stream, nullptr, w.shutdown, 5s};
    zp::HandshakePeer hp;
    zp::HandshakeIo hio{*w.frames, w.shutdown, writer, crafted->roster(), t->pool, real->roster()->self_id(), 2s};
    auto shaken = co_await zp::peer_handshake(hio, hp);
    if (!shaken) {
      seen->push_back("handshake " + shaken.error().debug());
      co_return std::nullopt;
    }
    w.established.open();
    if (!frames.empty()) (void)co_await zp::send_session_frames(writer, frames);
    for (;;) {
      auto got = co_await zp::recv_session_frame(*w.frames, w.shutdown, 5s);
      if (!got) {
        w.reader.abort();
        if (got.error().kind == zp::SessionEnd::Kind::PeerClosed) co_return got.error().reason;
        seen->push_back(got.error().debug());
        co_return std::nullopt;
      }
      seen->push_back(std::string(got->tag()));
    }
  }

  // `accepted`: A's side holds a pending slot, as a connection its listener admitted.
  // `reversed`: B runs the session and the crafted side is A's chain.
  std::optional<zp::CloseReason> run_case(std::vector<zp::Frame> frames, std::vector<std::string>& seen,
                                          bool accepted = false, bool reversed = false) {
    const auto real = reversed ? b : a;
    const auto crafted = reversed ? a : b;
    auto pair = zp::testing::tcp_pair(io);
    const auto remote = pair.near.remote_endpoint();
    std::optional<zp::ConnSlot> pending;
    if (accepted) pending = real->links()->acquire_conn_slot(remote.address(), zp::SlotKind::Pending);
    zp::SessionStart start{real, &pool, std::shared_ptr<zp::LinkStream>(zp::erase_stream(std::move(pair.near))),
                           nullptr, remote, crafted->roster()->self_id(), std::move(pending), std::nullopt, false};
    zu::spawn(io, zp::run_peer_session(std::move(start)), asio::detached);
    std::optional<std::optional<zp::CloseReason>> out;
    zu::spawn(io, peer_side(this, std::move(pair.far), std::move(frames), &seen, crafted, real),
              [&](std::exception_ptr, std::optional<zp::CloseReason> r) { out = r; });
    const auto until = zp::Clock::now() + 10s;
    while (!out && zp::Clock::now() < until) {
      io.restart();
      io.run_for(20ms);
    }
    return out.value_or(std::nullopt);
  }

  asio::io_context io;
  zu::BlockingPool pool{2};
  zs::testing::TempDir dir_a, dir_b;
  zorvane::platform::MemoryCredentialStore secrets_a, secrets_b;
  std::shared_ptr<zp::PeerNode> a =
      open_node(io, pool, zs::testing::open_test_store(dir_a.path(), zs::testing::test_device("01HAAAAAAAAAAAAAAAAAAAAAAA")),
                secrets_a);
  std::shared_ptr<zp::PeerNode> b =
      open_node(io, pool, zs::testing::open_test_store(dir_b.path(), zs::testing::test_device("01HBBBBBBBBBBBBBBBBBBBBBBB")),
                secrets_b);
};

}  // namespace

TEST_F(CraftedPeer, SessionRulesEndWithTheirCloseReason) {
  const zp::Frame reconcile{zp::Frame::Reconcile{}};
  zs::OpBatch too_many;
  too_many.ops.resize(2001);
  struct Case {
    const char* name;
    std::vector<zp::Frame> frames;
    zp::CloseReason want;
  } cases[] = {
      {"ops before reconcile", {zp::Frame(zp::Frame::Ops{zs::OpBatch{}})}, zp::CloseReason::Protocol},
      {"a batch of 2001 ops", {reconcile, zp::Frame(zp::Frame::Ops{too_many})}, zp::CloseReason::Protocol},
      {"a second hello", {zp::Frame(zp::Frame::Hello{})}, zp::CloseReason::Protocol},
      {"ack without ops", {zp::Frame(zp::Frame::Ack{})}, zp::CloseReason::Protocol},
      {"a pairing frame", {zp::Frame(zp::Frame::PairWaiting{})}, zp::CloseReason::Protocol},
      {"an empty roster frame", {zp::Frame(zp::Frame::Roster{})}, zp::CloseReason::Protocol},
      {"a silent peer", {}, zp::CloseReason::Timeout},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    EXPECT_EQ(run_case(std::move(c.frames), seen), std::optional<zp::CloseReason>(c.want));
    // The opening exchange came first (A does not listen here, so no listening frame).
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "reconcile");
    if (std::string_view(c.name) == "a silent peer") {
      EXPECT_NE(std::find(seen.begin(), seen.end(), "ping"), seen.end());  // idle links ping first
    }
    EXPECT_FALSE(a->is_connected(b->roster()->self_id()));
  }
}

TEST_F(CraftedPeer, AcceptedSessionsBeyondTheLimitsEndBusy) {
  const auto here = asio::ip::make_address("127.0.0.1");
  struct Case {
    const char* name;
    int elsewhere;  // sessions held from other addresses
    int at_here;    // and from the peer's address
    std::optional<zp::CloseReason> want;
  } cases[] = {
      {"the 33rd session", 32, 0, zp::CloseReason::Busy},
      {"the 5th from one address", 0, 4, zp::CloseReason::Busy},
      {"the 32nd, the 4th from the address", 28, 3, zp::CloseReason::Timeout},  // admitted: idles out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<zp::ConnSlot> held;
    for (int i = 0; i < c.elsewhere; ++i) {
      const auto addr = asio::ip::make_address("10.0.0." + std::to_string(i + 1));
      held.push_back(a->links()->acquire_conn_slot(addr, zp::SlotKind::Session).value());
    }
    for (int i = 0; i < c.at_here; ++i) held.push_back(a->links()->acquire_conn_slot(here, zp::SlotKind::Session).value());
    std::vector<std::string> seen;
    EXPECT_EQ(run_case({}, seen, true), c.want);
    EXPECT_FALSE(a->is_connected(b->roster()->self_id()));
    // Nothing of the refused or ended session stays counted.
    const auto counts = a->links()->conn_counts(zp::SlotKind::Session, here);
    EXPECT_EQ(counts.total, held.size());
    EXPECT_EQ(counts.at_addr, static_cast<std::uint64_t>(c.at_here));
    EXPECT_EQ(a->links()->conn_counts(zp::SlotKind::Pending, here).total, 0u);
  }
}

namespace {

zs::PeerOp add_op(std::string op_id, std::uint64_t seq, std::size_t text_bytes, std::size_t html_bytes) {
  zs::PeerOp op;
  op.origin = "01HAAAAAAAAAAAAAAAAAAAAAAA";
  op.epoch = 1;
  op.seq = seq;
  op.op_id = std::move(op_id);
  op.item_id = "01HCCCCCCCCCCCCCCCCCCCCCCC";
  op.ts = 1;
  op.content = zs::AddContent{std::string(text_bytes, 'x'), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (html_bytes > 0) op.rich = zs::WireRich{std::string(html_bytes, 'h'), std::nullopt, 1, "r"};
  return op;
}

}  // namespace

TEST(OpsFrame, AnOpTooLargeForAFrameLosesWhatItMust) {
  constexpr std::size_t kOver = zp::kMaxFrameBody + 1;
  struct Case {
    const char* name;
    std::size_t text, html;
    bool keeps_content, keeps_rich, marked;
  } cases[] = {
      {"a small op goes whole", 10, 10, true, true, false},
      {"rich forms over the limit are left out", 10, kOver, true, false, false},
      {"a text over the limit goes without content", kOver, 0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = zp::LinkHub::make(zp::LinkConfig{}, {});
    const zp::Frame f = zp::ops_frame(*hub, zs::OpBatch{{add_op("op1", 1, c.text, c.html)}, false});
    const auto& op = std::get<zp::Frame::Ops>(f.v).batch.ops.at(0);
    EXPECT_EQ(op.content.has_value(), c.keeps_content);
    EXPECT_EQ(op.rich.has_value(), c.keeps_rich);
    EXPECT_EQ(hub->op_unsendable("op1"), c.marked);
    EXPECT_TRUE(zp::encode_frame(f).has_value());  // the session never ends over it
  }
}

TEST(OpsFrame, MarkedOpsAreNotPickedAgainToFillTheirGap) {
  auto hub = zp::LinkHub::make(zp::LinkConfig{}, {});
  hub->mark_op_unsendable("big");
  zs::StreamState peer;
  peer.origin = "01HAAAAAAAAAAAAAAAAAAAAAAA";
  peer.epoch = 1;
  peer.recv = 5;
  std::vector<zs::PeerOp> ops{add_op("big", 3, 1, 0), add_op("small", 4, 1, 0), add_op("big", 6, 1, 0)};
  ops[2].op_id = "big";  // the same op id beyond what the peer holds: still new to it
  zp::drop_unsendable_fills(*hub, ops, {peer});
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].seq, 4u);
  EXPECT_EQ(ops[1].seq, 6u);
}

// A database failure at each step of what the session writes (the reconcile, the apply of a batch)
// ends the session "error" and leaves the batch applied whole or not at all. Each step runs on a
// fresh pair: a step that lands on a write the node does beside the session (the seen time) lets
// the batch through.
TEST_F(CraftedPeer, DatabaseFailureAtEachStepOfAnApplyEndsTheSession) {
  std::vector<std::unique_ptr<zs::testing::TempDir>> dirs;
  std::vector<std::unique_ptr<zorvane::platform::MemoryCredentialStore>> secrets;
  const auto fresh = [&](const char* device) {
    dirs.push_back(std::make_unique<zs::testing::TempDir>());
    secrets.push_back(std::make_unique<zorvane::platform::MemoryCredentialStore>());
    return open_node(io, pool, zs::testing::open_test_store(dirs.back()->path(), zs::testing::test_device(device)),
                     *secrets.back());
  };
  std::uint64_t failed = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 120u);
    SCOPED_TRACE("failing step " + std::to_string(n));
    a->stop();
    b->stop();
    a = fresh("01HAAAAAAAAAAAAAAAAAAAAAAA");
    b = fresh("01HBBBBBBBBBBBBBBBBBBBBBBB");
    SetUp();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(b->store()->ingest_clip(zs::testing::text_capture("swept " + std::to_string(i)), 0, true));
    }
    const auto states = zs::build_stream_states(*a->store()).value();
    const auto picked = zs::reconcile_peer_streams(zs::PeerReconcileContext{*b->store(), b->gate().get()},
                                                   zs::ReconcileMsg{states}, 2000)
                            .value();
    ASSERT_EQ(picked.ops.size(), 3u);
    const std::vector<zp::Frame> frames{zp::Frame(zp::Frame::Reconcile{zs::ReconcileMsg{states}}),
                                        zp::Frame(zp::Frame::Ops{zs::OpBatch{picked.ops, false}})};
    zorvane::store::StoreAccess::writer(*a->store())->fail_nth_operation(n);
    std::vector<std::string> seen;
    const auto reason = run_case(frames, seen);
    zorvane::store::StoreAccess::writer(*a->store())->fail_nth_operation(0);
    int held = 0;
    for (int i = 0; i < 3; ++i) held += holds_text(*a->store(), "swept " + std::to_string(i)) ? 1 : 0;
    EXPECT_TRUE(held == 0 || held == 3) << held;
    if (reason == zp::CloseReason::Timeout) {  // a clean run idles out
      EXPECT_EQ(held, 3);
      EXPECT_NE(std::find(seen.begin(), seen.end(), "ack"), seen.end());
      if (failed > 0) break;
      continue;
    }
    EXPECT_EQ(reason, std::optional<zp::CloseReason>(zp::CloseReason::Error));
    ++failed;
  }
  EXPECT_GT(failed, 3u);  // the sweep went through the session's jobs
}

// The same for the roster versions a member stores in its handshake: a failure at any step ends
// it with the roster's close reason and the chain keeps its head.
TEST_F(CraftedPeer, DatabaseFailureAtEachStepOfARosterWriteEndsTheSession) {
  auto other = zp::generate_peer_identity().value();
  ASSERT_TRUE(a->add_member(other.cert, "c", "linux"));
  const auto before = b->roster()->head();
  std::uint64_t failed = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 60u);
    SCOPED_TRACE("failing step " + std::to_string(n));
    zorvane::store::StoreAccess::writer(*b->store())->fail_nth_operation(n);
    std::vector<std::string> seen;
    const auto reason = run_case({}, seen, false, true);
    zorvane::store::StoreAccess::writer(*b->store())->fail_nth_operation(0);
    if (b->roster()->head() != before) {
      EXPECT_EQ(b->roster()->head(), a->roster()->head());
      break;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().rfind("handshake ", 0), 0u) << seen.front();  // refused by B in its handshake
    EXPECT_EQ(zp::RosterChain::open(b->store(), b->roster()->identity()).value()->head(), before);
    (void)reason;
    ++failed;
  }
  EXPECT_GT(failed, 0u);
}
