/*
 * Runs real peer nodes in one process and checks what they answer and which events they send. The
 * fixture gives each test a node on a temporary store, one thread for the coroutines and a small
 * pool for blocking work. Other devices are mostly played by bare roster chains or by identities
 * alone, so signed rosters, notices and session messages are handed over by direct calls and no
 * second machine is needed. Tests therefore follow a pattern: bring the roster into a state, feed
 * in a message or change, then query the node or read its event receiver. Work done by the message
 * task arrives from another thread, so those tests wait with a time limit.
 */
#include "core/peer/node.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "base/text.hpp"
#include "crypto/pairing.hpp"
#include "crypto/pairing_code.hpp"
#include "core/peer/sync_jobs.hpp"
#include "core/store/image_rehash_test_support.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/test_support.hpp"
#include "base/encoding.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
namespace ip = boost::asio::ip;

namespace {

// Three identities made on first use and shared by the tests of this process, since a test needs
// them only to be distinct. Index 0 is the node under test; 1 and 2 stand for other devices. A
// failed generation throws from value().
const std::vector<zp::PeerIdentity>& ids() {
  static const std::vector<zp::PeerIdentity> v = [] {
    std::vector<zp::PeerIdentity> out;
    for (int i = 0; i < 3; ++i) out.push_back(zp::generate_peer_identity().value());
    return out;
  }();
  return v;
}

// A node on its own store, with an io_context thread and a blocking pool.
class NodeTest : public zs::testing::StoreTest {
 protected:
  // The thread starts before the node opens, so the message task spawned by the open has a thread
  // to run on. run() does not return early although nothing is queued yet, because work_ already
  // holds the context open.
  void SetUp() override {
    StoreTest::SetUp();
    thread_ = std::thread([this] { io_.run(); });
    node_ = open_node(store_, ids()[0]);
    ASSERT_NE(node_, nullptr);
  }
  // The order matters. Stopping the nodes ends their message tasks, dropping both sets of
  // references lets the nodes go, and only then does releasing the work guard let run() return
  // once its remaining work is done. A task still waiting at that point would keep join() from
  // returning.
  void TearDown() override {
    for (auto& n : nodes_) n->stop();
    nodes_.clear();
    node_.reset();
    work_.reset();
    thread_.join();
    // Last, because a message task that is finishing may still await a pool job while join() waits
    // for it.
    pool_.shutdown();
  }
  // Each node that opens is also kept in nodes_, so TearDown stops the extra nodes a test opens
  // for itself. A failed open is reported here and gives null, which callers check before going
  // on.
  std::shared_ptr<zp::PeerNode> open_node(std::shared_ptr<zs::Store> store, const zp::PeerIdentity& id) {
    auto n = zp::PeerNode::open_with_identity(io_.get_executor(), pool_, std::move(store), id, zp::LinkConfig{});
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().error.message());
    if (!n) return nullptr;
    nodes_.push_back(*n);
    return *n;
  }
  // A second device's chain in its own store.
  std::shared_ptr<zp::RosterChain> other_chain(const char* name, int who) {
    // Only a chain: there is no hub and no message task behind it, so nothing reaches the node
    // until the test passes on its signed versions.
    auto c = zp::RosterChain::open(zs::testing::open_test_store(dir_.path() / name), ids()[static_cast<std::size_t>(who)]);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  template <class T>
  T run(zu::Task<T> task) {
    // Blocks the calling thread until the task ends on the context's single thread. Call it from
    // the test's thread only; on the context's own thread it would wait for itself.
    return zu::spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  std::string hex(int i) { return ids()[static_cast<std::size_t>(i)].device_id(); }
  const zp::Digest& fp(int i) { return ids()[static_cast<std::size_t>(i)].fingerprint; }
  // Works only while node_ hosts its group. A failed ASSERT here leaves this helper, not the test
  // that called it.
  void add(int i) { ASSERT_TRUE(node_->add_member(ids()[static_cast<std::size_t>(i)].cert, "dev", "linux")); }
  // The next event other than GroupChanged, which the message task sends whenever it gets to it.
  static tl::expected<zp::PeerEvent, zu::BroadcastRecvError> next_event(zp::PeerEvents::Receiver& rx) {
    // Never waits: an empty or lagged channel comes back as the error and ends the loop. It suits
    // only events that were sent before the call, such as those of a direct apply_session_message.
    for (;;) {
      auto e = rx.try_recv();
      if (!e || !std::holds_alternative<zp::events::GroupChanged>(*e)) return e;
    }
  }
  static zp::SessionMessage ended(zp::SessionEnd end, const zp::Digest& d) { return zp::SessionEnded{std::move(end), d}; }

  // Declared before the guard, the thread and the nodes because work_ is initialised from its
  // executor, and so destroyed after them.
  boost::asio::io_context io_;
  // Optional so that TearDown can drop the guard at a chosen moment instead of at destruction.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  zu::BlockingPool pool_{2};
  std::vector<std::shared_ptr<zp::PeerNode>> nodes_;
  std::shared_ptr<zp::PeerNode> node_;
};

// Without a group there is no problem to report either: group_problem() is empty, not NoPeers. The
// device id comes from the identity and is known before any group exists.
TEST_F(NodeTest, NoGroup) {
  EXPECT_FALSE(node_->status());
  EXPECT_EQ(node_->role(), zp::PeerRole::NoGroup);
  EXPECT_FALSE(node_->group_problem());
  EXPECT_TRUE(node_->list_devices().empty());
  EXPECT_EQ(node_->host_roster().error().message(), "not in a group");
  EXPECT_EQ(node_->self_id_hex(), hex(0));
}

TEST_F(NodeTest, CreateGroupOnceThenHostRoles) {
  const auto s = node_->create_group().value();
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.host, hex(0));
  EXPECT_EQ(s.member_count, 1u);
  EXPECT_FALSE(s.not_host);
  ASSERT_TRUE(s.joined_at.has_value());
  EXPECT_GT(*s.joined_at, 0);
  // The refused second call must leave the group as it was, which the comparison with the first
  // status checks field by field.
  EXPECT_EQ(node_->create_group().error().message(), "already in a group");
  EXPECT_EQ(node_->status(), s);
  EXPECT_EQ(node_->role(), zp::PeerRole::SoleHost);
  // A problem does not by itself block the device: a host alone in its group reports NoPeers and
  // still has the role SoleHost.
  EXPECT_EQ(node_->group_problem(), zp::GroupProblem::NoPeers);
  add(1);
  add(2);
  EXPECT_EQ(node_->role(), zp::PeerRole::GroupHost);
  // Ids are compared as exact text. The upper-case form of a real member's id is not found, so
  // callers must pass the lower-case hex that the node hands out.
  const std::string upper = zorvane::base::to_ascii_upper(hex(1));
  EXPECT_EQ(node_->remove_member(upper).error().message(), "no such device in the list");
  ASSERT_TRUE(node_->remove_member(hex(2)));
  // Three members less device 2 leaves the host and device 1, which also shows that the refused
  // upper-case call removed nobody.
  EXPECT_EQ(node_->status()->member_count, 2u);
}

TEST_F(NodeTest, DeviceListPutsThisDeviceFirst) {
  // Device 1 hosts; this device is its last member.
  auto host = other_chain("host", 1);
  // The members are added in the order 1, 2, 0, so a list that merely followed the roster would
  // put this device last. The expected order is 0, 1, 2.
  ASSERT_TRUE(host->create());
  ASSERT_TRUE(host->add_member(ids()[2].cert, "two", "linux"));
  ASSERT_TRUE(host->add_member(ids()[0].cert, "zero", "linux"));
  ASSERT_TRUE(node_->roster()->join(host->signed_versions()));
  // Seen times are this device's own record, not part of the host's roster. The 77 written here
  // must come back as last_seen of device 2.
  node_->roster()->record_seen(fp(2), 77);
  const auto list = node_->list_devices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, hex(0));
  EXPECT_TRUE(list[0].is_self);
  EXPECT_EQ(list[1].id, hex(1));
  EXPECT_TRUE(list[1].is_host);
  EXPECT_EQ(list[2].last_seen, 77);
  EXPECT_EQ(node_->role(), zp::PeerRole::GroupMember);
  // A member gets a different error from a device without a group, which is told "not in a group".
  EXPECT_EQ(node_->host_roster().error().message(), "only the host can do this");
}

