// The pairing and join commands through the dispatcher, each device a command app with its own
// LAN runtime listening on loopback (memory credential store, in-memory mDNS).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "core/peer/discovery/discovery_test_support.hpp"
#include "base/text.hpp"
#include "core/peer/discovery/mdns_service.hpp"
#include "core/peer/node.hpp"
#include "core/store/media/hash_keys.hpp"
#include "core/store/testing/raw_db.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "crypto/pairing.hpp"
#include "crypto/pairing_code.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lan_runtime/peer_runtime.hpp"
#include "desktop/shell/test_support.hpp"
#include "desktop/lan_runtime/peer_test_support.hpp"
#include "platform/mdns_memory.hpp"
#include "platform/memory/memory_credential_store.hpp"
#include "proto/pair_link.hpp"

namespace zorvane::desktop::ipc {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;
using testing::ProcessLog;

// Runs two or three devices in one process and drives them through pairing and joining by command
// name and JSON arguments, as the user interface would. The fixture builds a device, then `open`
// starts its peer node and `host` also gives it a group; a command sent to one device then reaches
// another over loopback. Tests compare whole replies, poll a run's status by the id a command
// returned, and read the process log from a mark taken beforehand. Discovery is fed in by hand, so
// no test waits for a real announcement. Devices must be shut down before the executor they share
// goes away, which teardown sees to.
json::Value parsed(const Reply& r) {
  auto v = json::parse(r.json);
  EXPECT_TRUE(v) << r.json;
  return v ? *v : json::Value();
}
// A missing key, a non-string value and an empty string all come back as an empty string. A test
// that needs a key to be absent therefore uses `find` and compares with nullptr, and ids are
// checked by length before use.
std::string text_of(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f && f->as_string() ? *f->as_string() : std::string();
}
// Gives -1 when the key is missing or not an integer. A lower bound on the result then fails as it
// should, but an upper bound alone would pass on -1, so the expiry checks keep both bounds.
std::int64_t number_of(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f ? f->as_i64().value_or(-1) : -1;
}
// The result already has its quotes and escapes, so it is spliced into an argument object bare:
// `jstr("ab")` yields the four characters "ab" with quotes. Raw ids put in without it need quotes
// written in the surrounding literal.
std::string jstr(std::string_view s) { return json::to_json(std::string(s)).value(); }

// One device: a command app whose PeerRuntime carries a LAN runtime.
struct Device {
  testing::CommandApp made;
  std::shared_ptr<PeerLan> lan;
  std::shared_ptr<peer::MdnsService> mdns;

