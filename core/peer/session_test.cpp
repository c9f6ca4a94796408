#include "core/peer/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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

  // A second dial while the session is fresh does nothing.
  dial_a_from_b();
  run_for(200ms);
  EXPECT_EQ(dial_result, "ok");
  EXPECT_EQ(a.node->links()->session_count(), 1u);
}