// One group goes through three states in turn, each step building on the one before: the only
// other member moves away, a third member joins, and this device is removed.
TEST_F(NodeTest, GroupProblems) {
  auto host = other_chain("host", 1);
  ASSERT_TRUE(host->create());
  ASSERT_TRUE(host->add_member(ids()[0].cert, "zero", "linux"));
  ASSERT_TRUE(node_->roster()->join(host->signed_versions()));
  // The notice is bound to this group's id and signed by the device that moved, so the id is read
  // from the host's head first.
  const std::string group = host->head()->group;
  // The only other member moved away.
  ASSERT_TRUE(node_->roster()->apply_moved_notice(fp(1), zp::sign_moved_notice(group, ids()[1]).value()));
  EXPECT_EQ(node_->group_problem(), zp::GroupProblem::GroupMoved);
  EXPECT_EQ(node_->role(), zp::PeerRole::Blocked);
  // With a third member still here, no move problem.
  ASSERT_TRUE(host->add_member(ids()[2].cert, "two", "linux"));
  ASSERT_TRUE(node_->roster()->append_versions(host->signed_versions()));
  // GroupMoved needs every other member to have moved. Device 2 has not, so the answer falls back
  // to NoPeers, since nobody is connected.
  EXPECT_EQ(node_->group_problem(), zp::GroupProblem::NoPeers);
  // Removed from the roster.
  ASSERT_TRUE(host->remove_member(hex(0)));
  ASSERT_TRUE(node_->roster()->append_versions(host->signed_versions()));
  // Removal outranks the lack of connected peers, and like a moved group it makes the role
  // Blocked.
  EXPECT_EQ(node_->group_problem(), zp::GroupProblem::Removed);
  EXPECT_EQ(node_->role(), zp::PeerRole::Blocked);
}