  // Blocks the calling thread until the reply arrives, with 30 s as the limit. `args` must be a
  // complete JSON object, and a refusal comes back as a Reply with `ok` false, so callers can
  // compare both outcomes the same way.
  Reply call(std::string name, std::string_view args = "{}") const {
    return testing::invoke_and_wait(made, std::move(name), args, std::chrono::seconds(30));
  }
  [[nodiscard]] std::shared_ptr<peer::PeerNode> node() const { return lan->node(); }
  // The pairing run's status, polled until its phase is `phase` (or 20 s passed).
  json::Value status_when(const std::string& run, std::string_view phase) const {
    // Lives outside the polling lambda so that the last status read is returned even when the wait
    // times out. The timeout is not reported here; the caller has to check the phase itself.
    json::Value last;
    (void)testing::eventually([&] {
      last = parsed(call("peer_pairing_status", R"({"pairingId":)" + jstr(run) + "}"));
      const auto p = text_of(last, "phase");
      // Done and failed end the wait whatever was asked for. Waiting for "done" on a run that was
      // rejected returns at once with "failed", and the caller's comparison then shows the real
      // outcome.
      if (p == phase || p == "done" || p == "failed") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    });
    return last;
  }
};

// Members are destroyed in reverse order of declaration, so `rt_`, declared first, outlives the
// devices and channels built on it. Keep it first when adding members.
class PeerPairingCommandsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Two passes: the runtimes and LAN runtimes of the whole test are stopped first, and only then
    // is any application state shut down. Merging the loops would take one device's state down
    // while another's LAN was still running.
    for (auto& d : devices_) {
      if (auto rt = d->made.services->runtime.get()) rt->shutdown();
      d->lan->shutdown();
    }
    for (auto& d : devices_) {
      d->made.state->shut_down();
      d->mdns.reset();
    }
    // Destroying the devices drops their apps and LAN runtimes, which share the mDNS service. That
    // service's callback captures a copy of the channel, so the use counts checked next cannot
    // fall to one while the service lives.
    devices_.clear();
    // A runtime's event loop may still be letting go of its copy of the discovery channel; the
    // channel must go before the run-time it was made on.
    for (auto& c : channels_) EXPECT_TRUE(testing::eventually([&] { return c.use_count() == 1; }));
    channels_.clear();
  }

  // `listening_address`: whether the runtime reports an address for the pairing link. With `gate`,
  // the advertiser's calls to its responder hang while the gate is closed.
  Device& device(const std::string& name, bool listening_address = true, std::shared_ptr<peer::testing::Gate> gate = {}) {
    // Built on the heap and stored as a unique_ptr, so the returned reference stays valid when a
    // later call grows `devices_`. Tests rely on this by holding `a` while creating `b`.
    auto d = std::make_unique<Device>();
    const auto dir = dir_.path() / name;
    std::filesystem::create_directories(dir);
    d->made = testing::make_command_app(dir);
    install_command_runtime(d->made.app, *d->made.services, 2, 2);
    auto backend = std::make_shared<platform::MemoryMdns>();
    auto channel = std::make_shared<base::UnboundedChannel<peer::DiscoveryMsg>>(rt_.executor());
    // The fixture keeps one reference of its own so that teardown can tell when the others are
    // gone: a use count of 1 means this one alone is left.
    channels_.push_back(channel);
    std::shared_ptr<platform::Mdns> advertised = backend;
    if (gate) advertised = std::make_shared<peer::testing::GatedMdns>(backend, gate);
    // The service sends what it discovers into the same channel that the LAN runtime is given
    // below as `mdns_events`. The lambda owns a share of the channel, so the callback stays valid
    // for as long as the service holds it.
    d->mdns = std::make_shared<peer::MdnsService>(advertised, [channel](peer::DiscoveryMsg m) { return channel->send(std::move(m)); });
    auto parts = testing::loopback_lan_parts(dir, d->made.store, rt_);
    parts.mdns = d->mdns;
    parts.mdns_events = channel;
    // Without this address the pairing link is made with neither server nor fingerprint, leaving
    // the code alone.
    if (!listening_address) parts.settings.advertised_ipv4.reset();
    d->lan = PeerLan::load(std::move(parts));
    auto peer_rt = d->made.services->peer.get();
    // The services get the same LAN runtime and mDNS objects that the Device keeps. Commands and
    // direct test calls such as `handle_discovery` therefore act on one state; this must be set
    // before the first command is invoked.
    peer_rt->lan = d->lan;
    peer_rt->mdns = d->mdns;
    devices_.push_back(std::move(d));
    return *devices_.back();
  }
  std::shared_ptr<peer::PeerNode> open(const Device& d) {
    // The coroutine runs on the fixture's executor while the test thread blocks on the future. Do
    // not call this from a task on that executor, since it would hold up one of the threads the
    // work needs.
    auto n = base::spawn(rt_.executor(), d.lan->ensure_peer_runtime(), boost::asio::use_future).get();
    EXPECT_TRUE(n) << (n ? "" : n.error().message);
    return n ? *n : nullptr;
  }
  std::shared_ptr<peer::PeerNode> host(const Device& d) {
    auto n = open(d);
    if (n) {
      // A failed group creation is recorded as a test failure, but the node is still returned. A
      // non-null result therefore proves that the node opened, not that it has a group.
      EXPECT_TRUE(n->create_group());
    }
    return n;
  }
  // What the host's listener advertises: `d` as a nearby host on its loopback port.
  void list_nearby(const Device& joiner, const Device& host_device) {
    // The host must have a node and a listening port already, so call `host` or `open` on it
    // first. The entry goes straight into the joiner's nearby list without mDNS, and its name
    // "Desk" later reappears in the scan reply and as the run's `peerName`.
    const auto id = base::hex_decode(host_device.node()->self_id_hex()).value();
    peer::DeviceId d{};
    std::copy(id.begin(), id.end(), d.begin());
    const std::vector<tcp::endpoint> at{tcp::endpoint(make_address_v4("127.0.0.1"), *host_device.lan->listen().port)};
    open(joiner)->upsert_nearby_host(d, "Desk", "linux", at);
  }

  base::Runtime rt_{2, 4};
  testing::TempDir dir_;
  std::vector<std::shared_ptr<base::UnboundedChannel<peer::DiscoveryMsg>>> channels_;
  std::vector<std::unique_ptr<Device>> devices_;
};

