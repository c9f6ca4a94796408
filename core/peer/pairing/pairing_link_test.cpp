/*
 * Pairs two in-process nodes over loopback TCP and checks the state that both ends settle in. A
 * single io_context, driven from the test body in short slices, carries the accept loops, dials
 * and exchanges, so these move on only while run_for or run_until is pumping it. Some tests start
 * whole runs through the testing helpers and judge them with expect_paired; others push one frame
 * at a node and look at its first reply. Broken links and lost deliveries come from replacing a
 * node's hook before the other side dials.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/conn/dial.hpp"
#include "base/text.hpp"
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
  // Builds the node over an already opened store, then gives it a port to be dialled on and
  // timings short enough for a test. The accept loop is only spawned here and serves nobody until
  // the fixture drives io.
  Node(asio::io_context& io, base::BlockingPool& pool, std::string device_id, std::string name) {
    auto device = store::testing::test_device(std::move(device_id));
    device.name = std::move(name);
    store = store::testing::open_test_store(dir.path(), device);
    LinkConfig cfg;
    cfg.grace_window = 2s;
    node = PeerNode::open(io.get_executor(), pool, store, secrets, cfg).value();
    // Port 0 lets the system choose a free port, so the two nodes cannot collide; the number
    // actually bound is read back on the next line.
    acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    node->links()->set_listen_port(acceptor->local_endpoint().port());
    base::spawn(io, accept_loop(node, pool, acceptor), asio::detached);
    // This is an edited copy, so the shorter times take effect only through set_pairing_config.
    // With a base of 20 ms, the pauses between dials start at 20 ms and double.
    auto config = node->pairing_config();
    config.retry_base = 20ms;
    config.redelivery_window = 1s;
    node->set_pairing_config(config);
    events.emplace(node->events());
  }
  // How many PairingChanged events named the run so far.
  std::size_t changes_of(const std::string& run) {
    // Receiving takes an event out of the queue, so the count is kept in `changes` between calls.
    // Events that name another run are consumed uncounted, so ask each node about one run only.
    while (auto e = events->try_recv()) {
      if (const auto* c = std::get_if<events::PairingChanged>(&*e); c != nullptr && c->pairing == run) ++changes[run];
    }
    return changes[run];
  }
  [[nodiscard]] testing::Direct direct() const {
    return {acceptor->local_endpoint(), node->roster()->identity().fingerprint};
  }
  // The run must already be known to this node, as its status is dereferenced directly.
  [[nodiscard]] RunPhase phase(const std::string& run) const { return node->pairing_status(run)->phase; }
  // Members are destroyed in reverse order, so the directory declared first outlasts this node's
  // handle on the store inside it.
  store::testing::TempDir dir;
  platform::MemoryCredentialStore secrets;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<PeerNode> node;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::optional<PeerEvents::Receiver> events;
  std::map<std::string, std::size_t> changes;
};

class PairingLinks : public ::testing::Test {
 protected:
  // Stopping only signals the tasks. The last 300 ms of pumping let them see the shutdown and
  // unwind while the nodes, the pool and io still exist.
  void TearDown() override {
    host.events.reset();
    fresh.events.reset();
    host.node->stop();
    fresh.node->stop();
    run_for(300ms);
  }
  // Checks `done` between slices of 10 ms, on the thread that also runs the handlers. The extra
  // check after the deadline catches a result that arrived during the last slice.
  bool run_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (done()) return true;
      run_for(10ms);
    }
    return done();
  }
  void run_for(Clock::duration d) {
    // An io_context that ran out of work counts as stopped, and run_for would then return at once;
    // restart clears that state before each slice.
    io.restart();
    io.run_for(d);
  }
  // Relies on the order of RunPhase: Done and whatever follows it count as ended. A failed run
  // settles too, so callers still have to check how it ended.
  bool settled(Node& n, const std::string& run) {
    return run_until([&] { return n.phase(run) >= RunPhase::Done; }, 15s);
  }
  // Checks a finished pairing from both ends. A failing ASSERT leaves only this helper, so the
  // calling test carries on after it.
  void expect_paired(const std::string& host_run, const std::string& fresh_run) {
    ASSERT_TRUE(settled(host, host_run));
    ASSERT_TRUE(settled(fresh, fresh_run));
    // The streamed text is evaluated only when the comparison fails, so a run that ended well
    // never has its absent failure dereferenced.
    EXPECT_EQ(host.phase(host_run), RunPhase::Done) << host.node->pairing_status(host_run)->failure->debug();
    EXPECT_EQ(fresh.phase(fresh_run), RunPhase::Done) << fresh.node->pairing_status(fresh_run)->failure->debug();
    // The head gets a wait of its own, because the comparison below dereferences it and a run in
    // phase Done is not taken as proof that it is there.
    ASSERT_TRUE(run_until([&] { return fresh.node->roster()->head().has_value(); }, 5s));
    EXPECT_EQ(fresh.node->roster()->head()->digest, host.node->roster()->head()->digest);
    EXPECT_TRUE(host.node->roster()->is_member(fresh.node->roster()->self_id()));
    EXPECT_EQ(fresh.node->role(), PeerRole::GroupMember);
    // Asserted first, since two missing keys would compare equal on the next line.
    ASSERT_TRUE(host.store->peer_hash_key());
    EXPECT_EQ(fresh.store->peer_hash_key(), host.store->peer_hash_key());
    EXPECT_EQ(fresh.node->pairing_status(fresh_run)->peer->first, "Desk");
    EXPECT_EQ(host.node->pairing_status(host_run)->peer->first, "Laptop");
    // A lower bound, as the number of changes varies with the course of a run: each armed
    // redelivery, for example, broadcasts one more.
    EXPECT_GE(host.changes_of(host_run), 2u);
    EXPECT_GE(fresh.changes_of(fresh_run), 2u);
    // The new member's session follows the pairing.
    EXPECT_TRUE(run_until([&] { return host.node->is_connected(fresh.node->roster()->self_id()); }, 10s));
  }

  // Both are declared ahead of the nodes, whose constructors take them by reference and queue work
  // on io, and so they are destroyed after them.
  asio::io_context io;
  base::BlockingPool pool{2};
  Node host{io, pool, "01HAAAAAAAAAAAAAAAAAAAAAAA", "Desk"};
  Node fresh{io, pool, "01HBBBBBBBBBBBBBBBBBBBBBBB", "Laptop"};
};

TEST_F(PairingLinks, CodeShownOnTheHostEnteredOnTheNewDevice) {
  ASSERT_TRUE(host.node->create_group());
  auto shown = testing::show_pairing_code(host.node, "h");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(testing::enter_pairing_code(fresh.node, "n", shown->code, host.direct()));
  expect_paired("h", "n");
  // Only the host created a group, so the entering side is the joining one here.
  EXPECT_FALSE(*fresh.node->pairing_status("n")->this_is_existing);
}

// The roles of dialler and group owner are swapped against the test above: the device that has the
// group now enters the code, so its own run reports this_is_existing as true.
TEST_F(PairingLinks, CodeShownOnTheNewDeviceEnteredOnTheHost) {
  ASSERT_TRUE(host.node->create_group());
  auto shown = testing::show_pairing_code(fresh.node, "n");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(testing::enter_pairing_code(host.node, "h", shown->code, fresh.direct()));
  expect_paired("h", "n");
  EXPECT_TRUE(*host.node->pairing_status("h")->this_is_existing);
}

// What a device answers to the first frame of a link: the close reason it sent, or "pair_waiting"
// / "pair_claim" for the opening of an exchange. A session's hello is passed over.
base::Task<void> say_first(std::shared_ptr<PeerNode> from, testing::Direct to, Frame first, std::string* out) {
  // Each way out of this coroutine writes *out, because callers poll for a non-empty string and
  // would otherwise wait until their limit. The string has to outlive the coroutine.
  auto link = co_await open_pairing_link(from->links(), to.address, to.device);
  if (!link) {
    *out = "dial failed";
    co_return;
  }
  if (!co_await send_frame_by_deadline(*link, first)) {
    *out = "send failed";
    co_return;
  }
  // Every receive has its own deadline, and the loop stops at the first error or the first frame
  // that is not a hello.
  auto got = co_await recv_frame_by_deadline(*link);
  while (got && got->get_if<frames::Hello>() != nullptr) got = co_await recv_frame_by_deadline(*link);
  // A close by the peer is the one error reported by its reason; a timeout, another error or an
  // unexpected frame all become "other".
  if (got && got->get_if<frames::PairWaiting>() != nullptr) {
    *out = "pair_waiting";
  } else if (got && got->get_if<frames::PairClaim>() != nullptr) {
    *out = "pair_claim";
  } else if (!got && got.error().kind == SessionEnd::Kind::PeerClosed) {
    *out = std::string(close_reason_wire(got.error().reason));
  } else {
    *out = "other";
  }
}

base::Task<void> say_hello(std::shared_ptr<PeerNode> from, testing::Direct to, std::string session, std::string* out) {
  Frame hello = frames::PairHello{std::move(session)};  // named: GCC 12 frees a temporary in a co_await twice
  auto saying = say_first(std::move(from), to, std::move(hello), out);
  co_await std::move(saying);
}

TEST_F(PairingLinks, OnlyPairingOpenersReachThePairingSideAndOnlyWhereItIsWanted) {
  // The fresh device as a plain member of the host's group: neither host nor showing a code.
  ASSERT_TRUE(host.node->create_group());
  ASSERT_TRUE(host.node->add_member(fresh.node->roster()->identity().cert, "Laptop", "linux"));
  // The versions are fetched after add_member, so that what the fresh device joins from already
  // includes it. No pairing run takes part in this.
  ASSERT_TRUE(fresh.node->roster()->join(host.node->signed_roster_versions()));
  // Thirty-two hex digits have the form of a session id but match no run, so the answer depends on
  // the receiver's state and not on a malformed id.
  const Frame hello = frames::PairHello{std::string(32, 'a')};
  const Frame request = frames::JoinRequest{"Laptop", "linux", Digest{}};
  const Frame cancel = frames::JoinCancel{Digest{}};
  const Frame claim = frames::PairClaim{{1, 2, 3}};
  // The receiver decides what an opener means: the same `hello` frame is answered "inactive" by
  // the host and "protocol" by the plain member. `first` refers to the frames above, which stay
  // alive for the whole loop.
  struct Case {
    const char* name;
    Node* from;
    Node* to;
    const Frame& first;
    const char* answer;
  } cases[] = {
      {"pair_hello to the host reaches pairing", &fresh, &host, hello, "inactive"},
      {"join_cancel to the host reaches pairing", &fresh, &host, cancel, "pair_cancelled"},
      {"pair_claim to the host opens a session", &fresh, &host, claim, "protocol"},
      {"pair_hello to a member opens a session", &host, &fresh, hello, "protocol"},
      {"join_request to a member opens a session", &host, &fresh, request, "protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    base::spawn(io, say_first(c.from->node, c.to->direct(), c.first, &answer), asio::detached);
    EXPECT_TRUE(run_until([&] { return !answer.empty(); }, 5s));
    EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(PairingLinks, InboundHellosAreAnsweredByTheStateOfTheirSession) {
  ASSERT_TRUE(host.node->create_group());
  // Pumps io until the reply is in, so each call is one complete dial and no two overlap.
  const auto ask = [&](const std::string& session) {
    std::string answer;
    base::spawn(io, say_hello(fresh.node, host.direct(), session, &answer), asio::detached);
    EXPECT_TRUE(run_until([&] { return !answer.empty(); }, 5s));
    return answer;
  };
  const std::string unknown(32, 'a');
  EXPECT_EQ(ask(unknown), "inactive");  // nothing shown, nothing remembered

  auto shown = testing::show_pairing_code(host.node, "h");
  ASSERT_TRUE(shown);
  const std::string hex = session_hex(crypto::derive_pair_session_id(shown->code));
  const std::string upper = zorvane::base::to_ascii_upper(hex);
  struct Case {
    std::string session;
    std::string answer;
  };
  // The id that was "inactive" before any code was shown is "code_unknown" now that one is. The
  // next rows are a digit short, a digit long and not hex in the last place; the upper-case row
  // shows that letter case does not matter.
  const Case cases[] = {
      {unknown, "code_unknown"},
      {hex.substr(0, 31), "code_unknown"},
      {hex + "0", "code_unknown"},
      {hex.substr(0, 31) + "g", "code_unknown"},
      {upper, "pair_waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(ask(c.session), c.answer);
  }
  // An ended run's session keeps the reason its end recorded.
  host.node->cancel_pairing("h");
  EXPECT_EQ(ask(hex), "pair_cancelled");
  // A run shown by a device in no group opens with its claim.
  auto other = testing::show_pairing_code(fresh.node, "n");
  ASSERT_TRUE(other);
  std::string answer;
  base::spawn(io,
              say_hello(host.node, fresh.direct(), session_hex(crypto::derive_pair_session_id(other->code)), &answer),
              asio::detached);
  ASSERT_TRUE(run_until([&] { return !answer.empty(); }, 5s));
  EXPECT_EQ(answer, "pair_claim");
}

TEST_F(PairingLinks, ASessionThatPairedIsAnsweredCodeUsed) {
  ASSERT_TRUE(host.node->create_group());
  auto shown = testing::show_pairing_code(host.node, "h");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(testing::enter_pairing_code(fresh.node, "n", shown->code, host.direct()));
  expect_paired("h", "n");
  std::string answer;
  // The session id is derived from the spent code again. The host still remembers the ended run,
  // so it can tell a used code from an unknown one.
  base::spawn(io,
              say_hello(fresh.node, host.direct(), session_hex(crypto::derive_pair_session_id(shown->code)), &answer),
              asio::detached);
  ASSERT_TRUE(run_until([&] { return !answer.empty(); }, 5s));
  EXPECT_EQ(answer, "code_used");
}

TEST_F(PairingLinks, AWrongCodeEndsADirectRunAsWrongCode) {
  ASSERT_TRUE(host.node->create_group());
  ASSERT_TRUE(testing::show_pairing_code(host.node, "h"));
  // A second generated code plays the mistyped one. The run is given the host's address directly,
  // so it has no other advertiser to hope for and ends with this answer.
  const auto other = *crypto::generate_pairing_code();
  ASSERT_TRUE(testing::enter_pairing_code(fresh.node, "n", other, host.direct()));
  ASSERT_TRUE(settled(fresh, "n"));
  EXPECT_EQ(fresh.node->pairing_status("n")->failure, failure_of(PairingFailureKind::WrongCode));
  // The failed attempt must not cost the host its run, which goes on waiting for a peer.
  EXPECT_EQ(host.phase("h"), RunPhase::WaitingPeer);
}

TEST_F(PairingLinks, AnUnreachableAdvertiserIsDialledWithBackOffThenFailsAsNetwork) {
  // A port nobody listens on: the acceptor is closed before the dials.
  tcp::endpoint closed;
  {
    // Binding to port 0 and closing at the end of the block yields a loopback port that nobody
    // serves, so a dial to it is refused instead of hanging.
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = gone.local_endpoint();
  }
  const auto code = *crypto::generate_pairing_code();
  const auto started = Clock::now();
  ASSERT_TRUE(testing::enter_pairing_code(fresh.node, "n", code, testing::Direct{closed, host.direct().device}));
  ASSERT_TRUE(settled(fresh, "n"));
  // With a base of 20 ms the pauses are 20, 40 and 80 ms, 140 ms together. Only a minimum can be
  // checked, since dialling and scheduling add time of their own.
  const auto took = Clock::now() - started;
  EXPECT_EQ(fresh.node->pairing_status("n")->failure, failure_of(PairingFailureKind::Network));
  // Pauses of 1, 2 and 4 units between the four dials.
  EXPECT_GE(took, 7 * 20ms);
  EXPECT_FALSE(fresh.node->pairing_status("n")->retrying);  // cleared by the run's last task
  // The same address is dialled once per run.
  EXPECT_FALSE(fresh.node->accept_pairing_input(session_hex(crypto::derive_pair_session_id(code)), closed,
                                                host.direct().device));
}

TEST_F(PairingLinks, AShutdownStopsADialledTaskAndLeavesItsRunAsItWas) {
  tcp::endpoint closed;
  {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = gone.local_endpoint();
  }
  auto config = fresh.node->pairing_config();
  config.retry_base = 10s;  // the task waits between its first and second dial
  fresh.node->set_pairing_config(config);
  const auto code = *crypto::generate_pairing_code();
  ASSERT_TRUE(testing::enter_pairing_code(fresh.node, "n", code, testing::Direct{closed, host.direct().device}));
  // `retrying` shows that the first dial has failed and the pause has begun, so the stop below
  // falls inside the sleep of 10 s.
  ASSERT_TRUE(run_until([&] { return fresh.node->pairing_status("n")->retrying; }, 5s));
  fresh.node->stop();
  // Far shorter than the pause, so the flag checked below can have been cleared only by the
  // shutdown waking the task, not by the sleep running out.
  run_for(300ms);
  const auto status = *fresh.node->pairing_status("n");
  EXPECT_EQ(status.phase, RunPhase::WaitingPeer);
  EXPECT_FALSE(status.failure);
  EXPECT_FALSE(status.retrying);  // cleared by the run's last task
}

TEST_F(PairingLinks, AFailingSecondAddressDoesNotEndTheRunWhileTheFirstRuns) {
  ASSERT_TRUE(host.node->create_group());
  tcp::endpoint closed;
  {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = gone.local_endpoint();
  }
  auto shown = testing::show_pairing_code(host.node, "h");
  ASSERT_TRUE(shown);
  // The run gets its second address before expect_paired starts to drive io, so the good and the
  // dead address belong to it together from the start of the wait.
  ASSERT_TRUE(testing::enter_pairing_code(fresh.node, "n", shown->code, host.direct()));
  // The same advertiser seen at an address where nobody answers.
  ASSERT_TRUE(fresh.node->accept_pairing_input(session_hex(crypto::derive_pair_session_id(shown->code)), closed,
                                               host.direct().device));
  expect_paired("h", "n");
}

// A stream that breaks at its `cut_at`-th write (that write fails), or, with `on_read`, at the
// first read after `cut_at` writes went out: the connection is dropped.
class CutStream final : public LinkStream {
 public:
  CutStream(std::unique_ptr<LinkStream> inner, int cut_at, bool on_read)
      : inner_(std::move(inner)), cut_at_(cut_at), on_read_(on_read) {}
  base::Task<std::size_t> read_exact(asio::mutable_buffer b, boost::system::error_code& ec) override {
    // With a cut at 2, a read after the first write passes and the first read after the second
    // write finds the connection gone. Destroying the inner stream is what drops it; later calls
    // see the null pointer.
    if (on_read_ && writes_ >= cut_at_) inner_.reset();
    if (!inner_) {
      ec = asio::error::eof;
      co_return 0;
    }
    co_return co_await inner_->read_exact(b, ec);
  }
  base::Task<std::size_t> write_all(asio::const_buffer b, boost::system::error_code& ec) override {
    // Here the write is counted before it is tried: with a cut at 3, two writes pass and the third
    // fails. Writes equal frames only as long as the link sends each frame in a single write_all.
    if (!on_read_ && ++writes_ == cut_at_) inner_.reset();
    if (!inner_) {
      ec = asio::error::broken_pipe;
      co_return 0;
    }
    const auto n = co_await inner_->write_all(b, ec);
    // In read mode a write counts once it has completed, so a read cannot be cut on account of a
    // write still under way.
    if (on_read_) ++writes_;
    co_return n;
  }
  base::Task<void> shutdown_write(boost::system::error_code& ec) override {
    // After the cut there is nothing left to shut down, and `ec` stays as the caller passed it.
    if (inner_) co_await inner_->shutdown_write(ec);
  }
  base::Task<std::size_t> drain_some(asio::mutable_buffer b, boost::system::error_code& ec) override {
    if (!inner_) {
      ec = asio::error::eof;
      co_return 0;
    }
    co_return co_await inner_->drain_some(b, ec);
  }

 private:
  std::unique_ptr<LinkStream> inner_;
  int cut_at_;
  bool on_read_;
  int writes_ = 0;
};

// The node's own hook, with its first link cut as CutStream says.
class CuttingHook final : public NodeHook {
 public:
  CuttingHook(std::shared_ptr<NodeHook> inner, int cut_at, bool on_read)
      : inner_(std::move(inner)), cut_at_(cut_at), on_read_(on_read) {}
  bool accepts_pairing_links() override { return inner_->accepts_pairing_links(); }
  void take_pairing_link(FrameLink link, Frame first) override {
    // Only the first link is wrapped, so the dial that follows the cut can succeed. `first` was
    // read before the wrapping, and the stream's counter covers only what is written from here on.
    if (links_++ == 0) link.stream = std::make_unique<CutStream>(std::move(link.stream), cut_at_, on_read_);
    inner_->take_pairing_link(std::move(link), std::move(first));
  }
  int links_ = 0;

 private:
  // Shared ownership keeps the node's own hook alive after this one has taken its place.
  std::shared_ptr<NodeHook> inner_;
  int cut_at_;
  bool on_read_;
};

TEST_F(PairingLinks, ALinkCutAfterTheRevealIsDialledAgainAndResumed) {
  ASSERT_TRUE(host.node->create_group());
  // The host's third frame (the delivery) is not written.
  auto hook = std::make_shared<CuttingHook>(host.node->links()->node_hook(), 3, false);
  // Installed before anyone dials, as the cut has to hit the first link. The host writes
  // PairWaiting, then PairAnswer, then PairDeliver, which makes the delivery its third write.
  host.node->links()->set_node_hook(hook);
  auto shown = testing::show_pairing_code(host.node, "h");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(testing::enter_pairing_code(fresh.node, "n", shown->code, host.direct()));
  expect_paired("h", "n");
  // One link was cut and one resumed the exchange; a higher count would mean needless dials.
  EXPECT_EQ(hook->links_, 2);
}

TEST_F(PairingLinks, ANewDeviceCutAfterItsRevealResumesItsHeldClaim) {
  ASSERT_TRUE(host.node->create_group());
  // The new device shows the code; its link drops while it waits for the delivery.
  auto hook = std::make_shared<CuttingHook>(fresh.node->links()->node_hook(), 2, true);
  // This side writes PairClaim and PairReveal, so the first read after two writes is the one that
  // waits for the delivery.
  fresh.node->links()->set_node_hook(hook);
  auto shown = testing::show_pairing_code(fresh.node, "n");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(testing::enter_pairing_code(host.node, "h", shown->code, fresh.direct()));
  expect_paired("h", "n");
  EXPECT_EQ(hook->links_, 2);  // the host's redelivery found the held claim
}

// A device showing a code as the new device that never confirms a delivery: every link gets a
// fresh claim; it records each delivery it is sent and drops the link. Its reveal carries `cert`.
class SilentNewDevice final : public NodeHook, public std::enable_shared_from_this<SilentNewDevice> {
 public:
  SilentNewDevice(asio::io_context& io, proto::PairingCode code, DeviceId device, std::vector<std::uint8_t> cert)
      : io_(io), code_(std::move(code)), device_(device), cert_(std::move(cert)) {}
  bool accepts_pairing_links() override { return true; }
  void take_pairing_link(FrameLink link, Frame) override {
    // The coroutine gets its own reference to the device, which therefore has to be owned by a
    // shared_ptr; `serve` is static so that it works through that reference and not through
    // `this`.
    base::spawn(io_, serve(shared_from_this(), std::move(link)), asio::detached);
  }
  static base::Task<void> serve(std::shared_ptr<SilentNewDevice> self, FrameLink link) {
    // The code is copied for each session, since later links need it again.
    auto session = crypto::PairingSession::start_claim(proto::PairingCode(self->code_), crypto::ShowMode::NewShows,
                                                       "Laptop", "linux", self->device_);
    const Frame claim = frames::PairClaim{*session->claim_bytes()};
    if (!co_await send_frame_by_deadline(link, claim)) co_return;
    auto got = co_await recv_frame_by_deadline(link);
    if (got && got->get_if<frames::PairAnswer>() != nullptr) {
      if (!session->open_answer_send_reveal(got->get_if<frames::PairAnswer>()->answer) || !session->confirm_digits()) {
        co_return;
      }
      const Frame reveal = frames::PairReveal{*session->reveal_bytes(), self->cert_};
      if (!co_await send_frame_by_deadline(link, reveal)) co_return;
      got = co_await recv_frame_by_deadline(link);
    }
    // Counts links whose exchange went as far as it could, with or without a delivery; the early
    // returns above leave it unchanged. The link is dropped when the coroutine ends, without a
    // confirmation.
    ++self->links;
    if (got && got->get_if<frames::PairDeliver>() != nullptr) {
      self->deliveries.push_back(got->get_if<frames::PairDeliver>()->delivery);
    }
  }
  std::vector<std::vector<std::uint8_t>> deliveries;
  int links = 0;

 private:
  asio::io_context& io_;
  proto::PairingCode code_;
  DeviceId device_;
  std::vector<std::uint8_t> cert_;
};

TEST_F(PairingLinks, ALostDeliveryIsSentAgainUnchangedThenTheRunFails) {
  ASSERT_TRUE(host.node->create_group());
  const auto code = *crypto::generate_pairing_code();
  const auto& id = fresh.node->roster()->identity();
  auto device = std::make_shared<SilentNewDevice>(io, code, id.fingerprint, id.cert);
  fresh.node->links()->set_node_hook(device);
  ASSERT_TRUE(testing::enter_pairing_code(host.node, "h", code, fresh.direct()));
  ASSERT_TRUE(run_until([&] { return !device->deliveries.empty(); }, 5s));
  // The host enters the member before it knows that the delivery was read, which is why a run that
  // fails later has to take it out again.
  EXPECT_TRUE(host.node->roster()->is_member(id.fingerprint));
  // Once the sealed delivery exists a cancel changes nothing.
  host.node->cancel_pairing("h");
  EXPECT_EQ(host.phase("h"), RunPhase::WaitingPeer);
  ASSERT_TRUE(settled(host, "h"));
  EXPECT_EQ(host.node->pairing_status("h")->failure, failure_of(PairingFailureKind::DeliveryFailed));
  ASSERT_EQ(device->deliveries.size(), 3u);  // the first send and two retries
  // Each link opened with a fresh claim, so equal bytes show that the host resends the delivery it
  // sealed first and does not seal a new one.
  EXPECT_EQ(device->deliveries[1], device->deliveries[0]);
  EXPECT_EQ(device->deliveries[2], device->deliveries[0]);
  EXPECT_FALSE(host.node->roster()->is_member(id.fingerprint));  // the failed run takes it out again
}

TEST_F(PairingLinks, TheEighthFailedClaimEndsTheRunWithTooManyAttempts) {
  ASSERT_TRUE(host.node->create_group());
  const auto code = *crypto::generate_pairing_code();
  const auto& id = fresh.node->roster()->identity();
  // Its reveal carries the host's certificate: each exchange fails after the claim opened.
  auto device = std::make_shared<SilentNewDevice>(io, code, id.fingerprint, host.node->roster()->identity().cert);
  fresh.node->links()->set_node_hook(device);
  // An address is dialled once per run, so eight attempts need eight addresses. The device's own
  // port and eight more give nine, and the last is kept for the final check.
  std::vector<tcp::endpoint> addresses = {fresh.acceptor->local_endpoint()};
  std::vector<std::shared_ptr<tcp::acceptor>> more;
  for (int i = 0; i < 8; ++i) {
    more.push_back(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    // All these loops feed the same node, so each address leads to the same silent device.
    base::spawn(io, accept_loop(fresh.node, pool, more.back()), asio::detached);
    addresses.push_back(more.back()->local_endpoint());
  }
  ASSERT_TRUE(testing::enter_pairing_code(host.node, "h", code, std::nullopt));
  const std::string session = session_hex(crypto::derive_pair_session_id(code));
  // Found through advertisements (no expected host): a failure of one advertiser leaves the run
  // open for the others, until the eighth failed claim.
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(host.node->accept_pairing_input(session, addresses[i], id.fingerprint));
  }
  ASSERT_TRUE(settled(host, "h"));
  EXPECT_EQ(host.node->pairing_status("h")->failure, failure_of(PairingFailureKind::TooManyAttempts));
  // The device counts a link only when its side has finished, which can be after the host's run
  // has ended, hence the wait.
  EXPECT_TRUE(run_until([&] { return device->links == 8; }, 5s)) << device->links;
  EXPECT_FALSE(host.node->roster()->is_member(id.fingerprint));
  // This ninth address was not offered before, so it is refused because the run is over and not as
  // a repeat.
  EXPECT_FALSE(host.node->accept_pairing_input(session, addresses[8], id.fingerprint));
}

}  // namespace
}  // namespace zorvane::peer