TEST_F(NodeTest, SessionMessagesMarkDevices) {
  ASSERT_TRUE(node_->create_group());
  add(1);
  // A receiver sees only events sent after it was made, so the subscription comes before the first
  // message is applied.
  auto rx = node_->events();
  const auto mismatch = zp::SessionEnd::peer_closed(zp::CloseReason::RosterMismatch);
  struct Case {
    const char* name;
    zp::SessionMessage message;
    bool devices_changed;
    std::optional<zp::GroupProblem> problem;
  };
  const ip::tcp::endpoint at(ip::make_address("192.168.1.5"), 4000);
  // The rows share one node and must stay in this order. Row 1 marks device 1; row 2 finds the
  // mark there and reports no device change; row 3 names a device outside the roster, so the
  // conflict still comes from device 1. Row 4 clears the mark, which is why the later rows expect
  // NoPeers.
  const std::vector<Case> cases = {
      {"mismatch from a member", ended(mismatch, fp(1)), true, zp::GroupProblem::RosterConflict},
      {"again: already marked", ended(zp::SessionEnd::of(zp::SessionEnd::Kind::RosterMismatch), fp(1)), false,
       zp::GroupProblem::RosterConflict},
      {"mismatch from a stranger", ended(mismatch, fp(2)), false, zp::GroupProblem::RosterConflict},
      {"opened clears the mark", zp::SessionOpened{at, fp(1), false}, true, zp::GroupProblem::NoPeers},
      {"ended without a live session", ended(zp::SessionEnd::of(zp::SessionEnd::Kind::Timeout), fp(1)), true,
       zp::GroupProblem::NoPeers},
      {"listening changes no marks", zp::SessionListening{at, fp(1)}, false, zp::GroupProblem::NoPeers},
  };
  for (const Case& c : cases) {
    // Called directly, not through the message task, so the events are already in the channel when
    // the call returns.
    node_->apply_session_message(c.message);
    auto first = next_event(rx);
    ASSERT_TRUE(first.has_value()) << c.name;
    EXPECT_TRUE(std::holds_alternative<zp::events::Session>(*first)) << c.name;
    // The Session event comes first for each message. DevicesChanged follows only when the message
    // altered something; otherwise this read finds the channel empty, which counts as false below.
    auto second = next_event(rx);
    EXPECT_EQ(second.has_value() && std::holds_alternative<zp::events::DevicesChanged>(*second), c.devices_changed)
        << c.name;
    EXPECT_EQ(node_->group_problem(), c.problem) << c.name;
  }
  EXPECT_FALSE(node_->marks_copy().online.contains(fp(1)));
  // Opened and ended each recorded a seen time.
  EXPECT_TRUE(node_->roster()->load_seen().value().contains(hex(1)));
  // A mark on a device no longer a member does not count.
  node_->apply_session_message(ended(mismatch, fp(1)));
  ASSERT_TRUE(node_->remove_member(hex(1)));
  EXPECT_EQ(node_->group_problem(), zp::GroupProblem::NoPeers);
}

