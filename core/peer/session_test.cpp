#include "core/peer/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/peer/conn/link_test_support.hpp"
#include "core/peer/session_handshake.hpp"
#include "core/peer/session_io.hpp"
#include "core/store/history_testing.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "core/store/test_support.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::util;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A node as the desktop opens it: its identity made and recorded on first use.
struct Node {
  Node(asio::io_context& io, zu::BlockingPool& pool, std::string device_id) {
    store = zs::testing::open_test_store(dir.path(), zs::testing::test_device(std::move(device_id)));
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
    asio::co_spawn(io, zp::accept_loop(a.node, pool, acceptor), asio::detached);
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
  void dial_a_from_b() { asio::co_spawn(asio::make_strand(io), dial(this), asio::detached); }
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
  zs::set_store_platform(zs::build_platform_index());
  auto b_acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, zp::accept_loop(b.node, pool, b_acceptor), asio::detached);
  asio::co_spawn(asio::make_strand(io), dial_b(this, b_acceptor->local_endpoint()), asio::detached);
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
  zs::set_store_platform(zs::build_platform_index());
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

namespace {

// A's node runs a real session over plain TCP; the far end is B's roster chain driven by hand:
// its handshake, then whatever frames a case sends.
class CraftedPeer : public ::testing::Test {
 protected:
  static std::shared_ptr<zp::PeerNode> open_node(asio::io_context& io, zu::BlockingPool& pool,
                                                 std::shared_ptr<zs::Store> store,
                                                 zorvane::platform::MemoryCredentialStore& secrets) {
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
  static zu::Task<std::optional<zp::CloseReason>> peer_side(CraftedPeer* t, tcp::socket s, std::vector<zp::Frame> frames,
                                                           std::vector<std::string>* seen) {
    auto stream = std::shared_ptr<zp::LinkStream>(zp::erase_stream(std::move(s)));
    const auto ex = co_await asio::this_coro::executor;
    auto w = zp::spawn_session_tasks(ex, t->b->links(), stream, nullptr, t->a->roster()->self_id(), std::nullopt);
    zp::SessionWriter writer{stream, nullptr, w.shutdown, 5s};
    zp::HandshakePeer hp;
    zp::HandshakeIo hio{*w.frames, w.shutdown, writer, t->b->roster(), t->pool, t->a->roster()->self_id(), 2s};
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

  std::optional<zp::CloseReason> run_case(std::vector<zp::Frame> frames, std::vector<std::string>& seen) {
    auto pair = zp::testing::tcp_pair(io);
    const auto remote = pair.near.remote_endpoint();
    zp::SessionStart start{a, &pool, std::shared_ptr<zp::LinkStream>(zp::erase_stream(std::move(pair.near))),
                           nullptr, remote, b->roster()->self_id(), std::nullopt, std::nullopt, false};
    asio::co_spawn(asio::make_strand(io), zp::run_peer_session(std::move(start)), asio::detached);
    std::optional<std::optional<zp::CloseReason>> out;
    asio::co_spawn(io, peer_side(this, std::move(pair.far), std::move(frames), &seen),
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