TEST_F(PeerPairingCommandsTest, ALinkShownOnTheHostAndEnteredOnANewDeviceMakesAGroupOfTwo) {
  auto& a = device("a");
  auto& b = device("b");
  const auto na = host(a);
  ASSERT_TRUE(na);
  // Taken before the code exists, so the search for leaks at the end covers the whole pairing.
  const auto mark = ProcessLog::mark();

  const auto shown = parsed(a.call("peer_pairing_show"));
  const auto run_a = text_of(shown, "pairingId");
  const auto code = text_of(shown, "code");
  const auto link = text_of(shown, "link");
  ASSERT_EQ(run_a.size(), 26u) << shown.find("code");
  ASSERT_EQ(code.size(), 14u);
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(code[9], '-');
  // The link carries the code, this listener's address and this device's id.
  const auto read = proto::PairLink::parse(link);
  ASSERT_TRUE(read);
  // The shown code has 14 characters: twelve symbols in groups of four, with dashes at positions 4
  // and 9. Removing them turns a code such as 2345-6789-ABCD into 23456789ABCD, the form the
  // link's code is compared with.
  std::string bare = code;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  EXPECT_EQ(proto::pairing_code_str(read->code), bare);
  EXPECT_EQ(read->server, "https://127.0.0.1:" + std::to_string(*a.lan->listen().port));
  ASSERT_TRUE(read->fingerprint);
  EXPECT_EQ(base::hex_encode(*read->fingerprint), na->self_id_hex());
  // Read after the code was issued, so a lifetime of 300000 ms must end no later than `now` +
  // 300000. The lower bound leaves up to 10 s for a slow machine between the two moments.
  const auto now = base::now_ms();
  EXPECT_GT(number_of(shown, "expiresAtMs"), now + 290000);
  EXPECT_LE(number_of(shown, "expiresAtMs"), now + 300000);
  const auto waiting = parsed(a.call("peer_pairing_status", R"({"pairingId":)" + jstr(run_a) + "}"));
  EXPECT_EQ(text_of(waiting, "role"), "existing_device");
  EXPECT_EQ(text_of(waiting, "phase"), "waiting_peer");

  // B has been told nothing about A through discovery; the address inside the link is what lets it
  // connect.
  const auto entered = b.call("peer_pairing_enter", R"({"input":)" + jstr(link) + "}");
  ASSERT_TRUE(entered.ok) << entered.json;
  const auto run_b = text_of(parsed(entered), "pairingId");
  ASSERT_EQ(run_b.size(), 26u) << entered.json;

  const auto done_b = b.status_when(run_b, "done");
  EXPECT_EQ(text_of(done_b, "phase"), "done") << json::to_json(done_b).value();
  EXPECT_EQ(text_of(done_b, "role"), "new_device");
  EXPECT_EQ(done_b.find("digits"), nullptr);
  EXPECT_EQ(done_b.find("syncStartFailed"), nullptr);
  EXPECT_EQ(text_of(a.status_when(run_a, "done"), "phase"), "done");
  // Group membership is polled separately from the run's phase, so the test does not depend on
  // which of the two becomes visible first.
  ASSERT_TRUE(testing::eventually([&] { return b.node()->status().has_value(); }));
  EXPECT_EQ(b.node()->status()->group, na->status()->group);
  EXPECT_EQ(na->status()->member_count, 2u);

  EXPECT_TRUE(testing::eventually([&] {
    return ProcessLog::contains(mark, "INFO peer: pairing " + run_a + " started (code shown)") &&
           ProcessLog::contains(mark, "INFO peer: pairing " + run_b + " started (code entered)");
  }));
  // Now in a group: the member cannot show or ask to join, the host with a member cannot ask.
  const std::string a_id = na->self_id_hex();
  EXPECT_EQ(b.call("peer_pairing_show"),
            (Reply{false, R"({"code":"not_host","message":"only the host can do this"})"}));
  EXPECT_EQ(b.call("peer_pairing_enter", R"({"input":)" + jstr(code) + "}"),
            (Reply{false, R"({"code":"not_host","message":"only the host can do this"})"}));
  for (const auto* d : {&a, &b}) {
    EXPECT_EQ(d->call("peer_join_request", R"({"hostId":")" + a_id + R"("})"),
              (Reply{false, R"({"code":"already_logged_in","message":"already in a group"})"}));
  }
  // The member's refusal to answer join requests leaves none behind.
  EXPECT_EQ(b.call("peer_join_respond", R"({"requestId":"r","allow":true})"),
            (Reply{false, R"({"code":"not_host","message":"only the host can do this"})"}));
  EXPECT_EQ(b.call("peer_join_requests"), (Reply{true, "[]"}));

  // Neither the code nor the link reached the log in any form, refused input included.
  for (const auto& line : ProcessLog::lines_since(mark)) {
    // Both spellings are searched for because neither contains the other: the dashes break up the
    // twelve symbols.
    EXPECT_EQ(line.find(bare), std::string::npos) << line;
    EXPECT_EQ(line.find(code), std::string::npos) << line;
  }
}

