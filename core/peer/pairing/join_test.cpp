/*
 * Exercises joining a group end to end inside one process: a host node and a joining node talk
 * over loopback sockets, with their coroutines on a single io_context thread and their blocking
 * work on a small pool. The gtest thread starts work there and then polls run status or blocks on
 * futures, so what both threads touch needs a lock or a hand-over. One set of tests runs the full
 * join flow, another sends hand-made frames to the host, and a third drives a single exchange
 * against a scripted host. The fixture needs its hook installed before the accept loop starts, and
 * its nodes stopped before the thread is joined.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/conn/link_test_support.hpp"
#include "core/peer/node.hpp"
#include "core/peer/pairing/inbound_link.hpp"
#include "core/peer/pairing/join_flow.hpp"
#include "core/peer/pairing/join_host.hpp"
#include "core/peer/pairing/join_tasks.hpp"
#include "core/peer/session.hpp"
#include "core/store/test_support.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "crypto/pairing.hpp"
#include "crypto/pairing_code.hpp"

namespace zorvane::peer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Generated on first use and kept for the process, so the tests share the same keys; index 0 is
// the host and index 1 the joiner.
const std::vector<PeerIdentity>& ids() {
  static const std::vector<PeerIdentity> v = [] {
    std::vector<PeerIdentity> out;
    for (int i = 0; i < 2; ++i) out.push_back(generate_peer_identity().value());
    return out;
  }();
  return v;
}

// The host's hook for this test: as the node's own (every pairing or join link goes to
// handle_inbound_link), and the first frames are kept so that a test can see what reached the host.
class JoinHook final : public NodeHook {
 public:
  // The node is held weakly because the hook is handed to that same node's links; a strong pointer
  // could make the node keep itself alive.
  JoinHook(std::weak_ptr<PeerNode> node, base::BlockingPool& pool, asio::any_io_executor ex)
      : node_(std::move(node)), pool_(pool), ex_(std::move(ex)) {}
  bool accepts_pairing_links() override { return true; }
  // Called as links come in on the io thread, while tests read the frames from the gtest thread,
  // hence the mutex. The frame is copied into the list before the handler takes it by move, and
  // the lock is released before the handler is spawned.
  void take_pairing_link(FrameLink link, Frame first) override {
    {
      std::lock_guard lock(mu_);
      firsts_.push_back(first);
    }
    auto node = node_.lock();
    // With the node gone the link is dropped on return, though its first frame has already been
    // recorded.
    if (!node) return;
    base::spawn(ex_, handle_inbound_link(node, pool_, std::move(link), std::move(first)), asio::detached);
  }
  // Returns a copy, so a test can go through the frames after the lock is released while more
  // links arrive.
  std::vector<Frame> firsts() {
    std::lock_guard lock(mu_);
    return firsts_;
  }

 private:
  std::weak_ptr<PeerNode> node_;
  base::BlockingPool& pool_;
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::vector<Frame> firsts_;
};

// Polls `f` on the calling thread about every 5 ms. The condition is tested before the clock, so
// it runs at least once even with a zero limit, and once more after the last sleep. The limit does
// not interrupt an `f` that itself blocks.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A host with a group, listening on loopback, and a device in no group that sees it nearby.
class JoinTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The io thread starts before there is any work; the guard in `work_` is what keeps run() from
    // returning at once.
    thread_ = std::thread([this] { io_.run(); });
    host_ = *PeerNode::open_with_identity(io_.get_executor(), pool_, store_, ids()[0], LinkConfig{});
    joiner_ = *PeerNode::open_with_identity(io_.get_executor(), pool_,
                                            store::testing::open_test_store(dir_.path() / "joiner"), ids()[1],
                                            LinkConfig{});
    ASSERT_TRUE(host_->create_group());
    // The join request takes its name and platform from the local device record, so the host's
    // list can be checked against "Laptop".
    auto local = joiner_->store()->local_device();
    local.name = "Laptop";
    local.platform = "linux";
    joiner_->store()->set_local_device(local);
    // The hook goes in before accept_loop is spawned, so that no link can arrive without being
    // recorded.
    hook_ = std::make_shared<JoinHook>(host_, pool_, io_.get_executor());
    host_->links()->set_node_hook(hook_);
    // Port 0 lets the system choose a free port, which is read back into `addr_` so that parallel
    // test runs do not collide.
    acceptor_ = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr_ = acceptor_->local_endpoint();
    base::spawn(io_, accept_loop(host_, pool_, acceptor_), asio::detached);
    const std::vector<tcp::endpoint> addrs{addr_};
    // Stands in for discovery: join() names the host by fingerprint alone, and the address to dial
    // comes from this entry.
    joiner_->upsert_nearby_host(ids()[0].fingerprint, "Desk", "linux", addrs);
    auto config = joiner_->pairing_config();
    // A short back-off unit keeps the tests that run out of tries quick.
    config.retry_base = 20ms;
    joiner_->set_pairing_config(config);
  }
  // The order matters. Stopping the nodes and pausing gives their coroutines time to unwind on the
  // io thread; dropping the guard then lets run() return once no work is left, and an operation
  // still pending would block the join. The pool goes last, when no coroutine can hand it another
  // job.
  void TearDown() override {
    host_->stop();
    joiner_->stop();
    std::this_thread::sleep_for(50ms);
    host_.reset();
    joiner_.reset();
    work_.reset();
    thread_.join();
    pool_.shutdown();
  }
  // Gives an empty id when the start fails; the expectation has then already marked the test as
  // failed.
  std::string join() {
    auto run = start_join(joiner_, pool_, io_.get_executor(), ids()[0].fingerprint);
    EXPECT_TRUE(run.has_value());
    return run.value_or("");
  }
  // Waits for both sides, since the joiner's code and the host's list entry appear at different
  // moments. Once it is true, a test may take element 0 of the host's list.
  bool code_shown(const std::string& run) {
    return eventually([&] {
      auto s = joiner_->pairing_status(run);
      return s && s->verify_code && host_->pending_join_requests().size() == 1;
    });
  }
  // Counts on the order of RunPhase, with the waiting phases before Done and Failed after it. A
  // timeout is not reported here: the status is returned as it stands, so the caller's own
  // expectation fails and shows the phase reached.
  std::optional<PairingStatus> settled(const std::string& run, std::chrono::milliseconds limit = 8000ms) {
    (void)eventually([&] { return joiner_->pairing_status(run)->phase >= RunPhase::Done; }, limit);
    return joiner_->pairing_status(run).value();
  }
  // Counts links that opened with a cancel. One sent later on an existing link would not show up,
  // as the hook records first frames alone.
  std::size_t cancels_seen() {
    std::size_t n = 0;
    for (const auto& f : hook_->firsts()) n += f.get_if<frames::JoinCancel>() != nullptr;
    return n;
  }

  // Declared first so that it exists before the guard taken from it and is destroyed after the
  // acceptor and the nodes that use it.
  asio::io_context io_;
  // An optional, so that TearDown can release the guard at the right point instead of at
  // destruction.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  base::BlockingPool pool_{2};
  std::shared_ptr<PeerNode> host_;
  std::shared_ptr<PeerNode> joiner_;
  std::shared_ptr<JoinHook> hook_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  tcp::endpoint addr_;
};

TEST_F(JoinTest, BothScreensShowTheSameCodeAndTheApprovalPairsOnTheSameLink) {
  const auto run = join();
  ASSERT_TRUE(code_shown(run));
  const auto pending = host_->pending_join_requests()[0];
  EXPECT_EQ(joiner_->pairing_status(run)->verify_code, pending.verify_code);
  EXPECT_EQ(pending.name, "Laptop");
  EXPECT_EQ(pending.device_id, base::hex_encode(ids()[1].fingerprint));
  EXPECT_EQ(joiner_->pairing_status(run)->phase, RunPhase::WaitingApproval);
  ASSERT_TRUE(host_->respond_join_request(pending.id, true));
  const auto s = settled(run);
  EXPECT_EQ(s->phase, RunPhase::Done);
  EXPECT_FALSE(s->failure);
  // One group, one hash key; the host's run ends once the new member's session is up.
  EXPECT_TRUE(host_->roster()->is_member(ids()[1].fingerprint));
  EXPECT_EQ(joiner_->roster()->head()->digest, host_->roster()->head()->digest);
  EXPECT_EQ(joiner_->role(), PeerRole::GroupMember);
  ASSERT_TRUE(host_->store()->peer_hash_key());
  EXPECT_EQ(joiner_->store()->peer_hash_key(), host_->store()->peer_hash_key());
  // The host's own run id is found through its request entry. The entry may already be gone by
  // now, and then there is no run to wait for.
  std::optional<std::string> host_run;
  {
    // join_state takes the lock as an argument, and the braces end it before the polling below,
    // which would otherwise keep the host from making progress on that state.
    auto lock = host_->lock_join_state();
    for (const auto& r : host_->join_state(lock).requests) host_run = r.run_id;
  }
  if (host_run) {
    EXPECT_TRUE(eventually([&] { return host_->pairing_status(*host_run)->phase == RunPhase::Done; }));
  }
  // Pairing hands over to an ordinary session between the two members, which comes up a little
  // after the run is Done, so it is polled for.
  EXPECT_TRUE(eventually([&] { return joiner_->is_connected(ids()[0].fingerprint); }));
  EXPECT_TRUE(host_->pending_join_requests().empty());
  // Only one request and one pairing link reached the host.
  EXPECT_EQ(hook_->firsts().size(), 1u);
}

TEST_F(JoinTest, ARefusalFailsTheJoinerAndKeepsTheDeviceOut) {
  const auto run = join();
  ASSERT_TRUE(code_shown(run));
  ASSERT_TRUE(host_->respond_join_request(host_->pending_join_requests()[0].id, false));
  const auto s = settled(run);
  EXPECT_EQ(s->phase, RunPhase::Failed);
  EXPECT_EQ(s->failure, failure_of(PairingFailureKind::Rejected));
  // Asking again at once (a new commit) is refused before any code is shown.
  const auto again = join();
  const auto s2 = settled(again);
  EXPECT_EQ(s2->failure, failure_of(PairingFailureKind::Rejected));
  // The code is computed from the host's nonce, so its absence shows that the joiner was turned
  // away before the nonces were exchanged.
  EXPECT_FALSE(s2->verify_code);
  EXPECT_TRUE(host_->pending_join_requests().empty());
}

TEST_F(JoinTest, ARequestNobodyAnswersExpires) {
  auto config = host_->pairing_config();
  // Shortened on the host alone, so the joiner's failure comes from the host's expiry. The span
  // still has to be long enough for code_shown, polling every 5 ms, to catch the request in the
  // list.
  config.join_lifetime = 300ms;
  host_->set_pairing_config(config);
  const auto run = join();
  ASSERT_TRUE(code_shown(run));
  const auto s = settled(run);
  EXPECT_EQ(s->failure, failure_of(PairingFailureKind::Expired));
  EXPECT_TRUE(eventually([&] { return host_->pending_join_requests().empty(); }));
}

TEST_F(JoinTest, TheJoinersOwnTimerExpiresAWaitingRun) {
  // The timer runs from the start of the join: long enough for the request to reach the host and
  // wait there first on a loaded machine (the TLS handshakes of the sanitizer build are slow).
  auto config = joiner_->pairing_config();
  config.join_lifetime = 2s;
  joiner_->set_pairing_config(config);
  const auto run = join();
  ASSERT_TRUE(code_shown(run));
  const auto s = settled(run);
  EXPECT_EQ(s->failure, failure_of(PairingFailureKind::Expired));
  // The flow let the host know; the host no longer lists the request.
  EXPECT_TRUE(eventually([&] { return cancels_seen() == 1 && host_->pending_join_requests().empty(); }));
}

TEST_F(JoinTest, ACancelWhileTheCodeIsShownReachesTheHostOnAFreshLink) {
  const auto run = join();
  ASSERT_TRUE(code_shown(run));
  joiner_->cancel_pairing(run);
  EXPECT_EQ(settled(run)->failure, failure_of(PairingFailureKind::Cancelled));
  ASSERT_TRUE(eventually([&] { return cancels_seen() == 1; }));
  const auto firsts = hook_->firsts();
  // The request opened the first link and the cancel opened the second. A notice sent on the old
  // link would leave this at one.
  ASSERT_EQ(firsts.size(), 2u);
  // The notice carries the commit of the request.
  EXPECT_EQ(firsts[1].get_if<frames::JoinCancel>()->commit, firsts[0].get_if<frames::JoinRequest>()->commit);
  EXPECT_TRUE(eventually([&] { return host_->pending_join_requests().empty(); }));
}

TEST_F(JoinTest, AHostThatCannotBeReachedFailsAsNetworkAfterItsTries) {
  // The accept loop uses the acceptor on the run-time's thread: it is closed there.
  std::promise<void> closed;
  asio::post(io_, [&] {
    acceptor_->close();
    closed.set_value();
  });
  // The wait keeps `closed` alive until the handler has used it, and makes sure the port is shut
  // before the joiner dials.
  closed.get_future().wait();
  const auto run = join();
  const auto s = settled(run);
  EXPECT_EQ(s->failure, failure_of(PairingFailureKind::Network));
  // Four tries of the one address, nothing sent to the host.
  EXPECT_EQ(cancels_seen(), 0u);
}

// The host's answers to what a joining device sends first, over real TLS.
struct Probe {
  std::string name;
  Frame first;
  std::optional<DeviceId> reveal;  // sent after join_nonce
  // The reason the host is expected to close with; empty stands for a link that failed or ended in
  // some other way.
  std::optional<CloseReason> want;
};

// Plays a joining device by hand, without the retries and checks of the real flow. Parameters are
// taken by value because the coroutine outlives the expression that creates it. An empty result
// covers a failed dial, a failed send and an end that was not a close by the peer.
base::Task<std::optional<CloseReason>> probe(std::shared_ptr<PeerNode> from, tcp::endpoint addr, Digest host,
                                             Frame first, std::optional<DeviceId> reveal) {
  auto link = co_await open_pairing_link(from->links(), addr, host);
  if (!link) co_return std::nullopt;
  if (!co_await send_frame_by_deadline(*link, first)) co_return std::nullopt;
  // Reads until the link ends, so the result is the host's last word. A nonce is answered when
  // there is a reveal to send; other frames are passed over.
  for (;;) {
    auto got = co_await recv_frame_by_deadline(*link);
    if (!got) {
      if (got.error().kind == SessionEnd::Kind::PeerClosed) co_return got.error().reason;
      co_return std::nullopt;
    }
    if (got->get_if<frames::JoinNonce>() && reveal) {
      const Frame r = frames::JoinReveal{*reveal};
      if (!co_await send_frame_by_deadline(*link, r)) co_return std::nullopt;
    }
  }
}

TEST_F(JoinTest, WhatTheHostRefusesOnAJoinLink) {
  DeviceId nonce{};
  // Two different fill bytes make two nonces: the commit is the hash of the threes, so a reveal of
  // the fours cannot match it.
  nonce.fill(3);
  const DeviceId commit = base::sha256({nonce});
  DeviceId other{};
  other.fill(4);
  // A join_request whose body is exactly `n` bytes.
  const auto request_of = [&](std::size_t n) {
    frames::JoinRequest r{"", "linux", commit};
    // Measures the body with an empty name, leaving out the 4 bytes in front of it, and then fills
    // the name with the difference. For n = 200 the name gets 200 - base characters. `n` must be
    // at least `base`, or the unsigned subtraction wraps round.
    const std::size_t base = encode_frame(Frame{r})->size() - 4;
    r.name.assign(n - base, 'x');
    return Frame{r};
  };
  // 4097 is one byte above the limit; the request of 4096 further down covers the other side of
  // the boundary.
  const std::vector<Probe> cases = {
      {"a request above the read limit", request_of(4097), std::nullopt, CloseReason::Protocol},
      {"a first frame that is not a join frame", Frame{frames::PairDone{}}, std::nullopt, CloseReason::Protocol},
      {"a cancel of an unknown commit", Frame{frames::JoinCancel{commit}}, std::nullopt, CloseReason::PairCancelled},
      {"a reveal that does not match the commit", request_of(200), other, CloseReason::PairFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = probe(joiner_, addr_, ids()[0].fingerprint, c.first, c.reveal);
    // Blocks the gtest thread while the probe runs on the io thread, so the cases run one after
    // another and cannot disturb each other.
    auto got = base::spawn(io_, std::move(task), asio::use_future).get();
    EXPECT_EQ(got, c.want);
  }
  // A refused link must leave nothing behind for the user to approve.
  EXPECT_TRUE(host_->pending_join_requests().empty());
  // A request of exactly the limit is served: the host answers with its nonce.
  auto served = probe(joiner_, addr_, ids()[0].fingerprint, request_of(4096), nonce);
  auto fut = base::spawn(io_, std::move(served), asio::use_future);
  EXPECT_TRUE(eventually([&] { return host_->pending_join_requests().size() == 1; }));
  // After its reveal the probe goes on reading, so the host is stopped first to end the link;
  // otherwise the get() below would wait for the deadline.
  host_->stop();
  (void)fut.get();
}

TEST_F(JoinTest, ADeviceThatIsNotTheHostAnswersInactive) {
  // The joiner's node hosts nothing.
  auto other_acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The roles are swapped here: `host_` dials, and the joiner's hook passes the link to
  // handle_inbound_link, whose answer for a node without a group is under test.
  joiner_->links()->set_node_hook(std::make_shared<JoinHook>(joiner_, pool_, io_.get_executor()));
  base::spawn(io_, accept_loop(joiner_, pool_, other_acceptor), asio::detached);
  auto got = base::spawn(io_,
                         probe(host_, other_acceptor->local_endpoint(), ids()[1].fingerprint,
                               Frame{frames::JoinCancel{}}, std::nullopt),
                         asio::use_future)
                 .get();
  EXPECT_EQ(got, CloseReason::Inactive);
}

}  // namespace
}  // namespace zorvane::peer

namespace zorvane::peer {
namespace {

// One request exchange against a scripted host on a plain loopback link: the host reads the
// request, sends `nonce`, reads the reveal and then closes with `close` or approves with `code`.
struct Scripted {
  DeviceId nonce{};
  std::optional<std::string> code;  // join_approved, else close join_expired
};

// Returns the commit it was sent, so that a test can tell whether the joiner renewed it; the
// commit stays zeroed if the first frame was not a request. Send results are ignored, since the
// joiner's outcome is what the tests check.
base::Task<DeviceId> scripted_host(FrameLink link, Scripted script) {
  auto request = co_await recv_frame_by_deadline(link);
  DeviceId commit{};
  if (request && request->get_if<frames::JoinRequest>()) commit = request->get_if<frames::JoinRequest>()->commit;
  const Frame nonce = frames::JoinNonce{script.nonce};
  (void)co_await send_frame_by_deadline(link, nonce);
  auto reveal = co_await recv_frame_by_deadline(link);
  // The joiner may leave after the nonce, as it does when the nonce has changed, and the commit is
  // still worth returning.
  if (!reveal) co_return commit;
  // After an approval the script waits for another frame or the end of the link. Returning at once
  // would destroy the link, perhaps before the joiner had read the approval.
  if (script.code) {
    const Frame approved = frames::JoinApproved{*script.code};
    (void)co_await send_frame_by_deadline(link, approved);
    (void)co_await recv_frame_by_deadline(link);
  } else {
    co_await finish_peer_stream(std::move(link), CloseReason::JoinExpired);
  }
  co_return commit;
}

// Drives join_request_exchange directly, without TLS, dialling or the retry loop. One exchange()
// is one try; the run and `nonces_` carry over between calls, so a test can play a sequence of
// tries against a host that changes.
class JoinExchangeTest : public JoinTest {
 protected:
  struct Result {
    StepOutcome outcome;
    DeviceId commit{};
  };
  // Runs both ends of a fresh socket pair on the io thread and waits for both. The links name
  // their peers crosswise: the host's end carries the joiner's fingerprint and the joiner's end
  // the host's.
  Result exchange(const Scripted& script) {
    auto pair = testing::tcp_pair(io_);
    // The addresses are read before the sockets are moved into the links.
    const auto near_addr = pair.near.remote_endpoint();
    const auto far_addr = pair.far.remote_endpoint();
    auto host_link = make_frame_link(*host_->links(), ids()[1].fingerprint, near_addr,
                                     erase_stream(std::move(pair.near)), std::nullopt);
    auto link = std::make_shared<FrameLink>(make_frame_link(*joiner_->links(), ids()[0].fingerprint, far_addr,
                                                            erase_stream(std::move(pair.far)), std::nullopt));
    auto host = base::spawn(io_, scripted_host(std::move(host_link), script), asio::use_future);
    // The lambda captures nothing: a coroutine reaches captures through the closure object,
    // whereas parameters are kept in its own frame. The pointer to `nonces_` stays valid because
    // exchange() waits for the result.
    auto body = [](std::shared_ptr<PeerNode> node, std::string run, std::shared_ptr<FrameLink> l, JoinNonces* n,
                   PairingConfig c) -> base::Task<StepOutcome> {
      auto out = co_await join_request_exchange(node, run, *l, *n, c);
      // Closes the joiner's end, which releases a scripted host still waiting to read; without it
      // host.get() would last until the read deadline.
      l->stream.reset();
      co_return out;
    };
    auto joiner = base::spawn(io_, body(joiner_, run_, link, &nonces_, joiner_->pairing_config()), asio::use_future);
    Result r{joiner.get(), {}};
    r.commit = host.get();
    return r;
  }
  void SetUp() override {
    JoinTest::SetUp();
    // The run is put into the table by hand, because the exchange records its code and phase
    // there. start_join is not used, so no background flow works on the same run.
    LanPairing run = LanPairing::make(PairSessionBytes{}, proto::PairingCode{}, false, joiner_->pairing_config(), 0);
    run.phase = RunPhase::WaitingApproval;
    run.join_run = true;
    joiner_->pairing_table().insert(run_, std::move(run));
    // Drawn once per test; later tries reuse it until the exchange itself renews it.
    nonces_.own = random_bytes32();
  }
  std::string run_ = "j";
  JoinNonces nonces_;
};

// The host sends nonces a, b, c and d in turn. a is accepted, b causes the one renewal, c is the
// first nonce seen for the new commit and is accepted, and d is one change too many.
TEST_F(JoinExchangeTest, ANewHostNonceRenewsTheCommitOnceThenFails) {
  DeviceId a{}, b{}, c{}, d{};
  a.fill(1), b.fill(2), c.fill(3), d.fill(4);
  const auto first = exchange({a, std::nullopt});
  EXPECT_EQ(first.outcome, StepOutcome::peer_closed(CloseReason::JoinExpired));
  EXPECT_EQ(first.commit, base::sha256({nonces_.own}));
  EXPECT_EQ(joiner_->pairing_status(run_)->verify_code,
            join_verify_code(ids()[0].fingerprint, ids()[1].fingerprint, a, nonces_.own));
  // The host restarted: another nonce for the same commit. One renewal, with a new commit.
  const auto second = exchange({b, std::nullopt});
  EXPECT_EQ(second.outcome, StepOutcome::retry());
  // The request goes out before the nonce comes back, so this try still carried the old commit;
  // the renewed one first appears in the third.
  EXPECT_EQ(second.commit, first.commit);
  EXPECT_EQ(nonces_.renewals, 1u);
  // The code shown was made from the replaced nonces and must not stay on screen for the user to
  // compare.
  EXPECT_FALSE(joiner_->pairing_status(run_)->verify_code);
  const auto third = exchange({c, std::nullopt});
  EXPECT_NE(third.commit, first.commit);
  EXPECT_EQ(third.outcome, StepOutcome::peer_closed(CloseReason::JoinExpired));
  // A second change of the host's nonce ends the join.
  EXPECT_EQ(exchange({d, std::nullopt}).outcome, StepOutcome::fatal(PairingFailureKind::Network));
}

TEST_F(JoinExchangeTest, TheApprovalCarriesAValidCode) {
  DeviceId a{};
  a.fill(1);
  // The nonce is the same as in the next exchange, so the bad code is the one thing that differs.
  // It closes the link and leaves the run waiting for approval.
  EXPECT_EQ(exchange({a, std::string("not a code")}).outcome, StepOutcome::close(CloseReason::Protocol));
  EXPECT_EQ(joiner_->pairing_status(run_)->phase, RunPhase::WaitingApproval);
  const auto code = *crypto::generate_pairing_code();
  EXPECT_EQ(exchange({a, std::string(proto::pairing_code_str(code))}).outcome, StepOutcome::ok());
  EXPECT_TRUE(nonces_.approved);
  const auto s = joiner_->pairing_status(run_);
  EXPECT_EQ(s->phase, RunPhase::WaitingPeer);
  // From here the run is an ordinary pairing: its session id is derived from the delivered code,
  // as the host can do from the same code.
  EXPECT_EQ(s->session_hex, session_hex(crypto::derive_pair_session_id(code)));
  // After the approval the host may not change its nonce.
  DeviceId b{};
  b.fill(2);
  EXPECT_EQ(exchange({b, std::nullopt}).outcome, StepOutcome::fatal(PairingFailureKind::Network));
}

}  // namespace
}  // namespace zorvane::peer

namespace zorvane::peer {
namespace {

// The timer gets two spans, 100 ms for a run awaiting approval and 300 ms for one already
// approved. It must also leave a run alone that has ended for another reason.
TEST_F(JoinTest, TheExpiryTimerGivesAnApprovedJoinThePairingLifetime) {
  const auto config = joiner_->pairing_config();
  struct Case {
    std::string run;
    RunPhase phase;
    bool cancel;
  };
  const std::vector<Case> cases = {{"waiting", RunPhase::WaitingApproval, false},
                                   {"approved", RunPhase::WaitingPeer, false},
                                   {"cancelled", RunPhase::WaitingApproval, true}};
  for (const auto& c : cases) {
    LanPairing run = LanPairing::make(PairSessionBytes{}, proto::PairingCode{}, false, config, 0);
    run.phase = c.phase;
    run.join_run = true;
    // Copied out first, because the run is moved into the table on the next line.
    base::CancelToken token = run.cancel;
    joiner_->pairing_table().insert(c.run, std::move(run));
    base::spawn(io_, join_expiry_timer(joiner_, pool_, c.run, 100ms, 300ms, token), asio::detached);
  }
  joiner_->cancel_pairing("cancelled");
  // 250 ms falls between the two spans: the waiting run has expired and the approved one has not.
  // The later expiry is then polled for.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(joiner_->pairing_status("waiting")->failure, failure_of(PairingFailureKind::Expired));
  EXPECT_EQ(joiner_->pairing_status("approved")->phase, RunPhase::WaitingPeer);
  EXPECT_TRUE(eventually([&] { return joiner_->pairing_status("approved")->phase == RunPhase::Failed; }));
  EXPECT_EQ(joiner_->pairing_status("approved")->failure, failure_of(PairingFailureKind::Expired));
  EXPECT_EQ(joiner_->pairing_status("cancelled")->failure, failure_of(PairingFailureKind::Cancelled));
}

TEST_F(JoinTest, AShutdownWhileTheCodeIsShownRecordsNothing) {
  const auto run = join();
  ASSERT_TRUE(code_shown(run));
  joiner_->stop();
  // Nothing is expected to happen, so there is no condition to poll for; the pause gives the flow
  // time to record a failure if it were going to. TearDown stops this node again, so stop() has to
  // bear a second call.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(joiner_->pairing_status(run)->phase, RunPhase::WaitingApproval);
  EXPECT_FALSE(joiner_->pairing_status(run)->failure);
}

TEST_F(JoinTest, ARosterChangeDropsRequestsMadeForAnotherGroup) {
  const auto run = join();
  ASSERT_TRUE(code_shown(run));
  {
    auto lock = host_->lock_join_state();
    // Makes the pending request look as if it had been sent to a different group. The lock ends
    // with this block, before add_member works on the same requests.
    host_->join_state(lock).requests.at(0).group = "an older group";
  }
  // Any roster change brings the requests in line with the group.
  auto third = generate_peer_identity().value();
  ASSERT_TRUE(host_->add_member(third.cert, "Phone", "android"));
  EXPECT_EQ(settled(run)->failure, failure_of(PairingFailureKind::Rejected));
  EXPECT_TRUE(host_->pending_join_requests().empty());
}

}  // namespace
}  // namespace zorvane::peer

namespace zorvane::peer {
namespace {

// A joiner's link that reveals and then stays open (as long as `keep` is not fired).
base::Task<std::optional<Frame>> reveal_and_wait(std::shared_ptr<PeerNode> from, tcp::endpoint addr, Digest host,
                                                 DeviceId nonce, base::CancelToken keep) {
  auto link = co_await open_pairing_link(from->links(), addr, host);
  if (!link) co_return std::nullopt;
  const Frame request = frames::JoinRequest{"Laptop", "linux", base::sha256({nonce})};
  if (!co_await send_frame_by_deadline(*link, request)) co_return std::nullopt;
  auto got = co_await recv_frame_by_deadline(*link);
  if (!got || !got->get_if<frames::JoinNonce>()) co_return std::nullopt;
  const Frame reveal = frames::JoinReveal{nonce};
  if (!co_await send_frame_by_deadline(*link, reveal)) co_return std::nullopt;
  // The approval depends on the test and not on the peer's speed, so the wait gets a longer
  // deadline than an ordinary frame.
  set_deadline_in(*link, 10s);
  // The outer result is empty when `keep` fires and the inner one when the read fails, so both are
  // checked. Returning destroys the link, which is how a test makes it drop.
  auto next = co_await base::until_cancelled(std::move(keep), recv_frame_by_deadline(*link));
  if (!next || !*next) co_return std::nullopt;  // dropped here, or by the host
  co_return std::move(**next);
}

TEST_F(JoinTest, AJoinerThatComesBackReattachesToItsRequest) {
  DeviceId nonce{};
  nonce.fill(9);
  // Passed by copy below; the copies share their state, so cancelling this one reaches the waiting
  // coroutine.
  base::CancelToken first_keep;
  auto first = base::spawn(io_, reveal_and_wait(joiner_, addr_, ids()[0].fingerprint, nonce, first_keep),
                           asio::use_future);
  ASSERT_TRUE(eventually([&] { return host_->pending_join_requests().size() == 1; }));
  // The whole view is kept for comparison: after the reattachment the host must show the same
  // request with the same code.
  const auto before = host_->pending_join_requests()[0];
  first_keep.cancel();  // the link drops while the request waits
  EXPECT_EQ(first.get(), std::nullopt);
  // Time for the host to notice the dropped link; the request has to outlive it.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(host_->pending_join_requests().size(), 1u);

  base::CancelToken second_keep;
  auto second = base::spawn(io_, reveal_and_wait(joiner_, addr_, ids()[0].fingerprint, nonce, second_keep),
                            asio::use_future);
  // The list looks the same before and after the reattachment, so the generation is what shows
  // that the second link has taken over. Approving earlier could send the answer to the dead link.
  ASSERT_TRUE(eventually([&] {
    auto lock = host_->lock_join_state();
    const auto& requests = host_->join_state(lock).requests;
    return requests.size() == 1 && requests[0].generation == 2;
  }));
  EXPECT_EQ(host_->pending_join_requests(), std::vector<PendingJoinView>{before});
  ASSERT_TRUE(host_->respond_join_request(before.id, true));
  // The link that carries the request now gets the approval.
  const auto approved = second.get();
  ASSERT_TRUE(approved);
  EXPECT_NE(approved->get_if<frames::JoinApproved>(), nullptr);
}

TEST_F(JoinTest, AMemberAskingToJoinIsRefused) {
  ASSERT_TRUE(host_->add_member(ids()[1].cert, "Laptop", "linux"));
  DeviceId nonce{};
  const Frame request = frames::JoinRequest{"Laptop", "linux", base::sha256({nonce})};
  // The probe holds a matching reveal, so if the host did send a nonce the request would be listed
  // and the checks below would fail.
  auto got = base::spawn(io_, probe(joiner_, addr_, ids()[0].fingerprint, request, nonce), asio::use_future).get();
  EXPECT_EQ(got, CloseReason::JoinRejected);
  EXPECT_TRUE(host_->pending_join_requests().empty());
}

}  // namespace
}  // namespace zorvane::peer

namespace zorvane::peer {
namespace {

TEST_F(JoinTest, UnreachableAddressesAreTriedInTurnWithGrowingPauses) {
  // Three addresses nobody listens on (ports of closed acceptors), no nonce ever held: four
  // rounds of three dials, with pauses of 1, 1, 1, 2, 2, 2, 4, 4, 4, 8 and 8 back-off units.
  std::vector<tcp::endpoint> dead;
  for (int i = 0; i < 3; ++i) {
    // The acceptor closes at the end of each pass, which leaves a port that was free a moment ago
    // and now refuses connections.
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead.push_back(a.local_endpoint());
  }
  // Replaces the live address given in SetUp, which would otherwise answer.
  joiner_->upsert_nearby_host(ids()[0].fingerprint, "Desk", "linux", dead);
  auto config = joiner_->pairing_config();
  config.retry_base = 10ms;
  joiner_->set_pairing_config(config);
  // The counter runs for the life of the links, so the test compares the difference.
  const auto before = joiner_->links()->connect_attempts().load();
  const auto start = std::chrono::steady_clock::now();
  const auto run = join();
  EXPECT_EQ(settled(run)->failure, failure_of(PairingFailureKind::Network));
  // 3*1 + 3*2 + 3*4 + 2*8 = 37 units of 10 ms, so at least 370 ms. The twelfth dial is the last
  // and has no pause after it. Scheduling can add time, so there is no upper bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 37 * 10ms);
  EXPECT_EQ(joiner_->links()->connect_attempts().load() - before, 12u);
}

}  // namespace
}  // namespace zorvane::peer

namespace zorvane::peer {
namespace {

TEST_F(JoinTest, ARequestersNameReachesTheHostCleaned) {
  DeviceId nonce{};
  nonce.fill(5);
  // An escape sequence, a newline and a hundred letters make 112 bytes, well over the 60 allowed;
  // the platform has capitals and a control character. The probe sends them raw, so the cleaning
  // has to happen on the host.
  const Frame request = frames::JoinRequest{"Lap\x1b[31mtop\n" + std::string(100, 'x'), "LINUX\x07", base::sha256({nonce})};
  auto task = probe(joiner_, addr_, ids()[0].fingerprint, request, nonce);
  auto waiting = base::spawn(io_, std::move(task), asio::use_future);
  ASSERT_TRUE(eventually([&] { return host_->pending_join_requests().size() == 1; }));
  const auto shown = host_->pending_join_requests()[0];
  EXPECT_EQ(shown.name, clean_device_name(std::get<frames::JoinRequest>(request.v).name));
  EXPECT_EQ(shown.platform, clean_platform("LINUX\x07"));
  EXPECT_LE(shown.name.size(), 60u);
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
  // count as control characters.
  EXPECT_TRUE(std::none_of(shown.name.begin(), shown.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  host_->stop();
  (void)waiting.get();
}

}  // namespace
}  // namespace zorvane::peer