// The test makes no roster change on purpose: a GroupChanged from the message task would take up a
// slot and shift the numbers.
TEST_F(NodeTest, EventChannelKeepsTheNewest256) {
  node_->notify_event(zp::events::GroupChanged{});  // before subscribing: not seen
  auto rx = node_->events();
  // One event more than the capacity of 256. Event 0 is pushed out, the first read reports a lag
  // of 1, and the next reads give 1 to 256 in order.
  for (int i = 0; i < 257; ++i) node_->notify_event(zp::events::PairingChanged{std::to_string(i)});
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), (zu::BroadcastRecvError{zu::BroadcastRecvError::Kind::Lagged, 1}));
  for (int i = 1; i < 257; ++i) {
    auto e = rx.try_recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<zp::events::PairingChanged>(*e).pairing, std::to_string(i));
  }
  EXPECT_FALSE(rx.try_recv());
}

// Nothing is applied by hand here. The roster change and the hub's message must both travel
// through the message task on the other thread, hence the reads that wait up to five seconds.
TEST_F(NodeTest, MessageTaskForwardsRosterChangesAndSessionMessages) {
  auto rx = node_->events();
  ASSERT_TRUE(node_->create_group());
  auto e = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<zp::events::GroupChanged>(*e));
  // The port 999 is the one the peer connected from and is of no use for dialling back. The result
  // must pair the address, turned from its IPv4-mapped form into plain IPv4, with the listening
  // port 47321.
  zp::remember_listen_address(*node_->links(), ip::tcp::endpoint(ip::make_address("::ffff:192.168.1.5"), 999), fp(1),
                              47321);
  e = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(e);
  const auto& l = std::get<zp::SessionListening>(std::get<zp::events::Session>(*e).message);
  EXPECT_EQ(l.address, ip::tcp::endpoint(ip::make_address("192.168.1.5"), 47321));
}

