/*
 * Drives a PeerNode through its pairing entry points and then through whole exchanges, checking
 * run status, roster, stored hash key and events. A base fixture opens the node on a test store
 * with an io thread; derived fixtures add the other device as a bare roster chain, as a second
 * node, or as a second node behind a TCP link. Both sides of an exchange start from one pairing
 * code and go through claim, answer, reveal, confirmation, sealed delivery and install in that
 * order. Many tests put runs straight into the pairing table, so no timer exists unless the test
 * starts one. Nodes share the io_context and the pool, which fixes the order of teardown.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>

#include "core/peer/node.hpp"
#include "core/peer/conn/link_test_support.hpp"
#include "core/peer/pairing/deliver_member.hpp"
#include "core/peer/pairing/existing_side.hpp"
#include "core/peer/pairing/install_delivery.hpp"
#include "core/peer/pairing/pairing_tasks.hpp"
#include <boost/asio/read.hpp>
#include "base/async.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/temp_dir_test_support.hpp"
#include "crypto/pairing_code.hpp"

namespace zorvane::peer {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Made once, on the first call, and shared by the tests. Throughout, ids()[0] is the device under
// test and ids()[1] is the other one; value() throws if an identity cannot be made.
const std::vector<PeerIdentity>& ids() {
  static const std::vector<PeerIdentity> v = [] {
    std::vector<PeerIdentity> out;
    for (int i = 0; i < 2; ++i) out.push_back(generate_peer_identity().value());
    return out;
  }();
  return v;
}

// One node on the base fixture's store, with its coroutines on a separate io thread so that a test
// body may block while they run.
class NodePairingTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    thread_ = std::thread([this] { io_.run(); });
    auto n = PeerNode::open_with_identity(io_.get_executor(), pool_, store_, ids()[0], LinkConfig{});
    ASSERT_TRUE(n.has_value());
    node_ = *n;
    // The receiver is taken before the test body starts, so the events its calls send are there to
    // be counted.
    rx_.emplace(node_->events());
  }
  // The order matters: the node stops while the io thread still runs, then dropping the work guard
  // lets io_.run() return and the thread can be joined. The pool goes last because handlers on
  // that thread may still hand it jobs.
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
    // try_recv does not wait, so this returns what has been sent so far. Tests can count straight
    // after a call because the node sends these events before the call returns.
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
    // The group is read before the join state is locked, the same order the node itself keeps in
    // drop_foreign_join_requests.
    std::optional<std::string> group;
    if (auto s = node_->status()) group = s->group;
    auto lock = node_->lock_join_state();
    // The number fills the whole device id and names the request: ask(1) gives an id of 0x01 bytes
    // and the request "req1".
    DeviceId d{};
    d.fill(device);
    JoinEffects effects;
    // Calls the free function on the locked state, past the node, so registering sends no event
    // and the effects are left unread.
    auto r = register_join_request(node_->join_state(lock), NewJoinRequest{d, "Phone", "android", d, d, "1234"}, group,
                                   node_->pairing_config(), std::chrono::steady_clock::now(), 0,
                                   "req" + std::to_string(device), [](const std::string&) { return false; }, effects);
    EXPECT_TRUE(std::holds_alternative<JoinRegistration>(r));
    return std::get<JoinRegistration>(r);
  }

  boost::asio::io_context io_;
  // Without this guard io_.run() would return as soon as it had nothing to do, and coroutines
  // spawned later would never run. It is declared before thread_ so that it exists when the thread
  // starts.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  base::BlockingPool pool_{2};
  std::shared_ptr<PeerNode> node_;
  std::optional<PeerEvents::Receiver> rx_;
};

// The same call is made first by a device that is not the host and then by the host. The first
// must close what is held; the second answers one request at a time.
TEST_F(NodePairingTest, JoinAnswersOnlyOnTheHost) {
  // Not the host (a request left from before): refused, and every request held is answered
  // join_rejected.
  auto stray = std::make_shared<JoinAnswerWatch>(JoinAnswer{});
  {
    // The request is put in by hand because this node has no group yet. The block releases the
    // lock before respond_join_request takes it.
    auto lock = node_->lock_join_state();
    JoinRequest left;
    left.id = "req5";
    left.answer = stray;
    // An hour away, so the request cannot have been closed for being late.
    left.deadline = std::chrono::steady_clock::now() + 1h;
    node_->join_state(lock).requests.push_back(std::move(left));
  }
  EXPECT_EQ(node_->respond_join_request("req5", true).error().message(), "only the host can do this");
  EXPECT_EQ(stray->get(), (JoinAnswer{1, JoinAnswer::State::Closed, CloseReason::JoinRejected}));
  // For a device that is not the host this list is empty without looking at the state; the closed
  // answer above is what shows that the request was dealt with.
  EXPECT_TRUE(node_->pending_join_requests().empty());

  // Creating the group makes this device the host. The events so far are then discarded, so the
  // count at the end starts from zero.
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
  // One event for allowing req1 and one for refusing req2. The repeated answer to req1 failed and
  // added none.
  EXPECT_EQ(count<events::JoinRequestsChanged>(drain()), 2u);
}

// Hosts are recorded whether or not a scan is on; the scan decides only whether a change is
// announced.
TEST_F(NodePairingTest, NearbyHostsAnnounceOnlyWhileScanning) {
  DeviceId host{};
  host.fill(7);
  const std::vector<ip::tcp::endpoint> addrs = {ip::tcp::endpoint(ip::make_address("192.168.1.4"), 4000)};
  node_->upsert_nearby_host(host, "Desk", "linux", addrs);
  node_->upsert_nearby_host(ids()[0].fingerprint, "Me", "linux", addrs);  // this device
  EXPECT_EQ(count<events::NearbyHostsChanged>(drain()), 0u);
  node_->set_join_scan(true);
  // The host recorded before the scan is listed, while this device's own fingerprint is left out:
  // two upserts, one entry.
  ASSERT_EQ(node_->nearby_hosts().size(), 1u);
  node_->upsert_nearby_host(host, "Desk 2", "linux", addrs);
  node_->remove_nearby_host_not_self(host);
  // The host has just been removed by the variant for devices that are not this one, yet it still
  // counts as seen.
  EXPECT_EQ(node_->other_devices_seen(), 1u);
  node_->remove_nearby_host(host);
  // Three calls were made since the scan was turned on, the renaming upsert and the two removals,
  // and each announces once. Turning the scan on sends nothing itself.
  EXPECT_EQ(count<events::NearbyHostsChanged>(drain()), 3u);
}

TEST_F(NodePairingTest, HostAdvertisementOnlyOnTheHost) {
  // The control byte and the outer spaces must go while the inner space stays; the platform is
  // also put in lower case and loses its space. The blank after \x01 ends the hex escape.
  store_->set_local_device(store::LocalDevice{"x", " Work\x01 PC ", "Linux Mint"});
  EXPECT_FALSE(node_->host_advertisement());
  ASSERT_TRUE(node_->create_group());  // the only member advertises too
  const auto ad = node_->host_advertisement();
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->name, "Work PC");
  EXPECT_EQ(ad->platform, "linuxmint");
}

// Follows a host's run whose delivery fails: the new member, added to the roster before the
// delivery went out, must leave it again.
TEST_F(NodePairingTest, StatusCancelAndTheMemberOfAFailedRun) {
  EXPECT_EQ(node_->pairing_status("none").error().message(), "no such pairing");
  ASSERT_TRUE(node_->create_group());
  const auto code = *crypto::generate_pairing_code();
  auto run = LanPairing::make(crypto::derive_pair_session_id(code), code, true, node_->pairing_config(), 0);
  run.this_is_existing = true;
  // Inserted straight into the table, so no expiry timer can end the run during the test.
  node_->pairing_table().insert("r1", std::move(run));
  (void)drain();
  // The new member was added and its delivery built; then the delivery fails.
  ASSERT_TRUE(node_->add_member(ids()[1].cert, "Laptop", "linux"));
  // The bytes {1} and {2} are placeholders that nothing here opens. What counts is that the run
  // now has a delivery for ids()[1].
  ASSERT_EQ(node_->pairing_table().set_delivery("r1", {1}, ids()[1].fingerprint, 30s), true);
  ASSERT_TRUE(node_->pairing_table().store_delivery("r1", ids()[1].fingerprint, {2}));
  node_->cancel_pairing("r1");  // ignored once the delivery exists
  EXPECT_EQ(node_->pairing_status("r1")->phase, RunPhase::WaitingPeer);
  // DeliveryFailed ends the run where Cancelled could not. Ending it calls the remove_member hook,
  // which is why the roster check below finds the member gone.
  node_->pairing_table().end_with("r1", PairingFailureKind::DeliveryFailed);
  const auto status = node_->pairing_status("r1");
  EXPECT_EQ(status->phase, RunPhase::Failed);
  EXPECT_EQ(status->failure, failure_of(PairingFailureKind::DeliveryFailed));
  EXPECT_FALSE(node_->roster()->is_member(ids()[1].fingerprint));
  const auto events = drain();
  // The ignored cancel sends no event, so the one PairingChanged comes from the failure.
  EXPECT_EQ(count<events::PairingChanged>(events), 1u);
  EXPECT_EQ(count<events::PairingWithdrawn>(events), 1u);
}

// A host device on its own store that has added this device (ids()[0]) to its group, and both
// sides of one pairing exchange, run up to the sealed delivery.
class InstallDeliveryTest : public NodePairingTest {
 public:
  void SetUp() override {
    NodePairingTest::SetUp();
    // The host has its own store in a subdirectory, so the two rosters and hash keys cannot mix.
    auto chain = RosterChain::open(store::testing::open_test_store(dir_.path() / "host"), ids()[1]);
    ASSERT_TRUE(chain.has_value());
    host_ = *chain;
    ASSERT_TRUE(host_->create());
    // The host's signed versions have to name this device, or the delivered group could not be
    // joined.
    ASSERT_TRUE(host_->add_member(ids()[0].cert, "Laptop", "linux"));
    start("r1");
  }
  // A new run on this device and both sides' sessions, ready for the delivery.
  void start(const std::string& run_id) {
    // Both sessions and the run's session id come from this one code. Each call replaces both
    // sessions, so a test can run several cases, each with a fresh exchange.
    const auto code = *crypto::generate_pairing_code();
    auto run = LanPairing::make(crypto::derive_pair_session_id(code), code, false, node_->pairing_config(), 0);
    run.this_is_existing = false;
    node_->pairing_table().insert(run_id, std::move(run));
    auto hs = crypto::PairingSession::create(proto::PairingCode(code), crypto::ShowMode::ExistingShows);
    auto js = crypto::PairingSession::start_claim(proto::PairingCode(code), crypto::ShowMode::ExistingShows,
                                                  "Laptop", "linux", ids()[0].fingerprint);
    ASSERT_TRUE(hs && js);
    host_session_.emplace(std::move(*hs));
    joiner_.emplace(std::move(*js));
    // Each step consumes what the other side has just produced: claim, answer, reveal. Sealing and
    // opening a delivery come after both sides have confirmed the digits.
    ASSERT_TRUE(host_session_->open_claim_send_answer(*joiner_->claim_bytes()));
    ASSERT_TRUE(joiner_->open_answer_send_reveal(*host_session_->answer_bytes()));
    ASSERT_TRUE(host_session_->open_reveal(*joiner_->reveal_bytes()));
    ASSERT_TRUE(host_session_->confirm_digits());
    ASSERT_TRUE(joiner_->confirm_digits());
  }
  // Builds the delivery as the host would. The first key, 32 bytes of 0x5A, is what the install
  // stores as the group's hash key; the second carries the id of the device that claims to
  // deliver.
  std::vector<std::uint8_t> seal(const std::string& json, const DeviceId& deliverer) {
    Key32 first, second;
    std::fill(first.mut().begin(), first.mut().end(), std::uint8_t{0x5A});
    std::copy(deliverer.begin(), deliverer.end(), second.mut().begin());
    // Sealing is called on a moved session and uses it up, so each seal needs its own start().
    auto sealed = std::move(*host_session_).seal_peer_delivery(
        first, second, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    EXPECT_TRUE(sealed);
    return *sealed;
  }
  std::string versions_json() { return *json::to_json(host_->signed_versions()); }
  std::optional<store::HashKey> key() { return store_->peer_hash_key(); }

  std::shared_ptr<RosterChain> host_;
  std::optional<crypto::PairingSession> host_session_;
  std::optional<crypto::PairingSession> joiner_;
};

// A good delivery must change four things together: the roster head, the role, the stored hash key
// and the run's confirmation.
TEST_F(InstallDeliveryTest, TheDeliveredGroupBecomesThisDevicesGroup) {
  const auto sealed = seal(versions_json(), ids()[1].fingerprint);
  EXPECT_EQ(install_delivery(*node_, "r1", *joiner_, sealed, ids()[1].fingerprint), StepOutcome::ok());
  EXPECT_EQ(node_->roster()->head()->digest, host_->head()->digest);
  EXPECT_EQ(node_->role(), PeerRole::GroupMember);
  // The same filler that seal() put in the first key.
  store::HashKey expected;
  expected.fill(0x5A);
  EXPECT_EQ(key(), expected);
  EXPECT_EQ(node_->pairing_table().is_peer_confirmed("r1"), true);
  const auto roster = *host_->roster();
  const auto me = std::find_if(roster.members.begin(), roster.members.end(),
                               [&](const Member& m) { return m.id == roster.host; });
  ASSERT_NE(me, roster.members.end());
  // The run's peer name comes from the host's entry in the delivered roster, since nothing else
  // here told this device that name.
  EXPECT_EQ(node_->pairing_status("r1")->peer->first, me->name);
}

// A delivery that does not open, or is too long, closes the link with PairFailed. One that opens
// but holds the wrong content or names the wrong device is fatal as a Mismatch. In both cases the
// roster, the stored key and the run's confirmation stay as they were.
TEST_F(InstallDeliveryTest, BadDeliveriesChangeNothing) {
  ASSERT_TRUE(store::store_peer_hash_key(*store_, store::PeerHashKey{}));  // a key from before
  struct Case {
    std::string name;
    // A function rather than ready bytes: sealing needs the session that start() makes inside the
    // loop, so the delivery cannot be built with the table.
    std::function<std::vector<std::uint8_t>(InstallDeliveryTest&)> delivery;
    DeviceId link_peer;
    StepOutcome outcome;
  };
  const DeviceId host = ids()[1].fingerprint;
  // 524289 is 512 * 1024 + 1, one byte over the limit. The last two cases mirror each other: first
  // the sealed id is wrong and the link's peer right, then the sealed id is right and the link's
  // peer wrong. Either difference must be refused.
  const Case cases[] = {
      {"does not open", [](InstallDeliveryTest&) { return std::vector<std::uint8_t>(80, 7); }, host,
       StepOutcome::close(CloseReason::PairFailed)},
      {"above the size limit", [](InstallDeliveryTest&) { return std::vector<std::uint8_t>(524289, 7); }, host,
       StepOutcome::close(CloseReason::PairFailed)},
      {"not a roster list", [&](InstallDeliveryTest& t) { return t.seal("{}", host); }, host,
       StepOutcome::fatal(PairingFailureKind::Mismatch)},
      {"empty list", [&](InstallDeliveryTest& t) { return t.seal("[]", host); }, host,
       StepOutcome::fatal(PairingFailureKind::Mismatch)},
      {"delivered by another device", [&](InstallDeliveryTest& t) { return t.seal(t.versions_json(), ids()[0].fingerprint); },
       host, StepOutcome::fatal(PairingFailureKind::Mismatch)},
      {"another device on the link", [&](InstallDeliveryTest& t) { return t.seal(t.versions_json(), host); },
       ids()[0].fingerprint, StepOutcome::fatal(PairingFailureKind::Mismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "run " + c.name;
    // Has to come before c.delivery, which seals with the session made here.
    start(run);
    const auto delivery = c.delivery(*this);
    EXPECT_EQ(install_delivery(*node_, run, *joiner_, delivery, c.link_peer), c.outcome);
    EXPECT_FALSE(node_->roster()->head());
    EXPECT_EQ(key(), store::HashKey{});
    // The lookup still succeeds and gives false: the run is known, just not confirmed.
    EXPECT_EQ(node_->pairing_table().is_peer_confirmed(run), false);
  }
}

// Here the delivery itself is good and the refusal comes from this device's own group.
TEST_F(InstallDeliveryTest, AFailedJoinPutsThePreviousKeyBack) {
  // This device hosts a group with another member: it may not be taken into another group.
  ASSERT_TRUE(node_->create_group());
  ASSERT_TRUE(node_->add_member(ids()[1].cert, "Desk", "linux"));
  store::PeerHashKey old{};
  old.fill(0x11);
  ASSERT_TRUE(store::store_peer_hash_key(*store_, old));
  const auto before = node_->roster()->head();
  // The delivery carries a key of 0x5A bytes, so finding 0x11 bytes afterwards shows that the
  // delivered key did not stay.
  const auto sealed = seal(versions_json(), ids()[1].fingerprint);
  EXPECT_EQ(install_delivery(*node_, "r1", *joiner_, sealed, ids()[1].fingerprint),
            StepOutcome::fatal(PairingFailureKind::Mismatch));
  EXPECT_EQ(key(), old);
  EXPECT_EQ(node_->roster()->head()->digest, before->digest);
}

// Pauses LAN sync when the store's writer adds an operation to the log (a trigger on the writer
// calls it): stands for the user pausing while a delivered group is being installed. The pause
// comes from another thread, as the user's does: the gate comes before the writer in the lock
// order, so this thread, which holds the writer, does not take it.
void pause_sync(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* gate = static_cast<store::PeerSyncGate*>(sqlite3_user_data(ctx));
  // Joining at once means the pause is in force before the insert that fired the trigger goes on.
  std::thread([gate] { gate->set_paused(true); }).join();
  sqlite3_result_null(ctx);
}

// The join fails after the delivered key has been stored, with sync paused in between. Putting the
// old key back, or clearing it when there was none, must work despite the pause and must leave no
// message about the delivered group in the log.
TEST_F(InstallDeliveryTest, AFailedJoinPutsThePreviousKeyBackWhilePausedAndLogsNothing) {
  base::testing::TempDir logs{"install-delivery-log"};
  auto log_path = base::open_log_file(logs.path());
  ASSERT_TRUE(log_path) << log_path.error();
  {
    // The stored item gives the install something to write to peer_op, which is what fires the
    // trigger below. The block gives the writer back before the node needs it.
    auto w = zorvane::store::StoreAccess::writer(*store_);
    store::testing::insert_fixture_item(w.conn(), {.id = "01HA0000000000000000000001", .text = "seeded"});
  }
  // Only the last version: it names this device, but the chain does not start at version 1, so
  // the join that follows the stored key fails.
  const auto versions = host_->signed_versions();
  const std::string last_only = *json::to_json(std::vector<SignedRoster>{versions.back()});
  struct Case {
    const char* name;
    // An empty value means that no key was stored before, so the failed join must leave none, not
    // a blank one.
    std::optional<store::PeerHashKey> previous;
  };
  store::PeerHashKey old{};
  old.fill(0x11);
  const Case cases[] = {{"a key from before", old}, {"no key before", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before this one ended with the gate paused.
    node_->gate()->set_paused(false);
    if (c.previous) {
      ASSERT_TRUE(store::store_peer_hash_key(*store_, *c.previous));
    } else {
      ASSERT_TRUE(store::clear_peer_hash_key(*store_));
    }
    const std::string run = std::string("run ") + c.name;
    start(run);
    const auto sealed = seal(last_only, ids()[1].fingerprint);
    {
      // The function and the temporary trigger belong to this one connection, so both are set up
      // on the writer that the install will use. The block must end before install_delivery, which
      // needs that writer.
      auto w = zorvane::store::StoreAccess::writer(*store_);
      ASSERT_EQ(sqlite3_create_function(w.conn().raw(), "pause_sync", 0, SQLITE_UTF8, node_->gate().get(), pause_sync,
                                        nullptr, nullptr),
                SQLITE_OK);
      ASSERT_TRUE(w->exec("CREATE TEMP TRIGGER pause_on_seed AFTER INSERT ON peer_op BEGIN SELECT pause_sync(); END;"));
    }
    EXPECT_EQ(install_delivery(*node_, run, *joiner_, sealed, ids()[1].fingerprint),
              StepOutcome::fatal(PairingFailureKind::Mismatch));
    {
      // Dropped on the same connection that created it; otherwise the next case could not create a
      // trigger of that name.
      auto w = zorvane::store::StoreAccess::writer(*store_);
      ASSERT_TRUE(w->exec("DROP TRIGGER temp.pause_on_seed;"));
    }
    // Proves that the trigger really fired. Without this check a case could pass without the pause
    // ever happening.
    EXPECT_TRUE(node_->gate()->paused());
    EXPECT_EQ(key(), c.previous);
    EXPECT_FALSE(node_->roster()->head());
    auto conn = zorvane::store::StoreAccess::writer(*store_);
    ASSERT_TRUE(conn->execute("DELETE FROM peer_op").has_value());  // the next case seeds again
  }
  // Read once after both cases, so one unwanted message from either of them is enough to fail the
  // test.
  std::ifstream in(*log_path, std::ios::binary);
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(log.find("delivered group"), std::string::npos) << log;
}

// Two nodes in one process: this node hosts, a second one (ids()[1]) is the new device. The
// exchange runs through both tables up to the point where the delivery is handed over.
class PairTwoNodesTest : public NodePairingTest {
 protected:
  void SetUp() override {
    NodePairingTest::SetUp();
    // The second node shares the io_context and the pool with the first but has its own store.
    auto n = PeerNode::open_with_identity(io_.get_executor(), pool_, store::testing::open_test_store(dir_.path() / "new"),
                                          ids()[1], LinkConfig{});
    ASSERT_TRUE(n.has_value());
    newcomer_ = *n;
    ASSERT_TRUE(node_->create_group());
    const auto code = *crypto::generate_pairing_code();
    // Both runs get the session id derived from the same code. The host's session lives in its
    // table, where accept_claim finds it; the new device's stays in joiner_, because
    // install_delivery takes it as an argument.
    auto host_run = LanPairing::make(crypto::derive_pair_session_id(code), code, true, node_->pairing_config(), 0);
    host_run.this_is_existing = true;
    host_run.session = *crypto::PairingSession::create(proto::PairingCode(code), crypto::ShowMode::ExistingShows);
    node_->pairing_table().insert("h", std::move(host_run));
    auto new_run = LanPairing::make(crypto::derive_pair_session_id(code), code, false, newcomer_->pairing_config(), 0);
    new_run.this_is_existing = false;
    newcomer_->pairing_table().insert("n", std::move(new_run));
    joiner_.emplace(*crypto::PairingSession::start_claim(proto::PairingCode(code), crypto::ShowMode::ExistingShows,
                                                         "Laptop", "linux", ids()[1].fingerprint));
    claim_ = *joiner_->claim_bytes();
    // From here the host's side goes through its table, which checks the run, the device and the
    // phase. The result can be something other than an answer, so the alternative is checked
    // before it is used.
    auto answer = node_->pairing_table().accept_claim("h", ids()[1].fingerprint, claim_, 3);
    ASSERT_TRUE(answer && std::holds_alternative<ClaimAnswer>(*answer));
    ASSERT_TRUE(joiner_->open_answer_send_reveal(std::get<ClaimAnswer>(*answer).bytes));
    ASSERT_TRUE(joiner_->confirm_digits());
    auto revealed = node_->pairing_table().accept_reveal("h", ids()[1].fingerprint, *joiner_->reveal_bytes());
    ASSERT_TRUE(revealed && std::holds_alternative<RevealedPeer>(*revealed));
    // The revealed peer carries the host's session out of the table; prepare() then moves it on
    // into the delivery.
    peer_.emplace(std::move(std::get<RevealedPeer>(*revealed)));
  }
  // The second node has to stop before the base teardown, which ends the io thread and the pool
  // that both nodes use.
  void TearDown() override {
    newcomer_->stop();
    newcomer_.reset();
    NodePairingTest::TearDown();
  }
  // Adds the new device to the host's roster and seals the delivery. It moves the session out of
  // peer_, so a test calls it once.
  PreparedDelivery prepare() {
    return prepare_delivery(*node_, "h", std::move(peer_->session),
                            NewMember{peer_->name, peer_->platform, peer_->device, ids()[1].cert}, claim_);
  }

  std::shared_ptr<PeerNode> newcomer_;
  std::optional<crypto::PairingSession> joiner_;
  std::vector<std::uint8_t> claim_;
  std::optional<RevealedPeer> peer_;
};

TEST_F(PairTwoNodesTest, BothDevicesEndInOneGroupWithOneHashKey) {
  auto prepared = prepare();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(prepared));
  const auto& sealed = std::get<std::vector<std::uint8_t>>(prepared);
  // The table keeps the very bytes that were returned, so the same delivery can be sent again.
  EXPECT_EQ(node_->pairing_table().pending_delivery("h")->sealed, sealed);
  EXPECT_EQ(install_delivery(*newcomer_, "n", *joiner_, sealed, ids()[0].fingerprint), StepOutcome::ok());
  EXPECT_EQ(newcomer_->roster()->head()->digest, node_->roster()->head()->digest);
  EXPECT_TRUE(node_->roster()->is_member(ids()[1].fingerprint));
  EXPECT_EQ(newcomer_->role(), PeerRole::GroupMember);
  // Checked first, because two missing keys would also compare equal.
  ASSERT_TRUE(node_->store()->peer_hash_key());
  EXPECT_EQ(newcomer_->store()->peer_hash_key(), node_->store()->peer_hash_key());
  // The member's session arriving completes the host's run as done.
  node_->pairing_table().complete_runs_of(ids()[1].fingerprint);
  EXPECT_EQ(node_->pairing_status("h")->phase, RunPhase::Done);
  // A run that ends as Done keeps its member; removing the member belongs to a failed delivery.
  EXPECT_TRUE(node_->roster()->is_member(ids()[1].fingerprint));
}

// Cancelling still works here because no delivery exists yet. Preparing one afterwards is refused
// before the roster is touched.
TEST_F(PairTwoNodesTest, ARunThatEndedTakesNoMember) {
  node_->cancel_pairing("h");
  // std::get throws if prepare() returned a delivery instead, which fails the test.
  EXPECT_EQ(std::get<StepOutcome>(prepare()), StepOutcome::close(CloseReason::PairCancelled));
  EXPECT_FALSE(node_->roster()->is_member(ids()[1].fingerprint));
}

// The new device is put in the roster beforehand, so the run would be pairing with a device that
// already belongs to the group.
TEST_F(PairTwoNodesTest, AMemberAlreadyInTheRosterIsAMismatch) {
  ASSERT_TRUE(node_->add_member(ids()[1].cert, "Laptop", "linux"));
  EXPECT_EQ(std::get<StepOutcome>(prepare()), StepOutcome::fatal(PairingFailureKind::Mismatch));
}

// The member stays through the ignored cancel and leaves only when the delivery is given up.
TEST_F(PairTwoNodesTest, AFailedDeliveryTakesTheMemberOutAgain) {
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(prepare()));
  ASSERT_TRUE(node_->roster()->is_member(ids()[1].fingerprint));
  node_->cancel_pairing("h");  // ignored: the delivery exists
  EXPECT_TRUE(node_->roster()->is_member(ids()[1].fingerprint));
  node_->pairing_table().end_with("h", PairingFailureKind::DeliveryFailed);
  EXPECT_FALSE(node_->roster()->is_member(ids()[1].fingerprint));
}

// Waits (bounded) until the run reaches a final phase; the phase it has then.
RunPhase settle(PeerNode& node, const std::string& run, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Relies on the order of RunPhase: Done and Failed come after the phases of an open run. At the
  // limit the current phase is returned, so a stuck run fails the caller's check instead of
  // hanging the test.
  while (node.pairing_status(run)->phase < RunPhase::Done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return node.pairing_status(run)->phase;
}

// Two runs get the same 20 ms timer, and one is cancelled right after. The timer must fail the
// first as Expired and leave the second one's reason alone.
TEST_F(NodePairingTest, TheExpiryTimerEndsOnlyRunsStillOpen) {
  const auto code = *crypto::generate_pairing_code();
  const auto sid = crypto::derive_pair_session_id(code);
  node_->pairing_table().insert("old", LanPairing::make(sid, code, false, node_->pairing_config(), 0));
  node_->pairing_table().insert("cancelled", LanPairing::make(sid, code, false, node_->pairing_config(), 0));
  spawn_pairing_run(io_.get_executor(), pool_, node_, "old", 20ms);
  spawn_pairing_run(io_.get_executor(), pool_, node_, "cancelled", 20ms);
  node_->cancel_pairing("cancelled");
  EXPECT_EQ(settle(*node_, "old"), RunPhase::Failed);
  EXPECT_EQ(node_->pairing_status("old")->failure, failure_of(PairingFailureKind::Expired));
  // 50 ms is well past the 20 ms timer, so by now it has had time to fire on the cancelled run
  // too.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node_->pairing_status("cancelled")->failure, failure_of(PairingFailureKind::Cancelled));
}

// Covers the handover between two timers: the code's expiry no longer applies once a delivery is
// sealed, and from then on the redelivery watchdog decides when to give up.
TEST_F(PairTwoNodesTest, TheWatchdogFailsADeliveryStillOverdue) {
  auto config = node_->pairing_config();
  // Shortened from the default so that the watchdog fires well within settle's five seconds.
  config.redelivery_window = 30ms;
  node_->set_pairing_config(config);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(prepare()));
  // A sealed delivery outlives the code's expiry.
  spawn_pairing_run(io_.get_executor(), pool_, node_, "h", 1ms);
  // The 1 ms expiry has long passed after this, yet the run must still be waiting for its peer.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(node_->pairing_status("h")->phase, RunPhase::WaitingPeer);
  ASSERT_TRUE(arm_redelivery_watchdog(io_.get_executor(), pool_, node_, "h"));
  EXPECT_TRUE(node_->pairing_status("h")->retrying);
  EXPECT_EQ(settle(*node_, "h"), RunPhase::Failed);
  EXPECT_EQ(node_->pairing_status("h")->failure, failure_of(PairingFailureKind::DeliveryFailed));
  EXPECT_FALSE(node_->roster()->is_member(ids()[1].fingerprint));
  // The run has ended, so there is nothing left to watch and arming is refused.
  EXPECT_FALSE(arm_redelivery_watchdog(io_.get_executor(), pool_, node_, "h"));
}

// The new device's steps, written out for the test: claim, reveal, install, done.
base::Task<StepOutcome> claim_and_install(std::shared_ptr<PeerNode> node, base::BlockingPool& pool, FrameLink& link,
                                          crypto::PairingSession& session, std::vector<std::uint8_t> cert) {
  // Frames are named: GCC 12 destroys a temporary inside a co_await expression twice.
  const Frame claim = frames::PairClaim{*session.claim_bytes()};
  // A claim that could not be sent gives retry, not failure: nothing has been achieved on this
  // link that a new one could not repeat.
  if (!co_await send_frame_by_deadline(link, claim)) co_return StepOutcome::retry();
  auto answer = co_await recv_frame_by_deadline(link);
  if (!answer) co_return link_error_outcome(answer.error());
  // Another kind of frame at this point breaks the exchange's order, so the link is closed as a
  // protocol error.
  if (answer->get_if<frames::PairAnswer>() == nullptr) co_return StepOutcome::close(CloseReason::Protocol);
  // The digits are confirmed only if the answer opened, because || stops at the first failure. An
  // answer that does not open means the two sides do not share a code.
  if (!session.open_answer_send_reveal(answer->get_if<frames::PairAnswer>()->answer) || !session.confirm_digits()) {
    co_return StepOutcome::failed(PairingFailureKind::Mismatch);
  }
  // The certificate is a parameter so that a test can reveal one that does not belong to this
  // device.
  const Frame reveal = frames::PairReveal{*session.reveal_bytes(), std::move(cert)};
  if (!co_await send_frame_by_deadline(link, reveal)) {
    co_return StepOutcome::retry();
  }
  auto deliver = co_await recv_frame_by_deadline(link);
  if (!deliver) co_return link_error_outcome(deliver.error());
  if (deliver->get_if<frames::PairDeliver>() == nullptr) co_return StepOutcome::close(CloseReason::Protocol);
  // The job runs on the pool, so it shares ownership of the bytes and has its own copy of the peer
  // id. The session is taken by reference, which holds because this coroutine waits for the job
  // and the fixture owns the session.
  auto sealed = std::make_shared<std::vector<std::uint8_t>>(deliver->get_if<frames::PairDeliver>()->delivery);
  const DeviceId peer = link.peer;
  auto job = [node, &session, sealed, peer] { return install_delivery(*node, "n", session, *sealed, peer); };
  auto installed = co_await run_store_job(pool, std::move(job));
  const Frame done = frames::PairDone{};
  // The host is told only after a successful install. If this frame is lost the result is still
  // ok, since the group is already in place here.
  if (installed.kind == StepOutcome::Kind::Ok) (void)co_await send_frame_by_deadline(link, done);
  co_return installed;
}

// The same two devices, now talking over a link: the host answers on the link it accepted.
class LinkPairTest : public NodePairingTest {
 protected:
  // Sets up the same two runs as the fixture without a link, but performs no step of the exchange:
  // that is left to the two coroutines.
  void SetUp() override {
    NodePairingTest::SetUp();
    auto n = PeerNode::open_with_identity(io_.get_executor(), pool_, store::testing::open_test_store(dir_.path() / "new"),
                                          ids()[1], LinkConfig{});
    ASSERT_TRUE(n.has_value());
    newcomer_ = *n;
    ASSERT_TRUE(node_->create_group());
    const auto code = *crypto::generate_pairing_code();
    auto host_run = LanPairing::make(crypto::derive_pair_session_id(code), code, true, node_->pairing_config(), 0);
    host_run.this_is_existing = true;
    host_run.session = *crypto::PairingSession::create(proto::PairingCode(code), crypto::ShowMode::ExistingShows);
    node_->pairing_table().insert("h", std::move(host_run));
    auto new_run = LanPairing::make(crypto::derive_pair_session_id(code), code, false, newcomer_->pairing_config(), 0);
    newcomer_->pairing_table().insert("n", std::move(new_run));
    joiner_.emplace(*crypto::PairingSession::start_claim(proto::PairingCode(code), crypto::ShowMode::ExistingShows,
                                                         "Laptop", "linux", ids()[1].fingerprint));
    auto pair = testing::tcp_pair(io_);
    // Both addresses are read before the sockets are moved into the links, after which they could
    // no longer be asked.
    const auto near_addr = pair.near.remote_endpoint();
    const auto far_addr = pair.far.remote_endpoint();
    // Each link names the device at its other end. On the new device's link that is ids()[0],
    // which install_delivery compares with the deliverer named inside the sealed delivery.
    host_link_.emplace(make_frame_link(*node_->links(), ids()[1].fingerprint, near_addr,
                                       erase_stream(std::move(pair.near)), std::nullopt));
    new_link_.emplace(make_frame_link(*newcomer_->links(), ids()[0].fingerprint, far_addr,
                                      erase_stream(std::move(pair.far)), std::nullopt));
  }
  // The links were made from the nodes' own link settings, so they go before either node stops.
  void TearDown() override {
    host_link_.reset();
    new_link_.reset();
    newcomer_->stop();
    newcomer_.reset();
    NodePairingTest::TearDown();
  }
  // Both sides must be running at once, as each waits for the other's next frame. The blocking
  // get() calls are made on the test's thread; on the io thread they would stop both coroutines.
  std::pair<StepOutcome, StepOutcome> run_both(std::vector<std::uint8_t> cert) {
    auto host_task = answer_on_accepted_link(node_, pool_, "h", *host_link_, claim_accepted_);
    auto new_task = claim_and_install(newcomer_, pool_, *new_link_, *joiner_, std::move(cert));
    auto host = base::spawn(io_, std::move(host_task), boost::asio::use_future);
    auto fresh = base::spawn(io_, std::move(new_task), boost::asio::use_future);
    return {host.get(), fresh.get()};
  }

  std::shared_ptr<PeerNode> newcomer_;
  std::optional<crypto::PairingSession> joiner_;
  std::optional<FrameLink> host_link_;
  std::optional<FrameLink> new_link_;
  // Starts as false and is set by answer_on_accepted_link once it has taken the claim, so a test
  // reads it after run_both.
  bool claim_accepted_ = false;
};

TEST_F(LinkPairTest, ClaimRevealDeliveryAndDoneOverTheLink) {
  const auto [host, fresh] = run_both(ids()[1].cert);
  EXPECT_EQ(host, StepOutcome::ok());
  EXPECT_EQ(fresh, StepOutcome::ok());
  EXPECT_TRUE(claim_accepted_);
  EXPECT_EQ(newcomer_->roster()->head()->digest, node_->roster()->head()->digest);
  EXPECT_EQ(newcomer_->store()->peer_hash_key(), node_->store()->peer_hash_key());
  // The name that the new device put in its claim.
  EXPECT_EQ(node_->pairing_status("h")->peer->first, "Laptop");
}

// The link and the claim both name ids()[1], but the certificate is that of ids()[0]. The host
// must notice this before it adds a member, so neither roster may change.
TEST_F(LinkPairTest, ARevealWithAnotherDevicesCertificateIsAMismatch) {
  const auto [host, fresh] = run_both(ids()[0].cert);
  EXPECT_EQ(host, StepOutcome::fatal(PairingFailureKind::Mismatch));
  EXPECT_FALSE(node_->roster()->is_member(ids()[1].fingerprint));
  EXPECT_FALSE(newcomer_->roster()->head());
  (void)fresh;  // the host's caller closes the link; the new device sees it end
}

// One row for each kind of ending. It checks two results apart: what happens to the run, and what
// the peer reads before the link closes.
TEST_F(NodePairingTest, FinishingAnInboundLinkEndsTheRunByItsOutcome) {
  struct Case {
    std::string name;
    StepOutcome outcome;
    bool new_side;
    bool claim_accepted;
    bool with_delivery;
    RunPhase phase;
    std::optional<PairingFailure> failure;
    std::string wire;  // the close reason written, "" when the link is just dropped
  };
  // On the existing side an accepted claim makes the difference: a protocol close fails the run as
  // a Mismatch after the claim but leaves it waiting before one. WrongCode after the answer is
  // also recorded as a Mismatch. A lost peer fails the run as Network, unless a delivery exists
  // that can be sent again. The new side keeps waiting after a retry, because it may reach the
  // host on another link.
  const Case cases[] = {
      {"ok", StepOutcome::ok(), false, true, false, RunPhase::Done, std::nullopt, ""},
      {"done closes quietly", StepOutcome::done(), true, false, false, RunPhase::Done, std::nullopt, "pair_failed"},
      {"close after the answer", StepOutcome::close(CloseReason::Protocol), false, true, false, RunPhase::Failed,
       failure_of(PairingFailureKind::Mismatch), "protocol"},
      {"close before a claim", StepOutcome::close(CloseReason::Protocol), false, false, false, RunPhase::WaitingPeer,
       std::nullopt, "protocol"},
      {"failed after the answer", StepOutcome::failed(PairingFailureKind::WrongCode), false, true, false,
       RunPhase::Failed, failure_of(PairingFailureKind::Mismatch), "pair_failed"},
      {"fatal on the new side", StepOutcome::fatal(internal_failure("t")), true, false, false, RunPhase::Failed,
       internal_failure("t"), "pair_failed"},
      {"peer gone after the answer", StepOutcome::peer_closed(CloseReason::CodeUsed), false, true, false,
       RunPhase::Failed, failure_of(PairingFailureKind::Network), ""},
      {"peer gone with a delivery", StepOutcome::retry(), false, true, true, RunPhase::WaitingPeer, std::nullopt, ""},
      {"new side waits", StepOutcome::retry(), true, true, false, RunPhase::WaitingPeer, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto code = *crypto::generate_pairing_code();
    // The case's name is also the run id, so the cases share one table without meeting.
    node_->pairing_table().insert(c.name, LanPairing::make(crypto::derive_pair_session_id(code), code, true,
                                                           node_->pairing_config(), 0));
    if (c.with_delivery) {
      ASSERT_EQ(node_->pairing_table().set_delivery(c.name, {1}, ids()[1].fingerprint, 30s), true);
      ASSERT_TRUE(node_->pairing_table().store_delivery(c.name, ids()[1].fingerprint, {2}));
    }
    auto pair = testing::tcp_pair(io_);
    const auto addr = pair.near.remote_endpoint();
    auto link = make_frame_link(*node_->links(), ids()[1].fingerprint, addr, erase_stream(std::move(pair.near)),
                                std::nullopt);
    auto task = finish_link_task(node_, pool_, c.name, std::move(link), c.outcome, c.new_side, c.claim_accepted);
    auto done = base::spawn(io_, std::move(task), boost::asio::use_future);
    std::string wire;
    boost::system::error_code ec;
    // Reads until the link is closed, so wire holds all that was sent. The end of the stream is
    // reported through ec instead of being thrown.
    boost::asio::read(pair.far, boost::asio::dynamic_buffer(wire), ec);
    done.get();
    const auto status = *node_->pairing_status(c.name);
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.failure, c.failure);
    if (c.wire.empty()) {
      EXPECT_EQ(wire, "");
    } else {
      // The quotes make the reason match as a whole string, not as part of a longer one.
      EXPECT_NE(wire.find("\"" + c.wire + "\""), std::string::npos) << wire;
    }
    if (c.with_delivery) {
      EXPECT_TRUE(status.retrying);  // the watchdog is armed
    }
  }
}

}  // namespace
}  // namespace zorvane::peer