TEST_F(PeerPairingCommandsTest, ABareCodeReachesTheDeviceFoundAdvertisingItsSession) {
  auto& a = device("a");
  auto& b = device("b");
  const auto na = host(a);
  const auto nb = open(b);
  ASSERT_TRUE(na && nb);
  const auto shown = parsed(a.call("peer_pairing_show"));
  const auto code = text_of(shown, "code");
  ASSERT_EQ(code.size(), 14u);
  // B heard A's advertisement of the session before the code was typed.
  std::string bare = code;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  // A bare code names no address. Both devices can derive the same session id from it, and that id
  // is what the joiner looks up among the advertisements it has heard.
  const auto session = peer::session_hex(crypto::derive_pair_session_id(crypto::parse_pairing_code(bare).value()));
  peer::PeerTxt txt;
  txt.session = session;
  txt.addresses = {tcp::endpoint(make_address_v4("127.0.0.1"), *a.lan->listen().port)};
  const auto id = base::hex_decode(na->self_id_hex()).value();
  std::copy(id.begin(), id.end(), txt.device_id.begin());
  // Delivers the advertisement as a discovery message directly, bypassing the in-memory mDNS. The
  // size check that follows confirms it was filed under this session before the code is entered.
  b.lan->handle_discovery(nb, peer::DiscoveryMsg{peer::DiscoveryMsg::Found{txt}});
  ASSERT_EQ(b.lan->pairing_advertisers(session).size(), 1u);

  // Typed in lower case and without the dashes: still the same code.
  const std::string typed = zorvane::base::to_ascii_lower(bare);
  const auto entered = b.call("peer_pairing_enter", R"({"input":)" + jstr(typed) + "}");
  ASSERT_TRUE(entered.ok) << entered.json;
  const auto run_b = text_of(parsed(entered), "pairingId");
  EXPECT_EQ(text_of(b.status_when(run_b, "done"), "phase"), "done");
  ASSERT_TRUE(testing::eventually([&] { return nb->status().has_value(); }));
  EXPECT_EQ(nb->status()->group, na->status()->group);
  ASSERT_TRUE(b.mdns->wait_applied(std::chrono::seconds(3)));
  EXPECT_TRUE(b.mdns->browsing());
}

