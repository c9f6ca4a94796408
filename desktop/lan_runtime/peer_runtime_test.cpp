/*
 * Runs zd::PeerLan against real loopback sockets, temporary directories and an in-memory
 * credential store, and judges it by what can be seen from outside: saved files, log lines, UI
 * events and returned state. A test builds a runtime with make(), opens its node with ensure(),
 * then calls its handlers directly or lets the node's own events drive it. Work runs on pool
 * threads, so the log and event recorders are locked, and results that arrive later are polled for
 * up to a deadline. Two runtimes in one test share one log, and two made on the same directory act
 * as a restart of one device. Sinks capture test locals by reference, so the order of declaration
 * and shutdown matters.
 */
#include "desktop/lan_runtime/peer_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/store/test_support.hpp"
#include "base/encoding.hpp"
#include "desktop/lan_runtime/peer_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "platform/mdns_memory.hpp"

namespace zd = zorvane::desktop;
namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Collects log output from every runtime of a test. Runtime threads add while the test thread
// counts, so each method takes the lock. A stored line is the level text, a space and the message,
// as in "INFO peer: stopped listening", and searches must include the level.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(zu::LogLevel level, std::string_view text) {
    std::lock_guard g(mu);
    lines.push_back(std::string(zu::log_level_text(level)) + " " + std::string(text));
  }
  // Matches whole lines, so a test that expects 1 also fails if the wording changes.
  std::size_t count(std::string_view line) {
    std::lock_guard g(mu);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Polls with count(), which takes and releases the lock on each round, so writers are not
  // blocked during the sleep. The deadline is tested before the first look: with a patience of
  // zero it returns false even if the line is already there.
  bool wait_for(std::string_view line, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (count(line) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // For lines whose tail varies, such as a system error text, and for proving that no line of a
  // kind was written.
  std::size_t count_prefix(std::string_view prefix) {
    std::lock_guard g(mu);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

// A missing file reads as an empty string, the same as an empty file, so a comparison with
// non-empty text also proves that the file exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces the whole content. The temporary stream closes at the end of the statement, so the text
// is on file before the caller goes on.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A free loopback port (closed again), for a listener that must not collide with 47321 users.

// Shuts the runtime down when the test's locals its sink writes to are still alive.
struct StopWhenDone {
  // Must not be null. Declare the guard after the locals that the sink or hooks capture: locals
  // are destroyed in reverse order, so shutdown() then runs while they still exist. TearDown()
  // would be too late, because it runs after the test body's locals are gone.
  std::shared_ptr<zd::PeerLan> lan;
  ~StopWhenDone() { lan->shutdown(); }
};

// Owns what the runtimes of a test share. Their log callback points into this object, so pool work
// has to end in TearDown(), before the members are destroyed.
class PeerLanTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may already have shut a runtime down; a second shutdown() does nothing more. All
    // runtimes are stopped before the references are dropped and the pool is drained.
    for (auto& r : runtimes_) r->shutdown();
    runtimes_.clear();
    // As the program ends: the sessions told to stop finish on this thread rather than being
    // destroyed with the io_context after the channel service their ends still use.
    rt_.shutdown_draining(std::chrono::milliseconds(500));
  }
  // Builds a runtime over `dir` without opening its node. Calling it again with the same directory
  // imitates the next start, as the store and the data files are found there. A null `keychain`
  // keeps the one the loopback parts come with, `tune` edits the settings and `more` can replace
  // other parts.
  std::shared_ptr<zd::PeerLan> make(const std::filesystem::path& dir, std::uint16_t port,
                                    std::shared_ptr<zorvane::platform::CredentialStore> keychain = nullptr,
                                    std::function<void(zd::PeerSettings&)> tune = {},
                                    std::function<void(zd::PeerLanParts&)> more = {}) {
    std::filesystem::create_directories(dir);
    auto parts = zd::testing::loopback_lan_parts(dir, zs::testing::open_test_store(dir), rt_, port);
    if (keychain) parts.keychain = keychain;
    if (tune) tune(parts.settings);
    if (more) more(parts);
    // Set after `more` has run, so a test's changes to the parts cannot disconnect the log that
    // the assertions read.
    parts.log = [this](zu::LogLevel l, std::string_view t) { log_.add(l, t); };
    auto r = zd::PeerLan::load(std::move(parts));
    // Keeps the runtime alive until TearDown() even if the test drops its own pointer.
    runtimes_.push_back(r);
    return r;
  }
  // Runs the opening coroutine on the pool and blocks the test thread until it ends. Do not call
  // it from a pool thread, which could end up waiting for work that needs that same thread.
  tl::expected<std::shared_ptr<zp::PeerNode>, zd::PeerCommandError> ensure(const std::shared_ptr<zd::PeerLan>& r) {
    return zu::spawn(rt_.executor(), r->ensure_peer_runtime(), boost::asio::use_future).get();
  }

  // Declared first and so destroyed last, after the runtimes, the directory and the log that its
  // work may refer to.
  zu::Runtime rt_{2, 2};
  // Used when a test passes it to make(). Held by the fixture, it keeps its secrets from one
  // runtime to the next, as a system keyring does between two starts of a program.
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain_ =
      std::make_shared<zorvane::platform::MemoryCredentialStore>();
  LogLines log_;
  zs::testing::TempDir dir_;
  std::vector<std::shared_ptr<zd::PeerLan>> runtimes_;
};

// The kinds (the index in PeerUiEvent) of the UI events a runtime emits, in order.
struct UiEventKinds {
  // Becomes the sink of `r`; must outlive the events `r` may still emit.
  void listen_to(zd::PeerLan& r) {
    // The sink keeps a plain pointer to this object, and events can come from pool threads, hence
    // the lock around each push.
    r.set_app_handle([this](zd::PeerUiEvent e) {
      std::lock_guard g(mu);
      kinds.push_back(e.index());
    });
  }
  // Returns a copy, so the caller can search it while further events are being recorded.
  std::vector<std::size_t> seen() {
    std::lock_guard g(mu);
    return kinds;
  }
  void clear() {
    std::lock_guard g(mu);
    kinds.clear();
  }

  std::mutex mu;
  std::vector<std::size_t> kinds;
};

// Puts the pairing run `id` into the node's table in `phase`, with the side it ended on and its
// failure.
void add_pairing_run(zp::PeerNode& node, const std::string& id, zp::RunPhase phase,
                     std::optional<bool> existing = std::nullopt,
                     std::optional<zp::PairingFailure> failure = std::nullopt) {
  // The run's fields are then set by hand, so any phase or outcome can be put in place without a
  // second device or a real exchange.
  auto run = zp::LanPairing::make(zp::PairSessionBytes{}, zorvane::proto::PairingCode{}, false, node.pairing_config(), 0);
  run.phase = phase;
  run.this_is_existing = existing;
  run.failure = std::move(failure);
  node.pairing_table().insert(id, std::move(run));
}

// Makes ids that differ in their first byte: digest(0xab) is ab in hex followed by 11 for each
// remaining byte.
zp::Digest digest(std::uint8_t first) {
  zp::Digest d{};
  d.fill(0x11);
  d[0] = first;
  return d;
}

TEST_F(PeerLanTest, DataFilesReadBadFilesAsEmptyAndWriteOnlyChanges) {
  const auto dir = dir_.path() / "d";
  std::filesystem::create_directories(dir);
  // A complete object followed by stray text. The file must be refused as a whole rather than read
  // up to the closing brace.
  write_file(dir / "peer-addresses.json", "{\"ab\":\"1.2.3.4:5\"} x");
  // This is valid JSON, but the time is not a whole number, so the entry counts as absent.
  write_file(dir / "peer-joined.json", "{\"key\":\"g:a\",\"at\":1.5}");
  auto r = make(dir, zd::testing::free_loopback_port());
  EXPECT_TRUE(r->member_addresses().empty());
  EXPECT_FALSE(r->joined());
  // No label was given, yet the runtime has one: 16 lowercase hex digits.
  EXPECT_EQ(r->label().size(), 16u);
  EXPECT_EQ(r->label().find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto id = digest(0xab);
  const tcp::endpoint at(make_address_v4("192.168.1.20"), 47321);
  r->remember_member_address(id, at);
  const auto key = zu::hex_encode(id);
  EXPECT_EQ(read_file(dir / "peer-addresses.json"), "{\"" + key + "\":\"192.168.1.20:47321\"}");
  // The same address again writes nothing: a changed file would be rewritten.
  write_file(dir / "peer-addresses.json", "sentinel");
  r->remember_member_address(id, at);
  EXPECT_EQ(read_file(dir / "peer-addresses.json"), "sentinel");
  // The same member and host with another port counts as a change, so the sentinel is replaced by
  // a full file again.
  r->remember_member_address(id, tcp::endpoint(make_address_v4("192.168.1.20"), 47322));
  EXPECT_EQ(read_file(dir / "peer-addresses.json"), "{\"" + key + "\":\"192.168.1.20:47322\"}");
  // The save goes through a temporary file beside the target, and none may be left behind after a
  // success.
  EXPECT_FALSE(std::filesystem::exists(dir / "peer-addresses.json.tmp"));
  // Forgetting writes an empty object over the file and does not delete it.
  r->forget_member_addresses();
  EXPECT_EQ(read_file(dir / "peer-addresses.json"), "{}");

  // A good file is read back by the next start.
  r->remember_member_address(id, at);
  // Written behind the back of `r`, which has already loaded its data, so the value can only show
  // up in the runtime made next.
  write_file(dir / "peer-joined.json", "{\"key\":\"g:a,b\",\"at\":1700000000000}");
  auto again = make(dir, zd::testing::free_loopback_port());
  EXPECT_EQ(again->member_addresses().at(key), "192.168.1.20:47321");
  EXPECT_EQ(again->joined(), (zd::Joined{"g:a,b", 1700000000000}));
}

TEST_F(PeerLanTest, ALinkAtATemporaryPathIsRefusedNotFollowed) {
  // A link planted where the member addresses' temporary goes: the save fails and says so, and
  // neither the link's target nor the saved file changes.
  const auto dir = dir_.path() / "d";
  std::filesystem::create_directories(dir);
  auto r = make(dir, zd::testing::free_loopback_port());
  const auto id = digest(0xab);
  r->remember_member_address(id, tcp::endpoint(make_address_v4("192.168.1.20"), 47321));
  const std::string saved = read_file(dir / "peer-addresses.json");
  write_file(dir_.path() / "victim", "victim");
  // Stands at the exact name the next save uses for its temporary. Following it would overwrite
  // "victim" with the address list.
  std::filesystem::create_symlink(dir_.path() / "victim", dir / "peer-addresses.json.tmp");
  // The new port forces a save; repeating the known address would write nothing and prove nothing.
  r->remember_member_address(id, tcp::endpoint(make_address_v4("192.168.1.20"), 47322));
  // The tail is the system's text for ELOOP, so this expectation is tied to the platform's
  // wording.
  EXPECT_EQ(log_.count("WARN peer: could not save member addresses: Too many levels of symbolic links"), 1u);
  EXPECT_EQ(read_file(dir_.path() / "victim"), "victim");
  EXPECT_EQ(read_file(dir / "peer-addresses.json"), saved);
  // The link stays in place: the failed save neither removes nor replaces it.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "peer-addresses.json.tmp"));
}

// Each row gives the interface addresses, the source address of the route if known, and the
// expected choice. The order of the addresses in a row must not decide the result.
TEST(ListenAddress, ChoosesRouteSourceThenNotLinkLocalThenSmaller) {
  const auto a = [](const char* s) { return make_address_v4(s); };
  struct Case {
    std::vector<boost::asio::ip::address_v4> addrs;
    std::optional<boost::asio::ip::address_v4> route;
    std::optional<boost::asio::ip::address_v4> want;
  };
  const std::vector<Case> cases = {
      {{a("169.254.3.4"), a("192.168.1.20")}, a("192.168.1.20"), a("192.168.1.20")},
      {{a("169.254.3.4"), a("192.168.1.20")}, std::nullopt, a("192.168.1.20")},
      {{a("192.168.1.20"), a("10.0.0.5")}, std::nullopt, a("10.0.0.5")},
      {{a("192.168.1.20"), a("10.0.0.5")}, a("192.168.1.20"), a("192.168.1.20")},
      {{a("169.254.9.9"), a("169.254.1.1")}, std::nullopt, a("169.254.1.1")},
      {{}, a("192.168.1.20"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zd::choose_listen_address(c.addrs, c.route), c.want);
}

// No group gives 0 and a group without a problem 1; "no_peers" raises it to 2 and "listen_failed"
// to 3.
TEST(LanStateCode, FollowsGroupAndProblem) {
  EXPECT_EQ(zd::lan_state_code({}), 0);
  zd::PeerState s{zd::PeerGroupState{}, std::nullopt};
  EXPECT_EQ(zd::lan_state_code(s), 1);
  s.problem = "no_peers";
  EXPECT_EQ(zd::lan_state_code(s), 2);
  s.problem = "listen_failed";
  EXPECT_EQ(zd::lan_state_code(s), 3);
}

TEST_F(PeerLanTest, ConcurrentOpensBuildOneNodeAndListenOnce) {
  const auto port = zd::testing::free_loopback_port();
  auto r = make(dir_.path() / "a", port);
  // Both openings are started before either is waited for, so they can overlap on the pool. The
  // second has to share the first one's node instead of building its own and binding the port
  // again.
  auto f1 = zu::spawn(rt_.executor(), r->ensure_peer_runtime(), boost::asio::use_future);
  auto f2 = zu::spawn(rt_.executor(), r->ensure_peer_runtime(), boost::asio::use_future);
  auto n1 = f1.get();
  auto n2 = f2.get();
  ASSERT_TRUE(n1) << n1.error().message;
  ASSERT_TRUE(n2);
  // Compares the shared pointers, so equality means the very same node and not two alike.
  EXPECT_EQ(*n1, *n2);
  EXPECT_EQ(log_.count("INFO peer: listening on port " + std::to_string(port)), 1u);
  EXPECT_EQ(r->listen_address(), tcp::endpoint(make_address_v4("127.0.0.1"), port));
  // Opening the node does not create a group, and outside a group there is no join time to record.
  EXPECT_FALSE(r->in_group());
  EXPECT_FALSE(r->refresh_join_time());
  // The served port takes TLS connections.
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  // Checks that something accepts on the port; the test stops at the TCP connect and sends no
  // handshake.
  s.connect(tcp::endpoint(make_address_v4("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(PeerLanTest, TakenPortFallsBackToOneTheSystemPicks) {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The acceptor stays open for the whole test, so the runtime's
  // bind to the same port has to fail.
  tcp::acceptor taken(io, tcp::endpoint(make_address_v4("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  auto r = make(dir_.path() / "a", port);
  ASSERT_TRUE(ensure(r));
  // Reports the port really in use, not the configured one. The log line and listen_address() must
  // agree with it, since other devices need the real port to connect.
  const auto got = r->listen().port;
  ASSERT_TRUE(got);
  EXPECT_NE(*got, port);
  EXPECT_EQ(log_.count("INFO peer: listening on port " + std::to_string(*got)), 1u);
  EXPECT_EQ(r->listen_address()->port(), *got);
}

TEST_F(PeerLanTest, PausedSyncGivesNoListenerAndRetryStartsIt) {
  const auto port = zd::testing::free_loopback_port();
  auto r = make(dir_.path() / "a", port);
  auto node = ensure(r);
  ASSERT_TRUE(node);
  (*node)->set_sync_paused(true);
  // ensure() has already started a listener. A start refused during the pause must also clear that
  // earlier success, so that no stale address is given out.
  EXPECT_FALSE(r->start_listening(*node));
  EXPECT_EQ(log_.count("WARN peer: could not listen on port " + std::to_string(port) + ": peer sync is paused"), 1u);
  EXPECT_TRUE(r->listen().failed);
  EXPECT_FALSE(r->listen_address());
  (*node)->set_sync_paused(false);
  // The failure is not final: the next successful start clears the failed flag and brings an
  // address back.
  EXPECT_TRUE(r->start_listening(*node));
  EXPECT_FALSE(r->listen().failed);
  EXPECT_TRUE(r->listen_address());
}

TEST_F(PeerLanTest, IdentityFailureKeepsItsCodeAndTheNextCallRetries) {
  // Makes the credential store fail, so the device identity cannot be obtained and the opening
  // stops there.
  keychain_->fail_always(true);
  auto r = make(dir_.path() / "a", zd::testing::free_loopback_port(), keychain_);
  auto got = ensure(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "secret");
  EXPECT_TRUE(got.error().message.starts_with("device identity unavailable: ")) << got.error().message;
  EXPECT_EQ(log_.count("WARN peer: could not open the group: " + got.error().message), 1u);
  // A failed opening leaves no half-built node behind, so the next ensure() starts afresh and can
  // succeed.
  EXPECT_FALSE(r->node());
  keychain_->fail_always(false);
  EXPECT_TRUE(ensure(r));
}

// A device that has its identity starts again on a locked keyring: the group stays closed and
// nothing is replaced, and once the keyring answers the group opens with the same identity.
TEST_F(PeerLanTest, ALockedKeyringAtStartKeepsTheIdentityForLater) {
  const auto dir = dir_.path() / "a";
  auto first = make(dir, zd::testing::free_loopback_port(), keychain_);
  auto opened = ensure(first);
  ASSERT_TRUE(opened);
  const std::string self = (*opened)->self_id_hex();
  // The first runtime is stopped before a second one opens the same directory, as in a real
  // restart.
  first->shutdown();

  keychain_->answer_locked(true);
  // Taken after the identity was first saved. An equal count at the end proves that neither the
  // refused openings nor the successful one wrote to the keyring.
  const unsigned changes = keychain_->changes();
  auto again = make(dir, zd::testing::free_loopback_port(), keychain_);
  // Two refusals with the same cause: each returns its error to the caller, but the log warns a
  // single time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = ensure(again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "secret");
  }
  EXPECT_EQ(log_.count("WARN peer: could not open the group: device identity unavailable: "
                       "invalid argument: identity unavailable: " + std::string(keychain_->kLockedText)),
            1u)
      << "warned once";
  keychain_->answer_locked(false);
  auto later = ensure(again);
  ASSERT_TRUE(later) << later.error().message;
  // The same id as before the restart. A fresh identity would make this device a stranger to its
  // group.
  EXPECT_EQ((*later)->self_id_hex(), self);
  EXPECT_EQ(keychain_->changes(), changes) << "the keyring was not written";
}

TEST_F(PeerLanTest, ShutdownRunsOnceAndThenRefusesCommands) {
  auto r = make(dir_.path() / "a", zd::testing::free_loopback_port());
  ASSERT_TRUE(ensure(r));
  r->shutdown();
  // A repeated call must be harmless, because TearDown() also shuts down every runtime it holds.
  r->shutdown();
  EXPECT_EQ(log_.count("INFO peer: stopped listening"), 1u);
  // After shutdown an opening is answered with an error, and no node or listener is started again.
  EXPECT_EQ(ensure(r).error(), (zd::PeerCommandError{"app_closing", "Zorvane is closing"}));
}

TEST_F(PeerLanTest, DiscoveryMessages) {
  auto r = make(dir_.path() / "a", zd::testing::free_loopback_port());
  auto node = ensure(r);
  ASSERT_TRUE(node);
  UiEventKinds events;
  events.listen_to(*r);
  // One UI refresh consists of two events, so the counts below go 2, 2, 4, 4: first failure,
  // repeated failure, first success, repeated success. They are read right after each call, so the
  // events must be emitted before handle_discovery() returns.
  auto seen = [&] { return events.seen().size(); };
  // Own advertisement: nothing is recorded.
  zp::PeerTxt own;
  // Turns the node's hex id back into the byte form an advertisement carries, so that the runtime
  // can recognise itself.
  own.device_id = *zu::hex_decode((*node)->self_id_hex()).map([](auto v) {
    zp::Digest d{};
    std::copy(v.begin(), v.end(), d.begin());
    return d;
  });
  own.addresses = {tcp::endpoint(make_address_v4("192.168.1.5"), 47321)};
  r->handle_discovery(*node, zp::DiscoveryMsg{zp::DiscoveryMsg::Found{own}});
  EXPECT_TRUE(r->member_dial_addresses(own.device_id).empty());

  // Two failures in a row refresh the UI once; the announcement refreshes it again.
  r->handle_discovery(*node, zp::DiscoveryMsg{zp::DiscoveryMsg::AdvertiseFailed{"boom"}});
  r->handle_discovery(*node, zp::DiscoveryMsg{zp::DiscoveryMsg::AdvertiseFailed{"boom"}});
  EXPECT_EQ(seen(), 2u);
  // The UI refresh is tied to a change of state, but each failure is still logged.
  EXPECT_EQ(log_.count("WARN peer: advertising failed: boom"), 2u);
  r->handle_discovery(*node, zp::DiscoveryMsg{zp::DiscoveryMsg::Advertised{}});
  EXPECT_EQ(seen(), 4u);
  r->handle_discovery(*node, zp::DiscoveryMsg{zp::DiscoveryMsg::Advertised{}});
  EXPECT_EQ(seen(), 4u);

  // The saved address first, then the discovered ones without the duplicate.
  const auto other = digest(0x42);
  r->remember_member_address(other, tcp::endpoint(make_address_v4("192.168.1.20"), 47321));
  zp::PeerTxt found;
  found.device_id = other;
  // The saved address is repeated here in second place. The result keeps it once, in front,
  // followed by 10.0.0.5.
  found.addresses = {tcp::endpoint(make_address_v4("10.0.0.5"), 47321),
                     tcp::endpoint(make_address_v4("192.168.1.20"), 47321)};
  r->handle_discovery(*node, zp::DiscoveryMsg{zp::DiscoveryMsg::Found{found}});
  EXPECT_EQ(r->member_dial_addresses(other),
            (std::vector<tcp::endpoint>{tcp::endpoint(make_address_v4("192.168.1.20"), 47321),
                                        tcp::endpoint(make_address_v4("10.0.0.5"), 47321)}));
  // Not a member: found without a dial.
  EXPECT_FALSE(r->dialing(other));
  EXPECT_EQ(log_.count_prefix("INFO peer: found member"), 0u);
}

TEST_F(PeerLanTest, EmitWithoutSinkIsDropped) {
  auto r = make(dir_.path() / "a", zd::testing::free_loopback_port());
  // No sink has been set, so the event has nowhere to go, and the call must return normally.
  r->emit_ui_event(zd::peer_ui::PairingChanged{"x"});
  // Before the node is opened, the state equals a default one without group or problem.
  EXPECT_EQ(r->build_peer_state(), zd::PeerState{});
}

TEST_F(PeerLanTest, JoinTimeFollowsTheMembership) {
  const auto dir = dir_.path() / "a";
  auto r = make(dir, zd::testing::free_loopback_port());
  auto node = ensure(r);
  ASSERT_TRUE(node);
  auto created = (*node)->create_group();
  ASSERT_TRUE(created) << created.error().message();
  const auto at = r->refresh_join_time();
  ASSERT_TRUE(at);
  const auto text = read_file(dir / "peer-joined.json");
  // The key joins the group id and the device's own id with a colon. A time saved for another
  // group or another identity therefore does not match.
  EXPECT_TRUE(text.starts_with("{\"key\":\"" + created->group + ":" + (*node)->self_id_hex() + "\",\"at\":")) << text;
  write_file(dir / "peer-joined.json", "sentinel");
  // The membership is unchanged, so the same time comes back and the file is left alone, as the
  // sentinel shows. Otherwise the join time would move forward with each refresh.
  EXPECT_EQ(r->refresh_join_time(), at);
  EXPECT_EQ(read_file(dir / "peer-joined.json"), "sentinel");
  EXPECT_TRUE(r->in_group());
  const auto state = r->build_peer_state();
  ASSERT_TRUE(state.group);
  EXPECT_EQ(state.group->role, "host");
  EXPECT_EQ(state.group->device_count, 1u);
}

// The group's opening and changes: the role line only once a group exists, the LAN defaults hook
// on the pool each time the device is seen in a group, the group state before the device list.
TEST_F(PeerLanTest, GroupChangesLogTheRoleOnceAndApplyTheLanDefaults) {
  // Atomic because the hook runs on pool threads while the test thread reads the counter.
  std::atomic<int> defaults{0};
  auto r = make(dir_.path() / "a", zd::testing::free_loopback_port(), nullptr, {},
                [&](zd::PeerLanParts& p) { p.lan_mode_entered = [&] { ++defaults; }; });
  UiEventKinds events;
  events.listen_to(*r);
  // Comes after `defaults` and `events`, so the runtime is stopped before either of them is
  // destroyed.
  const StopWhenDone stop{r};
  auto node = ensure(r);
  ASSERT_TRUE(node);
  EXPECT_EQ(log_.count_prefix("INFO peer: not in a group"), 0u);  // none at an opening outside a group
  EXPECT_EQ(log_.count_prefix("INFO peer: roster version"), 0u);
  EXPECT_EQ(defaults.load(), 0);
  auto created = (*node)->create_group();
  ASSERT_TRUE(created) << created.error().message();
  // Drops what the opening and the creation have emitted so far, so the order check below looks at
  // later events.
  events.clear();
  r->group_changed(*node);
  // The second call brings the same roster version: it adds no role line, but the defaults hook
  // has to run again.
  r->group_changed(*node);
  EXPECT_EQ(log_.count_prefix("INFO peer: roster version 1 (group " + created->group.substr(0, 8) + ", 1 device(s), host "),
            1u);
  // The hook runs on the pool and may finish after group_changed() returns, so the count is waited
  // for.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (defaults.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(defaults.load(), 2);  // the node's own group event may add one
  const auto kinds = events.seen();
  const auto group = std::find(kinds.begin(), kinds.end(), 0u);  // GroupChanged, then DevicesChanged
  ASSERT_NE(group, kinds.end());
  // The search starts at the first GroupChanged, so a device list that came earlier does not
  // satisfy it.
  EXPECT_NE(std::find(group, kinds.end(), 1u), kinds.end());
}

// Each run's outcome is logged once per process; every change is passed on.
TEST_F(PeerLanTest, PairingOutcomesAreLoggedOnceAndEveryChangeIsEmitted) {
  auto r = make(dir_.path() / "a", zd::testing::free_loopback_port());
  std::mutex mu;
  std::vector<std::string> emitted;
  r->set_app_handle([&](zd::PeerUiEvent e) {
    std::lock_guard g(mu);
    if (auto* p = std::get_if<zd::peer_ui::PairingChanged>(&e)) emitted.push_back(p->pairing_id);
  });
  const StopWhenDone stop{r};
  auto node = ensure(r);
  ASSERT_TRUE(node);
  add_pairing_run(**node, "RUNA", zp::RunPhase::Done, true);
  add_pairing_run(**node, "RUNB", zp::RunPhase::Done, false);
  // A stored failure is logged as Some(...) with its kind, while RUND, which failed without one,
  // is logged as None.
  add_pairing_run(**node, "RUNC", zp::RunPhase::Failed, false, zp::failure_of(zp::PairingFailureKind::Mismatch));
  add_pairing_run(**node, "RUND", zp::RunPhase::Failed, false);
  add_pairing_run(**node, "RUNE", zp::RunPhase::WaitingPeer, false);
  // RUNA comes twice and must give one log line but two events. RUNE has not ended, and GONE is
  // not in the table: neither is logged, yet both are passed on. Seven calls make seven events in
  // the same order.
  for (const auto* id : {"RUNA", "RUNA", "RUNB", "RUNC", "RUND", "RUNE", "GONE"}) {
    r->handle_event(*node, zp::events::PairingChanged{id});
  }
  EXPECT_EQ(log_.count("INFO peer: pairing RUNA done (added a device)"), 1u);
  EXPECT_EQ(log_.count("INFO peer: pairing RUNB done (joined)"), 1u);
  EXPECT_EQ(log_.count("INFO peer: pairing RUNC failed: Some(Mismatch)"), 1u);
  EXPECT_EQ(log_.count("INFO peer: pairing RUND failed: None"), 1u);
  EXPECT_EQ(log_.count_prefix("INFO peer: pairing RUNE"), 0u);
  EXPECT_EQ(log_.count_prefix("INFO peer: pairing GONE"), 0u);
  // Declared after `stop`, so the lock is released before shutdown() runs and a last event cannot
  // block on it.
  std::lock_guard g(mu);
  EXPECT_EQ(emitted, (std::vector<std::string>{"RUNA", "RUNA", "RUNB", "RUNC", "RUND", "RUNE", "GONE"}));
}

// The quit path's cancel: open runs end cancelled, ended ones keep their outcome.
TEST_F(PeerLanTest, CancelAllPairingsEndsTheOpenRunsOnly) {
  auto r = make(dir_.path() / "a", zd::testing::free_loopback_port());
  r->cancel_all_pairings();  // no node yet: nothing
  auto node = ensure(r);
  ASSERT_TRUE(node);
  // One run still open and one already ended, so the test can tell a cancel of open runs from a
  // sweep of the whole table.
  add_pairing_run(**node, "OPEN", zp::RunPhase::WaitingPeer);
  add_pairing_run(**node, "DONE", zp::RunPhase::Done);
  r->cancel_all_pairings();
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The cancel is carried out after the call returns, so the run is polled until it leaves the
  // open state or ten seconds pass.
  while ((*node)->pairing_table().is_open("OPEN") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  const auto open = (*node)->pairing_status("OPEN");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->phase, zp::RunPhase::Failed);
  ASSERT_TRUE(open->failure);
  EXPECT_EQ(open->failure->kind, zp::PairingFailureKind::Cancelled);
  const auto done = (*node)->pairing_status("DONE");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, zp::RunPhase::Done);
  // The finished run must not gain a failure from the cancel.
  EXPECT_FALSE(done->failure);
}

TEST(JoinNotice, NewRequestsAreAnnouncedAndNamedAtMostOnceInThirtySeconds) {
  using Clock = std::chrono::steady_clock;
  // A made-up clock: each step passes its own time, so the quiet period is tested without sleeping
  // and away from the clock's zero value.
  const auto t0 = Clock::time_point{} + 1000s;
  auto req = [](const char* id, const char* name) { return zp::PendingJoinView{id, "d", name, "linux", "1234", 0}; };
  using Notice = std::optional<std::optional<std::string>>;
  // The outer optional tells whether there is a notice at all, the inner one whether it carries a
  // name. `none` and `unnamed` are therefore different results.
  const Notice none;
  const Notice unnamed{std::optional<std::string>{}};
  auto named = [](const char* n) { return Notice{std::optional<std::string>{n}}; };
  struct Step {
    std::chrono::seconds at;
    std::vector<zp::PendingJoinView> requests;
    Notice want;
  };
  // The steps build on each other. Pad is named at 0s; r2 at 10s falls inside the thirty seconds
  // and is announced without a name. r3 at 31s is named, though only 21 seconds follow the unnamed
  // notice, so that one does not restart the quiet time. r1 was missing from the list from 20s on
  // and counts as new at 62s, 31 seconds after the last named notice.
  const std::vector<Step> steps = {
      {0s, {req("r1", "Pad")}, named("Pad")},
      {5s, {req("r1", "Pad")}, none},                          // nothing new
      {10s, {req("r1", "Pad"), req("r2", "Desk")}, unnamed},   // new, but inside the quiet time
      {20s, {req("r2", "Desk")}, none},                        // one went away, none new
      {31s, {req("r2", "Desk"), req("r3", "Tab")}, named("Tab")},
      {40s, {}, none},
      {62s, {req("r1", "Pad")}, named("Pad")},                 // a request that comes back is new again
  };
  // Carries the known requests and the time of the last named notice from step to step, so it must
  // live outside the loop.
  zd::JoinNotices notices;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(zd::next_join_notice(notices, s.requests, t0 + s.at), s.want);
  }
}

TEST_F(PeerLanTest, AJoinRequestChangeWithoutNewRequestsOnlyEmitsTheList) {
  auto r = make(dir_.path() / "a", zd::testing::free_loopback_port());
  UiEventKinds events;
  events.listen_to(*r);
  const StopWhenDone stop{r};
  auto node = ensure(r);
  ASSERT_TRUE(node);
  // Opening the node may emit events of its own; without this the exact comparison below would
  // include them.
  events.clear();
  r->handle_event(*node, zp::events::JoinRequestsChanged{});
  EXPECT_EQ(events.seen(), (std::vector<std::size_t>{4}));  // JoinRequestsChanged, no notice
  EXPECT_EQ(log_.count("INFO peer: a device asks to join"), 0u);
}

// Gives the binary form of a node's own id, for calls that take a digest instead of hex text.
// value() throws if the text is not valid hex, so a bad id ends the test rather than passing as
// zeros.
zp::Digest id_of(const zp::PeerNode& node) {
  zp::Digest d{};
  const auto bytes = zu::hex_decode(node.self_id_hex()).value();
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

TEST_F(PeerLanTest, MemberIsDialledAtItsSavedAddressAndRemembered) {
  const auto pa = zd::testing::free_loopback_port();
  auto a = make(dir_.path() / "a", pa);
  auto b = make(dir_.path() / "b", zd::testing::free_loopback_port());
  auto na = ensure(a);
  auto nb = ensure(b);
  ASSERT_TRUE(na && nb);
  ASSERT_TRUE((*na)->create_group());
  // A has to list B's certificate before it hands out its roster, so that B finds itself as a
  // member when it joins.
  ASSERT_TRUE((*na)->add_member((*nb)->roster()->identity().cert, "b", "linux"));
  const auto ida = id_of(**na);
  // Must come before the join, which sets off the dialling: this saved address is the one B has
  // for A, as nothing here feeds it discovery results.
  b->remember_member_address(ida, tcp::endpoint(make_address_v4("127.0.0.1"), pa));
  // Joining is a group change on B: its event loop dials the members.
  ASSERT_TRUE((*nb)->roster()->join((*na)->signed_roster_versions()));
  const auto at = "127.0.0.1:" + std::to_string(pa);
  EXPECT_TRUE(log_.wait_for("INFO peer: dialed " + zd::short_device_id(ida) + " at " + at + ": connected", 10s));
  EXPECT_TRUE(log_.wait_for("INFO peer: connected to " + zd::short_device_id(ida) + " at " + at, 10s));
  // Written on A's side, which learns the port B listens on. The source port of B's connection
  // would be useless for dialling back.
  EXPECT_TRUE(log_.wait_for("INFO peer: " + zd::short_device_id(id_of(**nb)) + " listens at 127.0.0.1:" +
                                std::to_string(*b->listen().port), 10s));
  // Read without further waiting, so the test counts on the address being stored by the time the
  // line above is logged.
  EXPECT_EQ(a->member_addresses().at((*nb)->self_id_hex()), "127.0.0.1:" + std::to_string(*b->listen().port));
  EXPECT_TRUE(a->in_group());
  EXPECT_TRUE(b->in_group());
}

TEST_F(PeerLanTest, UnreachableMemberIsTriedFivePassesByOneTask) {
  auto a = make(dir_.path() / "a", zd::testing::free_loopback_port(), nullptr, [](zd::PeerSettings& s) {
    // Shortens the pause between passes, so that five of them fit well inside the wait below.
    s.dial_retry_delay = 10ms;
  });
  auto na = ensure(a);
  ASSERT_TRUE(na);
  ASSERT_TRUE((*na)->create_group());
  const auto other = zp::generate_peer_identity().value();
  ASSERT_TRUE((*na)->add_member(other.cert, "c", "linux"));
  const auto who = zd::short_device_id(other.fingerprint);
  // No address known: nothing is tried and nothing logged.
  a->dial_member(*na, other.fingerprint);
  // Nothing marks the absence of a dial, so a wrongly started task gets a moment to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a->dialing(other.fingerprint));
  EXPECT_EQ(log_.count_prefix("INFO peer: dialing " + who), 0u);

  // The port was free a moment ago and has no listener, so connects to it fail.
  const tcp::endpoint closed(make_address_v4("127.0.0.1"), zd::testing::free_loopback_port());
  a->remember_member_address(other.fingerprint, closed);
  a->dial_member(*na, other.fingerprint);
  // Must join the task already running. One address tried in five passes gives exactly 5 failure
  // lines and one "unreachable" line; a second task would add its own.
  a->dial_member(*na, other.fingerprint);
  ASSERT_TRUE(log_.wait_for("INFO peer: " + who + " unreachable, waiting for discovery or a network change", 10s));
  EXPECT_EQ(log_.count_prefix("INFO peer: dialing " + who + " at " + zd::endpoint_text(closed) + " failed: "), 5u);
  EXPECT_EQ(log_.count_prefix("INFO peer: " + who + " unreachable"), 1u);
  // The task may still be finishing when its last line appears, so it gets up to 50 rounds of 10
  // ms to be marked as ended.
  for (int i = 0; i < 50 && a->dialing(other.fingerprint); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(a->dialing(other.fingerprint));

  // Paused: one refusal line and the task ends.
  (*na)->set_sync_paused(true);
  a->dial_member(*na, other.fingerprint);
  EXPECT_TRUE(log_.wait_for("INFO peer: not dialing " + who + ": not syncing (no group, removed or paused)", 5s));
}

TEST_F(PeerLanTest, AMemberThatMovedToAnotherGroupIsNotDialled) {
  auto a = make(dir_.path() / "a", zd::testing::free_loopback_port());
  auto na = ensure(a);
  ASSERT_TRUE(na);
  ASSERT_TRUE((*na)->create_group());
  const auto other = zp::generate_peer_identity().value();
  ASSERT_TRUE((*na)->add_member(other.cert, "c", "linux"));
  // Signed with the departing device's own identity and bound to the group it leaves. The roster
  // takes it in without dropping the member from the list.
  const auto notice = zp::sign_moved_notice((*na)->status()->group, other);
  ASSERT_TRUE(notice);
  ASSERT_TRUE((*na)->roster()->apply_moved_notice(other.fingerprint, *notice));
  const auto who = zd::short_device_id(other.fingerprint);
  // Still listed, not connected, and an address is known: the node refuses the dial.
  a->remember_member_address(other.fingerprint, tcp::endpoint(make_address_v4("127.0.0.1"),
                                                              zd::testing::free_loopback_port()));
  a->dial_member(*na, other.fingerprint);
  EXPECT_TRUE(log_.wait_for("INFO peer: not dialing " + who + ": not a member", 5s));
  // The refusal comes before any connection attempt, so no dialling line is written.
  EXPECT_EQ(log_.count_prefix("INFO peer: dialing " + who), 0u);
}

TEST_F(PeerLanTest, AFoundAdvertisementReachesTheRuntimeThroughTheAdvertiser) {
  auto backend = std::make_shared<zorvane::platform::MemoryMdns>();
  auto channel = std::make_shared<zu::UnboundedChannel<zp::DiscoveryMsg>>(rt_.executor());
  // The path under test: the backend reports a service, MdnsService turns it into a message, this
  // callback puts it on the channel, and the runtime reads the channel and records the address.
  auto service = std::make_shared<zp::MdnsService>(backend, [channel](zp::DiscoveryMsg m) { return channel->send(std::move(m)); });
  auto r = make(dir_.path() / "a", zd::testing::free_loopback_port(), nullptr, {}, [&](zd::PeerLanParts& p) {
    p.mdns_backend = backend;
    p.mdns = service;
    p.mdns_events = channel;
  });
  ASSERT_TRUE(ensure(r));
  // The browse is started by a worker after ensure() returns. A result injected before that would
  // find no browse to receive it.
  ASSERT_TRUE(service->wait_applied(3s));  // the advertiser's worker started the browse
  EXPECT_TRUE(service->browsing());
  zp::MdnsDeviceId id{};
  id.fill(7);
  zorvane::platform::BrowseEvent e;
  e.kind = zorvane::platform::BrowseEvent::Kind::Resolved;
  e.service_type = std::string(zp::kMdnsServiceType);
  e.full_name = "x._zorvane._tcp.local.";
  e.port = 5000;
  e.addresses = {make_address_v4("10.0.0.7")};
  // The device id travels as base64url text in the TXT record, and the runtime must decode it to
  // the same id the test asks for below.
  e.txt = zorvane::platform::TxtProperties({{"v", "2"}, {"fp", zu::base64url_encode(id)}});
  ASSERT_EQ(backend->inject_browse(e), 1u);
  const std::vector<tcp::endpoint> want{tcp::endpoint(make_address_v4("10.0.0.7"), 5000)};
  for (int i = 0; i < 200 && r->member_dial_addresses(id) != want; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r->member_dial_addresses(id), want);
  // Stops the runtime before the test lets go of its own hold on the service that feeds the
  // channel.
  r->shutdown();
  service.reset();
}

}  // namespace
