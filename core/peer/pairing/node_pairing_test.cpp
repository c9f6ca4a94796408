#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/peer/node.hpp"
#include "core/store/test_support.hpp"
#include "core/util/encoding.hpp"
#include "crypto/pairing_code.hpp"

namespace zorvane::peer {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

const std::vector<PeerIdentity>& ids() {
  static const std::vector<PeerIdentity> v = [] {
    std::vector<PeerIdentity> out;
    for (int i = 0; i < 2; ++i) out.push_back(generate_peer_identity().value());
    return out;
  }();
  return v;
}

class NodePairingTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    thread_ = std::thread([this] { io_.run(); });
    auto n = PeerNode::open_with_identity(io_.get_executor(), pool_, store_, ids()[0], LinkConfig{});
    ASSERT_TRUE(n.has_value());
    node_ = *n;
    rx_.emplace(node_->events());
  }
  void TearDown() override {
    rx_.reset();
    node_->stop();
    node_.reset();
    work_.reset();
    thread_.join();
    pool_.shutdown();
  }
  // Events other than GroupChanged, which the message task sends whenever it gets to it.
  std::vector<PeerEvent> drain() {
    std::vector<PeerEvent> out;
    while (auto e = rx_->try_recv()) {
      if (!std::holds_alternative<events::GroupChanged>(*e)) out.push_back(std::move(*e));
    }
    return out;
  }
  template <class E>
  std::size_t count(const std::vector<PeerEvent>& events) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [](const PeerEvent& e) { return std::holds_alternative<E>(e); }));
  }
  // A pending request of a device that asked this host.
  JoinRegistration ask(std::uint8_t device) {
    std::optional<std::string> group;
    if (auto s = node_->status()) group = s->group;
    auto lock = node_->lock_join_state();
    DeviceId d{};
    d.fill(device);
    JoinEffects effects;
    auto r = register_join_request(node_->join_state(lock), NewJoinRequest{d, "Phone", "android", d, d, "1234"}, group,
                                   node_->pairing_config(), std::chrono::steady_clock::now(), 0,
                                   "req" + std::to_string(device), [](const std::string&) { return false; }, effects);
    EXPECT_TRUE(std::holds_alternative<JoinRegistration>(r));
    return std::get<JoinRegistration>(r);
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  util::BlockingPool pool_{2};
  std::shared_ptr<PeerNode> node_;
  std::optional<PeerEvents::Receiver> rx_;
};

TEST_F(NodePairingTest, JoinAnswersOnlyOnTheHost) {
  // Not the host (a request left from before): refused, and every request held is answered
  // join_rejected.
  auto stray = std::make_shared<JoinAnswerWatch>(JoinAnswer{});
  {
    auto lock = node_->lock_join_state();
    JoinRequest left;
    left.id = "req5";
    left.answer = stray;
    left.deadline = std::chrono::steady_clock::now() + 1h;
    node_->join_state(lock).requests.push_back(std::move(left));
  }
  EXPECT_EQ(node_->respond_join_request("req5", true).error().message(), "only the host can do this");
  EXPECT_EQ(stray->get(), (JoinAnswer{1, JoinAnswer::State::Closed, CloseReason::JoinRejected}));
  EXPECT_TRUE(node_->pending_join_requests().empty());

  ASSERT_TRUE(node_->create_group());
  (void)drain();
  const auto a = ask(1);
  const auto b = ask(2);
  ASSERT_EQ(node_->pending_join_requests().size(), 2u);
  EXPECT_EQ(node_->pending_join_requests()[0].verify_code, "1234");
  ASSERT_TRUE(node_->respond_join_request("req1", true));
  EXPECT_EQ(a.answer->get().state, JoinAnswer::State::Approved);
  EXPECT_EQ(node_->respond_join_request("req1", true).error().message(), "pairing failed: Expired");
  ASSERT_TRUE(node_->respond_join_request("req2", false));
  EXPECT_EQ(b.answer->get().reason, CloseReason::JoinRejected);
  EXPECT_TRUE(node_->pending_join_requests().empty());
  EXPECT_EQ(count<events::JoinRequestsChanged>(drain()), 2u);
}

TEST_F(NodePairingTest, NearbyHostsAnnounceOnlyWhileScanning) {
  DeviceId host{};
  host.fill(7);
  const std::vector<ip::tcp::endpoint> addrs = {ip::tcp::endpoint(ip::make_address("192.168.1.4"), 4000)};
  node_->upsert_nearby_host(host, "Desk", "linux", addrs);
  node_->upsert_nearby_host(ids()[0].fingerprint, "Me", "linux", addrs);  // this device
  EXPECT_EQ(count<events::NearbyHostsChanged>(drain()), 0u);
  node_->set_join_scan(true);
  ASSERT_EQ(node_->nearby_hosts().size(), 1u);
  node_->upsert_nearby_host(host, "Desk 2", "linux", addrs);
  node_->remove_nearby_host_not_self(host);
  EXPECT_EQ(node_->other_devices_seen(), 1u);
  node_->remove_nearby_host(host);
  EXPECT_EQ(count<events::NearbyHostsChanged>(drain()), 3u);
}

TEST_F(NodePairingTest, HostAdvertisementOnlyOnTheHost) {
  store_->set_local_device(store::LocalDevice{"x", " Work\x01 PC ", "Linux Mint"});
  EXPECT_FALSE(node_->host_advertisement());
  ASSERT_TRUE(node_->create_group());  // the only member advertises too
  const auto ad = node_->host_advertisement();
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->name, "Work PC");
  EXPECT_EQ(ad->platform, "linuxmint");
}

TEST_F(NodePairingTest, StatusCancelAndTheMemberOfAFailedRun) {
  EXPECT_EQ(node_->pairing_status("none").error().message(), "no such pairing");
  ASSERT_TRUE(node_->create_group());
  const auto code = *crypto::generate_pairing_code();
  auto run = LanPairing::make(crypto::derive_pair_session_id(code), code, true, node_->pairing_config(), 0);
  run.this_is_existing = true;
  node_->pairing_table().insert("r1", std::move(run));
  (void)drain();
  // The new member was added and its delivery built; then the delivery fails.
  ASSERT_TRUE(node_->add_member(ids()[1].cert, "Laptop", "linux"));
  ASSERT_EQ(node_->pairing_table().set_delivery("r1", {1}, ids()[1].fingerprint, 30s), true);
  ASSERT_TRUE(node_->pairing_table().store_delivery("r1", ids()[1].fingerprint, {2}));
  node_->cancel_pairing("r1");  // ignored once the delivery exists
  EXPECT_EQ(node_->pairing_status("r1")->phase, RunPhase::WaitingPeer);
  node_->pairing_table().end_with("r1", PairingFailureKind::DeliveryFailed);
  const auto status = node_->pairing_status("r1");
  EXPECT_EQ(status->phase, RunPhase::Failed);
  EXPECT_EQ(status->failure, failure_of(PairingFailureKind::DeliveryFailed));
  EXPECT_FALSE(node_->roster()->is_member(ids()[1].fingerprint));
  const auto events = drain();
  EXPECT_EQ(count<events::PairingChanged>(events), 1u);
  EXPECT_EQ(count<events::PairingWithdrawn>(events), 1u);
}

}  // namespace
}  // namespace zorvane::peer