TEST_F(PeerPairingCommandsTest, AShowOutsideAGroupIsTheNewDevicesAndASecondShowEndsTheFirst) {
  // The device never gets a group, which is why its run has the role "new_device", while a host
  // showing a code gets "existing_device".
  auto& c = device("c", false);
  const auto first = parsed(c.call("peer_pairing_show"));
  const auto run1 = text_of(first, "pairingId");
  ASSERT_EQ(run1.size(), 26u);
  // No address to offer: the link carries the code alone.
  const auto link = proto::PairLink::parse(text_of(first, "link"));
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->server);
  EXPECT_FALSE(link->fingerprint);
  const auto status = parsed(c.call("peer_pairing_status", R"({"pairingId":)" + jstr(run1) + "}"));
  EXPECT_EQ(text_of(status, "role"), "new_device");
  EXPECT_EQ(text_of(status, "phase"), "waiting_peer");

  const auto run2 = text_of(parsed(c.call("peer_pairing_show")), "pairingId");
  ASSERT_EQ(run2.size(), 26u);
  EXPECT_NE(run1, run2);
  const auto ended = parsed(c.call("peer_pairing_status", R"({"pairingId":)" + jstr(run1) + "}"));
  EXPECT_EQ(text_of(ended, "phase"), "failed");
  EXPECT_EQ(text_of(ended, "failure"), "cancelled");
  EXPECT_EQ(text_of(parsed(c.call("peer_pairing_status", R"({"pairingId":)" + jstr(run2) + "}")), "phase"),
            "waiting_peer");
  // An entered code leaves the shown run open; a cancel ends it.
  ASSERT_TRUE(c.call("peer_pairing_enter", R"({"input":"2345-6789-ABCD"})").ok);
  // The entered code belongs to no advertised session, yet the command succeeded: its reply means
  // that a run was started, not that a peer was found.
  EXPECT_EQ(text_of(parsed(c.call("peer_pairing_status", R"({"pairingId":)" + jstr(run2) + "}")), "phase"),
            "waiting_peer");
  EXPECT_EQ(c.call("peer_pairing_cancel", R"({"pairingId":)" + jstr(run2) + "}"), (Reply{true, "null"}));
  // A cancelled run can still be queried by its id and reports why it ended.
  const auto cancelled = parsed(c.call("peer_pairing_status", R"({"pairingId":)" + jstr(run2) + "}"));
  EXPECT_EQ(text_of(cancelled, "failure"), "cancelled");
}