TEST_F(NodeTest, ListenAddresses) {
  auto& hub = *node_->links();
  struct Case {
    const char* name;
    ip::tcp::endpoint remote;
    std::uint16_t port;
    std::optional<ip::tcp::endpoint> want;
  };
  // Both IPv6 addresses start with scope 3. A link-local address means nothing without its
  // interface, so it must keep the scope; the other must lose it, or it would not compare equal to
  // the same address without one.
  ip::address_v6 link_local = ip::make_address_v6("fe80::1");
  link_local.scope_id(3);
  ip::address_v6 global = ip::make_address_v6("fd00::7");
  global.scope_id(3);
  const std::vector<Case> cases = {
      {"port 0 records nothing", ip::tcp::endpoint(ip::make_address("192.168.1.9"), 5), 0, std::nullopt},
      {"mapped address as IPv4", ip::tcp::endpoint(ip::make_address("::ffff:192.168.1.5"), 5), 47321,
       ip::tcp::endpoint(ip::make_address("192.168.1.5"), 47321)},
      {"link-local keeps its scope", ip::tcp::endpoint(link_local, 5), 47321, ip::tcp::endpoint(link_local, 47321)},
      {"others get scope 0", ip::tcp::endpoint(global, 5), 47321,
       ip::tcp::endpoint(ip::make_address_v6("fd00::7"), 47321)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    zp::Digest d{};
    // A digest of its own for each row, so an address remembered for one row cannot answer for
    // another. That matters most for port 0, which expects nothing to be found.
    d[0] = static_cast<std::uint8_t>(i + 1);
    zp::remember_listen_address(hub, cases[i].remote, d, cases[i].port);
    EXPECT_EQ(hub.remembered_address(d), cases[i].want) << cases[i].name;
  }
  zp::Digest d{};
  zp::remember_listen_address(hub, ip::tcp::endpoint(ip::make_address("192.168.1.1"), 1), d, 10);
  zp::remember_listen_address(hub, ip::tcp::endpoint(ip::make_address("192.168.1.2"), 1), d, 20);
  EXPECT_EQ(hub.remembered_address(d), ip::tcp::endpoint(ip::make_address("192.168.1.2"), 20));
}

TEST_F(NodeTest, HandoverWaits) {
  ASSERT_TRUE(node_->create_group());
  add(1);
  // The condition of both waits already holds, so they return without any roster change. In each
  // use below, the receiver is made before the wait first looks at the chain, so a change between
  // the look and the wait still wakes it.
  EXPECT_TRUE(run(zp::wait_handover_done(node_, node_->roster()->subscribe())));
  EXPECT_TRUE(run(zp::wait_until_host(node_, node_->roster()->subscribe(), hex(0))));
  ASSERT_TRUE(node_->roster()->make_host(hex(1)));
  // Waits while the hand-over is pending, then yields when the new host acknowledges.
  auto waiting = zu::spawn(io_, zp::wait_handover_done(node_, node_->roster()->subscribe()),
                           boost::asio::use_future);
  // Still not ready after 50 ms shows that the wait is really held by the pending hand-over.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const auto head = node_->roster()->head().value();
  // The acknowledgement names the version and digest of the current head, so both are read from
  // the chain just before.
  node_->roster()->finish_handover(fp(1), head.version, head.digest);
  EXPECT_TRUE(waiting.get());
  // This device is not host now; a change that names nobody new leaves the wait waiting.
  auto until = zu::spawn(io_, zp::wait_until_host(node_, node_->roster()->subscribe(), hex(0)),
                         boost::asio::use_future);
  node_->roster()->record_seen(fp(1), 1);
  EXPECT_EQ(until.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Leaving wakes the wait with no roster to read. The condition treats that as "not host" and the
  // wait goes on.
  ASSERT_TRUE(node_->roster()->leave());  // a change; still not host
  EXPECT_EQ(until.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(node_->create_group());  // host again
  EXPECT_TRUE(until.get());
}

// A refusal and a failure look different to the caller: a device outside the roster gets a
// successful result holding nothing, while a paused node gives an error.
TEST_F(NodeTest, JobsRefuseNonMembers) {
  ASSERT_TRUE(node_->create_group());
  const zs::ReconcileMsg msg{};
  EXPECT_EQ(zp::reconcile_job(*store_, *node_->roster(), fp(1), msg).value(), std::nullopt);
  EXPECT_EQ(zp::stream_states_job(*store_, *node_->roster(), fp(1)).value(), std::nullopt);
  EXPECT_EQ(zp::apply_batch_job(*store_, *node_->roster(), fp(1), zs::CheckedOpBatch::check({}, std::nullopt).value(), {}).value().has_value(), false);
  add(1);
  EXPECT_TRUE(zp::stream_states_job(*store_, *node_->roster(), fp(1)).value().has_value());
  // Device 1 is a member by now and the same job has just succeeded for it, so the error can come
  // only from the pause.
  node_->set_sync_paused(true);
  EXPECT_EQ(zp::stream_states_job(*store_, *node_->roster(), fp(1)).error().message(),
            "invalid argument: peer sync is paused");
  node_->set_sync_paused(false);
  // A leave from a member on the host removes it; a host request hands the role over.
  ASSERT_TRUE(zp::host_request_job(*node_->roster(), fp(1)));
  EXPECT_EQ(node_->roster()->roster()->host, hex(1));
  ASSERT_TRUE(zp::leave_job(*node_->roster(), fp(1)));  // not host any more: ignored
  EXPECT_TRUE(node_->roster()->is_member(fp(1)));
}

TEST_F(NodeTest, OpenReportsTheFailingStep) {
  zp::PeerIdentity broken = ids()[1];
  // The identity is passed in already loaded and the empty store gives a good roster, so the
  // mismatched key first shows when the connection layer is set up. The step is therefore Links,
  // not Identity.
  broken.key = ids()[2].key;  // a key that does not belong to the certificate
  auto n = zp::PeerNode::open_with_identity(io_.get_executor(), pool_, zs::testing::open_test_store(dir_.path() / "b"),
                                            broken, zp::LinkConfig{});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().step, zp::NodeOpenStep::Links);
  EXPECT_EQ(n.error().error.kind, zp::PeerError::Kind::Tls);
  {
    auto c = raw_conn();
    // The fixture's store has no group, so this is a version 2 with nothing before it and an empty
    // body. The block gives the connection back before the next open reads the table.
    ASSERT_TRUE(c->exec("INSERT INTO peer_roster (version, body, sig, digest) VALUES (2, '{}', x'00', x'00');"));
  }
  // The identity is a good one this time; only the stored row can make the open fail.
  n = zp::PeerNode::open_with_identity(io_.get_executor(), pool_, store_, ids()[0], zp::LinkConfig{});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().step, zp::NodeOpenStep::Roster);
}

// A peer hash key set while no image worker could run leaves "peer_rehash_images" and the images
// under the key they were captured with, in this process or in the store as a quit left it. Opening
// the node rehashes every image (two batches) and clears the flag.
TEST_F(NodeTest, OpeningResumesAPendingImageRehash) {
  const zs::PeerHashKey key = [] {
    zs::PeerHashKey k{};
    k.fill(7);
    return k;
  }();
  struct Case {
    const char* name;
    bool reopen_store;
  };
  for (const auto& tc : {Case{"the worker could not start", false}, Case{"the store reopened after a quit", true}}) {
    SCOPED_TRACE(tc.name);
    const auto dir = dir_.path() / (tc.reopen_store ? "reopened" : "same");
    auto store = zs::testing::open_test_store(dir);
    ASSERT_NE(store, nullptr);
    const auto images = zs::testing::store_test_images(*store, 70);
    ASSERT_EQ(images.size(), 70u);
    // Makes just one start fail. That one is used up by setting the key on the next line, so the
    // key is stored but the images stay as they were.
    zs::fail_image_rehash_starts_for_testing(*store, 1);
    ASSERT_TRUE(zs::store_peer_hash_key(*store, key).has_value());
    if (tc.reopen_store) {
      // The old store is let go before the same directory is opened again, which makes the pending
      // flag the only link between the two.
      store.reset();
      store = zs::testing::open_test_store(dir);
      ASSERT_NE(store, nullptr);
    }
    // Checks the starting point: all 70 images are stale and the flag is set. Without this, the
    // checks after the open could pass with no rehash at all.
    ASSERT_EQ(zs::testing::images_not_hashed_under(*store, images, key).size(), 70u);
    ASSERT_EQ(zs::needs_image_rehash(*store), true);

    zs::testing::ImageRehashEnds ends;
    // Follows the store before the node opens, since the rehash may end before open_node returns.
    ends.follow(*store);
    ASSERT_NE(open_node(store, ids()[1]), nullptr);
    ASSERT_TRUE(ends.wait(1));
    // The hook reports to `ends`, which dies with this round of the loop, while the node in nodes_
    // keeps the store alive until TearDown. It has to be taken off first.
    zs::set_image_rehash_hook_for_testing(*store, nullptr);
    EXPECT_EQ(zs::testing::images_not_hashed_under(*store, images, key), std::vector<std::string>{});
    EXPECT_EQ(zs::needs_image_rehash(*store), false);
  }
}

TEST_F(NodeTest, HookTakesPairingLinksOnlyWhileTheNodeLives) {
  ASSERT_TRUE(node_->create_group());
  // The test keeps the hub and its hook alive past the node, as a connection still in progress
  // might. The hook must then answer false, and must not itself keep the node alive.
  auto hub = node_->links();
  auto hook = hub->node_hook();
  ASSERT_NE(hook, nullptr);
  EXPECT_TRUE(hook->accepts_pairing_links());
  for (auto& n : nodes_) n->stop();
  nodes_.clear();
  node_.reset();
  // A task of the stopped node may hold it for a moment longer on another thread.
  bool refused = false;
  // Polls for at most 200 x 10 ms, about two seconds, and stops at the first refusal.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !hook->accepts_pairing_links();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

TEST_F(NodeTest, PairingLinksAreWantedWhileACodeIsShownHereOrOnTheHost) {
  using Setup = std::function<void(zp::PeerNode&, const zp::PeerIdentity&)>;
  const auto other = zp::generate_peer_identity().value();
  const Setup nothing = [](zp::PeerNode&, const zp::PeerIdentity&) {};
  const Setup show_code = [](zp::PeerNode& n, const zp::PeerIdentity&) {
    auto code = zorvane::crypto::generate_pairing_code().value();
    // The session id is derived while the code still holds its value; the next line moves the code
    // into the pairing.
    const auto session = zorvane::crypto::derive_pair_session_id(code);
    n.pairing_table().insert("shown", zp::LanPairing::make(session, std::move(code), true, n.pairing_config(), 0));
  };
  const Setup host = [](zp::PeerNode& n, const zp::PeerIdentity&) { ASSERT_TRUE(n.create_group()); };
  const Setup host_of_two = [&](zp::PeerNode& n, const zp::PeerIdentity& self) {
    host(n, self);
    ASSERT_TRUE(n.add_member(other.cert, "other", "linux"));
  };
  // With its only other member gone to another group, the host's role is Blocked. That sets it
  // apart from a sole host, which still wants pairing links.
  const Setup member_moved_away = [&](zp::PeerNode& n, const zp::PeerIdentity& self) {
    host_of_two(n, self);
    const auto notice = zp::sign_moved_notice(n.roster()->head()->group, other);
    ASSERT_TRUE(notice);
    ASSERT_TRUE(n.roster()->apply_moved_notice(other.fingerprint, *notice));
  };
  const Setup stopped_host = [&](zp::PeerNode& n, const zp::PeerIdentity& self) {
    host(n, self);
    n.stop();
  };
  // Numbers the directories, so each chain made by `member` starts from an empty store.
  int hosts = 0;
  const Setup member = [&](zp::PeerNode& n, const zp::PeerIdentity& self) {
    auto chain = zp::RosterChain::open(zs::testing::open_test_store(dir_.path() / ("host" + std::to_string(hosts++))),
                                       other);
    ASSERT_TRUE(chain);
    ASSERT_TRUE((*chain)->create());
    ASSERT_TRUE((*chain)->add_member(self.cert, "this", "linux"));
    ASSERT_TRUE(n.roster()->join((*chain)->signed_versions()));
  };
  struct Case {
    const char* name;
    Setup setup;
    bool want;
  } cases[] = {
      {"no group", nothing, false},
      {"no group, showing a code", show_code, true},
      {"sole host", host, true},
      {"host of a group of two", host_of_two, true},
      {"host whose member moved to another group", member_moved_away, false},
      {"host of a stopped node", stopped_host, false},
      {"member of another device's group", member, false},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new identity and store for each row, so no group, code or stop carries over from the row
    // before.
    const auto self = zp::generate_peer_identity().value();
    auto node = open_node(zs::testing::open_test_store(dir_.path() / ("node" + std::to_string(made++))), self);
    ASSERT_NE(node, nullptr);
    c.setup(*node, self);
    EXPECT_EQ(node->links()->node_hook()->accepts_pairing_links(), c.want);
  }
}

TEST_F(NodeTest, MediaSourceOfItems) {
  using Kind = zp::ItemMediaSource::Kind;
  const std::string hash(64, 'a');
  // The same description as the one below but for its digest, so NODIGEST and REMOTE differ in
  // that field alone.
  const std::string desc_no_digest = R"({"kind":"image","size":4,"hash":")" + hash + R"("})";
  // 32 bytes of digest as unpadded base64url.
  const std::string desc = R"({"kind":"image","size":4,"hash":")" + hash +
                           R"(","digest":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
  {
    auto c = raw_conn();
    for (const char* id : {"TEXT", "IMG", "FILES", "LOOSE", "NODIGEST", "REMOTE", "LOCALREC"}) {
      zs::testing::insert_fixture_item(*c, {.id = id, .text = id});
    }
    ASSERT_TRUE(c->exec("UPDATE items SET kind = 2, blob_path = 'b/img.png' WHERE id = 'IMG';"
                        "UPDATE items SET kind = 3, blob_path = 'files/FILES' WHERE id = 'FILES';"
                        "UPDATE items SET kind = 3 WHERE id = 'LOOSE';"
                        "UPDATE items SET kind = 2 WHERE id IN ('NODIGEST', 'REMOTE', 'LOCALREC');"));
    // REMOTE and LOCALREC share one description and differ only in the remote flag. With the flag
    // at 0 the record gives no source.
    ASSERT_TRUE(c->execute("INSERT INTO peer_media (item_id, remote, desc) VALUES ('NODIGEST', 1, ?1), "
                           "('REMOTE', 1, ?2), ('LOCALREC', 0, ?2)",
                           desc_no_digest, desc));
  }
  const auto source = [&](const char* id) { return node_->item_media_source(id).value(); };
  const auto kind = [&](const char* id) -> std::optional<Kind> {
    auto s = source(id);
    if (!s) return std::nullopt;
    return s->kind;
  };
  struct Case {
    const char* id;
    std::optional<Kind> want;
  };
  // FILES is Broken because its stored path names a directory that does not exist yet; LOOSE has
  // the same kind but no path and counts as Local. REMOTE has a complete description but no
  // connected peer to fetch from, hence Unavailable.
  const std::vector<Case> cases = {
      {"NONE", std::nullopt},        {"TEXT", std::nullopt},        {"IMG", Kind::Local},
      {"FILES", Kind::Broken},       {"LOOSE", Kind::Local},        {"NODIGEST", Kind::Broken},
      {"REMOTE", Kind::Unavailable}, {"LOCALREC", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kind(c.id), c.want) << c.id;
  // Creating the directory is enough to turn FILES from Broken to Local, so the answer is worked
  // out at each query and not remembered.
  std::filesystem::create_directories(store_->data_dir_path() / "files" / "FILES");
  EXPECT_EQ(kind("FILES"), Kind::Local);
  auto& media = *node_->media();
  {
    // The lock covers only the write and is released at the end of the block, before the query
    // reads the same state. The progress of 3 out of 10 must come through unchanged.
    auto lock = media.lock_peer_state();
    media.download_states(lock).insert_or_assign("REMOTE", zp::DownloadState{zp::DownloadState::InProgress{3, 10}});
  }
  EXPECT_EQ(source("REMOTE"), (zp::ItemMediaSource{Kind::Downloading, 3, 10, {}}));
  {
    auto lock = media.lock_peer_state();
    media.download_states(lock).insert_or_assign("REMOTE", zp::DownloadState{zp::DownloadState::Failed{"gone"}});
  }
  EXPECT_EQ(source("REMOTE"), (zp::ItemMediaSource{Kind::Failed, 0, 0, "gone"}));
  {
    auto lock = media.lock_peer_state();
    media.download_states(lock).insert_or_assign("REMOTE", zp::DownloadState{zp::DownloadState::Unavailable{}});
  }
  media.forget_unavailable_downloads();
  EXPECT_EQ(kind("REMOTE"), Kind::Unavailable);  // forgotten, and no peer to ask
  {
    auto lock = media.lock_peer_state();
    // The REMOTE entry was the only one, so an empty map proves that it was dropped. The answer
    // stays Unavailable all the same, now for lack of a peer.
    EXPECT_TRUE(media.download_states(lock).empty());
  }
  node_->cancel_item_download("NONE");  // no fetch runs: nothing happens
  // Cancelling an item without a running fetch must leave no mark behind, or a later fetch of that
  // item could be taken for a cancelled one.
  EXPECT_FALSE(media.take_cancelled("NONE"));
  zu::CancelToken fetch;
  {
    auto lock = media.lock_fetches();
    // The map gets a copy of the token. Copies share their state, so the cancel below shows in the
    // local `fetch` as well.
    media.fetches(lock).insert_or_assign("REMOTE", zp::RunningFetch{fetch});
  }
  node_->cancel_item_download("REMOTE");
  EXPECT_TRUE(fetch.is_cancelled());
  // The cancel does two things: it trips the token and leaves a mark by which the item's end can
  // be told from an ordinary failure.
  EXPECT_TRUE(media.take_cancelled("REMOTE"));
}

}  // namespace
