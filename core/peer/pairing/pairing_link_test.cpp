// GCC 12 reports the coroutine frames' sized delete as not matching the aligned allocation it
// pairs with (a false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/peer/conn/dial.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing/dialled_run.hpp"
#include "core/peer/pairing/pairing_test_support.hpp"
#include "core/peer/session.hpp"
#include "core/store/test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zorvane::peer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A node as the desktop opens it, listening on loopback.
struct Node {
  Node(asio::io_context& io, util::BlockingPool& pool, std::string device_id, std::string name) {
    auto device = store::testing::test_device(std::move(device_id));
    device.name = std::move(name);
    store = store::testing::open_test_store(dir.path(), device);
    LinkConfig cfg;
    cfg.grace_window = 2s;
    node = PeerNode::open(io.get_executor(), pool, store, secrets, cfg).value();
    acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    node->links()->set_listen_port(acceptor->local_endpoint().port());
    asio::co_spawn(io, accept_loop(node, pool, acceptor), asio::detached);
    auto config = node->pairing_config();
    config.retry_base = 20ms;
    config.redelivery_window = 1s;
    node->set_pairing_config(config);
  }
  [[nodiscard]] testing::Direct direct() const {
    return {acceptor->local_endpoint(), node->roster()->identity().fingerprint};
  }
  [[nodiscard]] RunPhase phase(const std::string& run) const { return node->pairing_status(run)->phase; }
  store::testing::TempDir dir;
  platform::MemoryCredentialStore secrets;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<PeerNode> node;
  std::shared_ptr<tcp::acceptor> acceptor;
};

class PairingLinks : public ::testing::Test {
 protected:
  void TearDown() override {
    host.node->stop();
    fresh.node->stop();
    run_for(300ms);
  }
  bool run_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (done()) return true;
      run_for(10ms);
    }
    return done();
  }
  void run_for(Clock::duration d) {
    io.restart();
    io.run_for(d);
  }
  bool settled(Node& n, const std::string& run) {
    return run_until([&] { return n.phase(run) >= RunPhase::Done; }, 15s);
  }
  void expect_paired(const std::string& host_run, const std::string& fresh_run) {
    ASSERT_TRUE(settled(host, host_run));
    ASSERT_TRUE(settled(fresh, fresh_run));
    EXPECT_EQ(host.phase(host_run), RunPhase::Done) << host.node->pairing_status(host_run)->failure->debug();
    EXPECT_EQ(fresh.phase(fresh_run), RunPhase::Done) << fresh.node->pairing_status(fresh_run)->failure->debug();
    ASSERT_TRUE(run_until([&] { return fresh.node->roster()->head().has_value(); }, 5s));
    EXPECT_EQ(fresh.node->roster()->head()->digest, host.node->roster()->head()->digest);
    EXPECT_TRUE(host.node->roster()->is_member(fresh.node->roster()->self_id()));
    EXPECT_EQ(fresh.node->role(), PeerRole::GroupMember);
    ASSERT_TRUE(host.store->peer_hash_key());
    EXPECT_EQ(fresh.store->peer_hash_key(), host.store->peer_hash_key());
    EXPECT_EQ(fresh.node->pairing_status(fresh_run)->peer->first, "Desk");
    EXPECT_EQ(host.node->pairing_status(host_run)->peer->first, "Laptop");
    // The new member's session follows the pairing.
    EXPECT_TRUE(run_until([&] { return host.node->is_connected(fresh.node->roster()->self_id()); }, 10s));
  }

  asio::io_context io;
  util::BlockingPool pool{2};
  Node host{io, pool, "01HAAAAAAAAAAAAAAAAAAAAAAA", "Desk"};
  Node fresh{io, pool, "01HBBBBBBBBBBBBBBBBBBBBBBB", "Laptop"};
};

TEST_F(PairingLinks, CodeShownOnTheHostEnteredOnTheNewDevice) {
  ASSERT_TRUE(host.node->create_group());
  auto shown = testing::show_pairing_code(host.node, "h");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(testing::enter_pairing_code(fresh.node, "n", shown->code, host.direct()));
  expect_paired("h", "n");
  EXPECT_FALSE(*fresh.node->pairing_status("n")->this_is_existing);
}

TEST_F(PairingLinks, CodeShownOnTheNewDeviceEnteredOnTheHost) {
  ASSERT_TRUE(host.node->create_group());
  auto shown = testing::show_pairing_code(fresh.node, "n");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(testing::enter_pairing_code(host.node, "h", shown->code, fresh.direct()));
  expect_paired("h", "n");
  EXPECT_TRUE(*host.node->pairing_status("h")->this_is_existing);
}

}  // namespace
}  // namespace zorvane::peer