TEST_F(PeerPairingCommandsTest, JoinRequestsAllowedAndRefused) {
  auto& a = device("a");
  auto& b = device("b");
  auto& c = device("c");
  const auto na = host(a);
  ASSERT_TRUE(na);
  const std::string a_id = na->self_id_hex();
  const std::string upper = zorvane::base::to_ascii_upper(a_id);

  // Nothing found yet; then A is listed.
  EXPECT_EQ(b.call("peer_join_scan_start"), (Reply{true, R"({"hosts":[],"otherDevices":0})"}));
  ASSERT_TRUE(b.mdns->wait_applied(std::chrono::seconds(3)));
  EXPECT_TRUE(b.mdns->browsing());
  // B and C keep separate nearby lists, and a join request to a host that is not in the asker's
  // own list is refused.
  list_nearby(b, a);
  list_nearby(c, a);
  EXPECT_EQ(b.call("peer_join_scan_start").json,
            R"({"hosts":[{"id":")" + a_id + R"(","name":"Desk","platform":"linux"}],"otherDevices":0})");
  EXPECT_EQ(b.call("peer_join_scan_stop"), (Reply{true, "null"}));

  // A code shown on B before its request is ended by it.
  const auto shown_b = text_of(parsed(b.call("peer_pairing_show")), "pairingId");
  const auto mark = ProcessLog::mark();
  // Taken before the request, while the upper bound below uses a time read after it. The deadline
  // is set somewhere between the two, so a span of 120000 ms must satisfy both bounds without any
  // allowance for delay.
  const auto started = base::now_ms();
  // The host id is sent in upper case although the list shows it as `a_id`, so matching must not
  // depend on letter case.
  const auto asked = b.call("peer_join_request", R"({"hostId":")" + upper + R"("})");
  ASSERT_TRUE(asked.ok) << asked.json;
  // This command replies with the run id as a plain JSON string, not as an object with a
  // `pairingId`.
  const auto run_b = *parsed(asked).as_string();
  EXPECT_EQ(text_of(parsed(b.call("peer_pairing_status", R"({"pairingId":)" + jstr(shown_b) + "}")), "failure"),
            "cancelled");
  // The request reports its join deadline as its expiry.
  const auto waiting = parsed(b.call("peer_pairing_status", R"({"pairingId":)" + jstr(run_b) + "}"));
  EXPECT_EQ(text_of(waiting, "role"), "new_device");
  EXPECT_EQ(text_of(waiting, "peerName"), "Desk");
  EXPECT_GE(number_of(waiting, "expiresAtMs"), started + 120000);
  EXPECT_LE(number_of(waiting, "expiresAtMs"), base::now_ms() + 120000);
  EXPECT_TRUE(testing::eventually([&] {
    return ProcessLog::contains(mark, "INFO peer: pairing " + run_b + " started (join request to " +
                                          upper.substr(0, 8) + ")");
  }));

  // A sees the request with the code B shows, and allows it once.
  json::Value listed;
  ASSERT_TRUE(testing::eventually([&] {
    listed = parsed(a.call("peer_join_requests"));
    return listed.as_array() && listed.as_array()->size() == 1;
  }));
  // Refers into `listed`, which is assigned again when C's request is awaited. Copy out what is
  // needed, as done with `request_id`, and do not use the reference after that.
  const auto& request = listed.as_array()->front();
  EXPECT_EQ(text_of(request, "deviceId"), b.node()->self_id_hex());
  const auto verify = text_of(request, "verifyCode");
  EXPECT_EQ(verify.size(), 4u);
  EXPECT_TRUE(std::all_of(verify.begin(), verify.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
  EXPECT_GT(number_of(request, "expiresAtMs"), base::now_ms());
  const auto request_id = text_of(request, "requestId");
  // The user compares this code on both screens, so B's run must come to show the same four digits
  // that A lists.
  ASSERT_TRUE(testing::eventually(
      [&] { return text_of(parsed(b.call("peer_pairing_status", R"({"pairingId":)" + jstr(run_b) + "}")), "verifyCode") == verify; }));
  const std::string allow = R"({"requestId":)" + jstr(request_id) + R"(,"allow":true})";
  EXPECT_EQ(a.call("peer_join_respond", allow), (Reply{true, "null"}));
  // The first answer uses the request up, so repeating it gets "expired" and not a second success.
  EXPECT_EQ(a.call("peer_join_respond", allow),
            (Reply{false, R"({"code":"expired","message":"pairing failed: Expired"})"}));
  EXPECT_EQ(text_of(b.status_when(run_b, "done"), "phase"), "done");
  ASSERT_TRUE(testing::eventually([&] { return b.node()->status().has_value(); }));
  EXPECT_EQ(b.node()->status()->group, na->status()->group);
  EXPECT_TRUE(testing::eventually(
      [&] { return ProcessLog::contains(mark, "INFO peer: join request " + request_id + " allowed"); }));

  // C hosts a group of its own alone, which may still ask; its request is refused: its run fails,
  // A lists nothing more and C keeps its group.
  const auto c_group = c.node()->create_group();
  ASSERT_TRUE(c_group);
  const auto c_asked = parsed(c.call("peer_join_request", R"({"hostId":")" + a_id + R"("})"));
  ASSERT_TRUE(c_asked.as_string());
  const auto c_run = *c_asked.as_string();
  ASSERT_TRUE(testing::eventually([&] {
    listed = parsed(a.call("peer_join_requests"));
    return listed.as_array() && listed.as_array()->size() == 1;
  }));
  const auto refused_id = text_of(listed.as_array()->front(), "requestId");
  EXPECT_EQ(a.call("peer_join_respond", R"({"requestId":)" + jstr(refused_id) + R"(,"allow":false})"),
            (Reply{true, "null"}));
  EXPECT_EQ(a.call("peer_join_requests"), (Reply{true, "[]"}));
  const auto failed = c.status_when(c_run, "failed");
  EXPECT_EQ(text_of(failed, "phase"), "failed");
  EXPECT_EQ(text_of(failed, "failure"), "rejected");
  ASSERT_TRUE(c.node()->status());
  EXPECT_EQ(c.node()->status()->group, c_group->group);
  EXPECT_EQ(c.node()->status()->member_count, 1u);
  EXPECT_TRUE(testing::eventually(
      [&] { return ProcessLog::contains(mark, "INFO peer: join request " + refused_id + " refused"); }));
}

TEST_F(PeerPairingCommandsTest, AJoinScanNamesAnMdnsDaemonThatDoesNotAnswer) {
  auto gate = std::make_shared<peer::testing::Gate>();
  auto& b = device("b", true, gate);
  EXPECT_EQ(b.call("peer_join_scan_start"), (Reply{true, R"({"hosts":[],"otherDevices":0})"}));
  // The scan before this ran with the gate open, so the failure that follows comes from the
  // blocked responder and not from the setup.
  gate->close();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(b.call("peer_join_scan_start"), (Reply{false, R"({"code":"unavailable","message":"the mDNS daemon did not answer"})"}));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the command really waited for the responder, and the upper bound
  // that it gives up well before the 30 s limit of `call`. The check on held calls confirms that
  // one was stuck at the gate.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(gate->held().empty());
  // A pairing code is shown meanwhile.
  EXPECT_TRUE(b.call("peer_pairing_show").ok);
  // Releases the held calls, which shows that scanning recovers and also keeps teardown from
  // meeting a blocked responder.
  gate->open();
  EXPECT_EQ(b.call("peer_join_scan_start"), (Reply{true, R"({"hosts":[],"otherDevices":0})"}));
  EXPECT_TRUE(b.mdns->browsing());
}

TEST_F(PeerPairingCommandsTest, RefusalsOfBadInputAndOfAClosingApplication) {
  auto& d = device("d");
  // The node is opened but no group is created, so answering a join request gets "not_host" while
  // listing requests gives an empty array.
  const auto nd = open(d);
  ASSERT_TRUE(nd);
  const std::string unknown_host(64, 'b');
  struct Case {
    const char* name;
    std::string args;
    Reply want;
  };
  // The three host ids fail for different reasons but get one reply: "x" is too short, 63 b's and
  // a g have the right length but are not hex, and 64 b's are well formed but not listed. An
  // unknown run is an error for status, while cancelling it succeeds and changes nothing.
  const Case cases[] = {
      // Exactly 2048 bytes are read (and are no code); one byte more is refused first.
      {"peer_pairing_enter", R"({"input":")" + std::string(2048, 'A') + R"("})",
       {false, R"({"code":"bad_request","message":"not a pairing code or link"})"}},
      {"peer_pairing_enter", R"({"input":")" + std::string(2049, 'A') + R"("})",
       {false, R"({"code":"bad_request","message":"pairing input too long"})"}},
      {"peer_pairing_enter", R"({"input":"not a code"})",
       {false, R"({"code":"bad_request","message":"not a pairing code or link"})"}},
      {"peer_pairing_enter", R"({"input":""})", {false, R"({"code":"bad_request","message":"not a pairing code or link"})"}},
      {"peer_pairing_status", R"({"pairingId":"01J0000000000000000000000R"})",
       {false, R"({"code":"code_used","message":"no such pairing"})"}},
      {"peer_pairing_cancel", R"({"pairingId":"01J0000000000000000000000R"})", {true, "null"}},
      {"peer_join_request", R"({"hostId":"x"})", {false, R"({"code":"bad_request","message":"no such device in the list"})"}},
      {"peer_join_request", R"({"hostId":")" + std::string(63, 'b') + R"(g"})",
       {false, R"({"code":"bad_request","message":"no such device in the list"})"}},
      {"peer_join_request", R"({"hostId":")" + unknown_host + R"("})",
       {false, R"({"code":"bad_request","message":"no such device in the list"})"}},
      {"peer_join_requests", "{}", {true, "[]"}},
      {"peer_join_respond", R"({"requestId":"r","allow":false})",
       {false, R"({"code":"not_host","message":"only the host can do this"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(d.call(c.name, c.args), c.want) << c.name << " " << c.args.substr(0, 40);

  // Once the application closes every one of them refuses, but the input check still comes first.
  d.lan->shutdown();
  const Reply closing{false, R"({"code":"app_closing","message":"Zorvane is closing"})"};
  const std::pair<const char*, std::string> closed[] = {
      {"peer_pairing_show", "{}"},
      {"peer_pairing_enter", R"({"input":"2345-6789-ABCD"})"},
      {"peer_pairing_status", R"({"pairingId":"x"})"},
      {"peer_pairing_cancel", R"({"pairingId":"x"})"},
      {"peer_join_scan_start", "{}"},
      {"peer_join_scan_stop", "{}"},
      {"peer_join_request", R"({"hostId":")" + unknown_host + R"("})"},
      {"peer_join_requests", "{}"},
      {"peer_join_respond", R"({"requestId":"r","allow":true})"},
  };
  for (const auto& [name, args] : closed) EXPECT_EQ(d.call(name, args), closing) << name;
  // The same command with a valid code got "app_closing" above; 2049 bytes still get the length
  // refusal, which fixes the order of the two checks.
  EXPECT_EQ(d.call("peer_pairing_enter", R"({"input":")" + std::string(2049, 'A') + R"("})"),
            (Reply{false, R"({"code":"bad_request","message":"pairing input too long"})"}));
}

TEST_F(PeerPairingCommandsTest, AHostThatCannotStoreTheGroupsHashKeyShowsAndEntersNothing) {
  auto& a = device("a");
  const auto na = host(a);
  ASSERT_TRUE(na);
  // Removes the stored key so that showing or entering a code has to insert it again, which is the
  // write the trigger below blocks.
  ASSERT_TRUE(store::clear_peer_hash_key(*a.made.store));
  {
    // The inner scope releases the writer before any command runs, as the commands need to write
    // to the same store. The trigger aborts inserts of this one key, and its text "refused here"
    // is what the test looks for in the reply.
    auto w = zorvane::store::StoreAccess::writer(*a.made.store);
    ASSERT_TRUE(w.conn().execute("CREATE TRIGGER refuse_key BEFORE INSERT ON kv WHEN new.k = 'peer_hash_key' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused here'); END"));
  }
  for (const auto& [name, args] :
       {std::pair<const char*, const char*>{"peer_pairing_show", "{}"}, {"peer_pairing_enter", R"({"input":"2345-6789-ABCD"})"}}) {
    const auto refused = a.call(name, args);
    EXPECT_FALSE(refused.ok) << name;
    // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of
    // the message holds database text that is checked separately.
    EXPECT_EQ(refused.json.rfind(R"({"code":"local","message":)", 0), 0u) << refused.json;
    EXPECT_NE(refused.json.find("refused here"), std::string::npos) << refused.json;
  }
  // The refusal must come before a run is registered, or a code nobody was shown would stay open.
  EXPECT_TRUE(na->pairing_table().run_ids().empty());
}

}  // namespace
}  // namespace zorvane::desktop::ipc
