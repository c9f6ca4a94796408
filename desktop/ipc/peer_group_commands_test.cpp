// The LAN group commands through the dispatcher, over real LAN runtimes on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "core/peer/discovery/discovery_test_support.hpp"
#include "base/text.hpp"
#include "core/peer/discovery/mdns_service.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/journal/internal/peer_tables.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/items.hpp"
#include "base/encoding.hpp"
#include "desktop/devices/device_names.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/lan_runtime/peer_runtime.hpp"
#include "desktop/shell/test_support.hpp"
#include "desktop/lan_runtime/peer_test_support.hpp"
#include "platform/mdns_memory.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zorvane::desktop::ipc {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;
using testing::ProcessLog;
using namespace std::chrono_literals;

// Drives the group commands by name through a command application and checks the JSON replies, log
// lines, page events and address file they leave behind. The fixture gives each device its own
// directory, in-memory mDNS backend and discovery channel, while one run-time carries the LAN work
// of them all. Two devices become a group through join(), which passes certificate and roster
// straight between the nodes, or by the same steps written out where a test needs the state in
// between. A node exists only once a command has opened the runtime. Effects that cross threads or
// devices are polled with soon().
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls `condition` every 20 ms for up to 20 s.
bool soon(const std::function<bool()>& condition) {
  // The deadline is looked at only after a false result, so the condition runs at least once and
  // one that turns true during the last sleep still counts. A condition that blocks adds its own
  // time to the 20 s.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Joins the log messages written after `mark`, one per line, as the text shown with a failed
// check.
std::string lines_since(std::uintmax_t mark) {
  std::string out;
  for (const auto& l : ProcessLog::messages_since(mark)) out += l + "\n";
  return out;
}

// Builds the JSON of a refused command by plain concatenation. Nothing is escaped, so code and
// message must hold no quotes or backslashes. The result is compared as text, which makes key
// order and spacing count: refusal("not_host", "only the host can do this") gives
// {"code":"not_host","message":"only the host can do this"}.
Reply refusal(std::string_view code, std::string_view message) {
  return Reply{false, R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"}"};
}
// The peer_state answer of a device in no group and with nothing to report: a success, not a
// refusal, with both keys present and null.
const Reply kOutside{true, R"({"group":null,"problem":null})"};

// Takes a device id as id() returns it. value() throws on text that is not hex. The bytes go to
// the front of a zeroed digest, so the text must not decode to more bytes than a digest holds.
peer::Digest digest_of(const std::string& hex) {
  peer::Digest d{};
  const auto bytes = base::hex_decode(hex).value();
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

// One device: a command application whose LAN controller holds a real runtime.
struct Device {
  testing::CommandApp made;
  std::shared_ptr<PeerLan> lan;
  std::shared_ptr<platform::MemoryMdns> mdns_backend;
  std::shared_ptr<peer::MdnsService> mdns;
  std::filesystem::path dir;
  // What the runtime sent to the pages; shared with the runtime's sink, which may outlive the device.
  struct Sent {
    std::mutex mu;
    std::vector<PeerUiEvent> events;
  };
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();

  // Blocks the test until the reply is there. `args` is the JSON object of arguments, empty by
  // default. The limit passed on is 30 s, well above the 10 s that the slowest retry below is
  // allowed to take.
  Reply call(std::string name, std::string_view args = "{}") const {
    return testing::invoke_and_wait(made, std::move(name), args, std::chrono::seconds(30));
  }
  [[nodiscard]] std::shared_ptr<peer::PeerNode> node() const { return lan->node(); }
  // Needs an open runtime: node() is empty before the first command that opens it, and this
  // dereferences it unchecked.
  [[nodiscard]] std::string id() const { return node()->self_id_hex(); }
  [[nodiscard]] std::size_t event_count() const {
    std::lock_guard g(sent->mu);
    return sent->events.size();
  }
  // Gives the variant index of each event from position `from` on, so that kinds can be compared
  // without unpacking them. `from` is an earlier event_count(); events are only appended, so such
  // a position stays valid, and one at the end gives an empty list.
  [[nodiscard]] std::vector<std::size_t> kinds_since(std::size_t from) const {
    std::lock_guard g(sent->mu);
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < sent->events.size(); ++i) out.push_back(sent->events[i].index());
    return out;
  }
  [[nodiscard]] std::string state() const { return call("peer_state").json; }
};

// These are positions in the PeerUiEvent variant as index() reports them. Reordering its
// alternatives would break emitted_state() without a compile error.
constexpr std::size_t kGroupChanged = 0;
constexpr std::size_t kDevicesChanged = 1;

// The state and then the device list were sent (the runtime's own event loop may send more).
bool emitted_state(const std::vector<std::size_t>& kinds) {
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty list. The two
  // kinds must be neighbours in this order: {1, 0, 1} passes by its last two, {1, 0} and {0, 0} do
  // not.
  for (std::size_t i = 0; i + 1 < kinds.size(); ++i) {
    if (kinds[i] == kGroupChanged && kinds[i + 1] == kDevicesChanged) return true;
  }
  return false;
}

class PeerGroupCommandsTest : public ::testing::Test {
 protected:
  // Takes all devices through one stage before the next begins, instead of finishing them one by
  // one, because connected devices hold sessions with each other. First everything is told to
  // stop, then the sessions drain, then the nodes are released, and the shared run-time goes last.
  void TearDown() override {
    for (auto& d : devices_) {
      if (auto rt = d->made.services->runtime.get()) rt->shutdown();
      d->lan->shutdown();
    }
    // The sessions unwind while the run-time still runs them.
    for (auto& d : devices_) {
      // The result is dropped: a session that does not end within 20 s delays the teardown but
      // does not fail the test. A device whose runtime was never opened has no node and is passed
      // over.
      if (auto n = d->lan->node()) (void)soon([&] { return !n->links()->has_sessions(); });
    }
    // Every holder of a node lets go while the run-time its channels belong to still runs.
    for (auto& d : devices_) d->made.state->shut_down();
    devices_.clear();
    // A runtime whose last holder was its own event loop lets that loop end on its own (it polls
    // every 50 ms); the loop holds the discovery channel of the run-time.
    std::this_thread::sleep_for(300ms);
    rt_.shutdown();
  }

  // With `gate`, the advertiser's calls to its responder hang while the gate is closed.
  Device& make(const std::string& name, std::function<void(PeerSettings&)> tune = {},
               std::shared_ptr<peer::testing::Gate> gate = {}) {
    auto d = std::make_unique<Device>();
    d->dir = dir_.path() / name;
    std::filesystem::create_directories(d->dir);
    d->made = testing::make_command_app(d->dir);
    install_command_runtime(d->made.app, *d->made.services, 2, 2);
    d->mdns_backend = std::make_shared<platform::MemoryMdns>();
    auto channel = std::make_shared<base::UnboundedChannel<peer::DiscoveryMsg>>(rt_.executor());
    // `backend` is what the service talks to and may be the gated wrapper. d->mdns_backend stays
    // the plain in-memory one that the wrapper is built around, and the LAN parts get that one.
    std::shared_ptr<platform::Mdns> backend = d->mdns_backend;
    if (gate) backend = std::make_shared<peer::testing::GatedMdns>(d->mdns_backend, gate);
    // The service writes what it finds to this channel, and the LAN controller receives the same
    // object as parts.mdns_events. With two separate channels, nothing found would reach the
    // controller.
    d->mdns = std::make_shared<peer::MdnsService>(
        backend, [channel](peer::DiscoveryMsg m) { return channel->send(std::move(m)); });
    auto parts = testing::loopback_lan_parts(d->dir, d->made.store, rt_);
    parts.mdns_backend = d->mdns_backend;
    parts.mdns = d->mdns;
    parts.mdns_events = channel;
    parts.settings.node.grace_window = 1s;
    // Runs after the fixture's own values are set, so a test can override them, the grace window
    // included. The parts are moved into load() right after, so a later change would not arrive.
    if (tune) tune(parts.settings);
    d->lan = PeerLan::load(std::move(parts));
    d->lan->set_app_handle([sent = d->sent](PeerUiEvent e) {
      std::lock_guard g(sent->mu);
      sent->events.push_back(std::move(e));
    });
    auto peer = d->made.services->peer.get();
    // The commands reach the LAN controller through this record. Until `lan` is set they answer as
    // a device without a runtime, like the bare application in the first test.
    peer->lan = d->lan;
    peer->mdns = d->mdns;
    // The vector holds pointers, so the returned reference stays valid when a later make() grows
    // it.
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  // `member` joins the group `host` holds and the two connect.
  static void join(const Device& host, const Device& member, std::string_view platform = "linux") {
    // A failed ASSERT leaves only this function, not the calling test, which then goes on with
    // devices that may not be connected.
    ASSERT_TRUE(member.call("peer_list_devices").ok);  // opens the member's runtime
    ASSERT_TRUE(host.node()->add_member(member.node()->roster()->identity().cert, "member", platform));
    // The address is handed over before the member joins, so that it has somewhere to dial as soon
    // as it knows the group. The port is read from the host's listener and is empty when there is
    // none, so the host must be listening already.
    member.lan->remember_member_address(digest_of(host.id()), tcp::endpoint(make_address_v4("127.0.0.1"),
                                                                            *host.lan->listen().port));
    // The signed versions name the member only because add_member ran on the host before this.
    ASSERT_TRUE(member.node()->roster()->join(host.node()->signed_roster_versions()));
    // Both nodes are asked, since each keeps its own view of the connection and one may see it
    // earlier than the other.
    ASSERT_TRUE(soon(
        [&] { return host.node()->is_connected(digest_of(member.id())) && member.node()->is_connected(digest_of(host.id())); }));
  }

  // Declared first and therefore destroyed last, after the devices and the directory, should
  // TearDown have left anything behind.
  base::Runtime rt_{2, 2};
  testing::TempDir dir_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// Runs one table of commands against two applications: one that carries no LAN controller, and one
// whose controller starts unopened and is later shut down.
TEST_F(PeerGroupCommandsTest, RefusalsOutsideAGroupAndWhileClosing) {
  // A controller without a runtime answers as a device in no group.
  testing::TempDir bare_dir;
  auto bare = testing::make_command_app(bare_dir.path());
  install_command_runtime(bare.app, *bare.services, 2, 2);
  // A runtime that was never opened: peer_state opens nothing.
  auto& a = make("a");
  EXPECT_EQ(a.call("peer_state"), kOutside);
  EXPECT_FALSE(a.node());

  // 64 hex digits make the 32 bytes of a device id. The argument is thus well formed, and the
  // refusal comes from the missing group.
  const std::string other(64, 'b');
  struct Case {
    const char* name;
    std::string args;
    Reply bare;
    Reply runtime;
  };
  const Reply none = refusal("not_logged_in", "not in a group");
  const std::vector<Case> cases = {
      {"peer_state", "{}", kOutside, kOutside},
      {"peer_list_devices", "{}", Reply{true, "[]"}, Reply{true, "[]"}},
      {"peer_enable_sync", "{}", none, none},  // (bare only: the runtime one is the main path)
      {"peer_remove_device", R"({"deviceId":")" + other + "\"}", none, none},
      {"peer_make_this_device_host", "{}", none, none},
      {"peer_leave_sync", "{}", none, none},
      {"peer_retry_listen", "{}", none, none},
      {"peer_rebuild_group", "{}", none, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::invoke_and_wait(bare, c.name, c.args), c.bare) << c.name;
    // On the real runtime peer_enable_sync would succeed and put the device into a group, which
    // would change the answers of the rows after it.
    if (std::string_view(c.name) != "peer_enable_sync") {
      EXPECT_EQ(a.call(c.name, c.args), c.runtime) << c.name;
    }
  }
  EXPECT_EQ(a.call("peer_remove_device", "{}").ok, false);  // the argument is required

  // Once the program closes, every command but peer_state says so.
  a.lan->shutdown();
  // peer_enable_sync takes part in this round: a closing controller refuses it too, so it can no
  // longer create a group.
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "peer_state") continue;
    EXPECT_EQ(a.call(c.name, c.args), refusal("app_closing", "Zorvane is closing")) << c.name;
  }
  EXPECT_EQ(a.call("peer_state"), kOutside);
  // This application is not in devices_, so TearDown does not reach it and the test has to stop it
  // itself.
  bare.services->runtime.get()->shutdown();
  bare.state->shut_down();
}

// Follows one device through enabling, the refusals of a lone host, leaving and enabling again.
// The reply of peer_enable_sync is the same object that peer_state nests under "group", hence the
// shared `head`. The byte count varies from run to run, so only the text before and after it is
// compared.
TEST_F(PeerGroupCommandsTest, EnableMakesAHostAloneAndLeavingEndsIt) {
  auto& a = make("a");
  const auto mark = ProcessLog::mark();
  const auto enabled = a.call("peer_enable_sync");
  ASSERT_TRUE(enabled.ok) << enabled.json;
  const std::string self = a.id();
  const std::string head = R"({"role":"host","hostDeviceId":")" + self + R"(","deviceCount":1,"localBytes":)";
  EXPECT_TRUE(enabled.json.starts_with(head)) << enabled.json;
  EXPECT_TRUE(enabled.json.ends_with(R"(,"handover":"none"})")) << enabled.json;
  const auto state = a.state();
  EXPECT_TRUE(state.starts_with(R"({"group":)" + head)) << state;
  EXPECT_TRUE(state.ends_with(R"(,"handover":"none"},"problem":"no_peers"})")) << state;
  // The local bytes count the data directory's files, without its "lan" folder and without links.
  auto local_bytes = [&] {
    const auto text = a.state();
    const auto at = text.find(R"("localBytes":)");
    // 13 is the length of "localBytes": with its two quotes and the colon (10 + 2 + 1). stoull
    // then reads digits and stops at the comma that follows.
    return std::stoull(text.substr(at + 13));
  };
  const std::string mib(1 << 20, 'x');
  // Both decoys are in place before the first measurement: 1 MiB below "lan" and a link to 1 MiB
  // outside the directory. If either were counted, `without` would reach 1048576 and the first
  // comparison would fail.
  std::filesystem::create_directories(a.dir / "lan");
  std::ofstream(a.dir / "lan" / "blob", std::ios::binary) << mib;
  std::ofstream(dir_.path() / "outside", std::ios::binary) << mib;
  std::filesystem::create_symlink(dir_.path() / "outside", a.dir / "link");
  const auto without = local_bytes();
  std::filesystem::create_directories(a.dir / "files");
  std::ofstream(a.dir / "files" / "kept", std::ios::binary) << mib;
  const auto with = local_bytes();
  EXPECT_LT(without, mib.size());
  // At least, not exactly, 1 MiB more: other files in the data directory may grow between the two
  // measurements.
  EXPECT_GE(with, without + mib.size());
  EXPECT_TRUE(soon(
      [&] { return ProcessLog::contains(mark, "INFO peer: sync enabled, this device hosts a new group"); }));
  {
    std::lock_guard g(a.sent->mu);
    const auto& events = a.sent->events;
    // Looks for one matching event anywhere in the list, since the runtime's loop may have sent
    // others before or after it. The lock is held throughout because that loop appends from
    // another thread.
    const auto it = std::find_if(events.begin(), events.end(), [](const PeerUiEvent& e) {
      const auto* g = std::get_if<peer_ui::GroupChanged>(&e);
      return g && g->state.group && g->state.group->role == "host";
    });
    EXPECT_NE(it, events.end());
  }
  // Name and platform depend on the machine that runs the test, so the expected text takes them
  // from the node.
  EXPECT_EQ(a.call("peer_list_devices"),
            (Reply{true, R"([{"id":")" + self + R"(","name":")" + a.node()->list_devices()[0].name + R"(","platform":")" +
                             a.node()->list_devices()[0].platform + R"(","isSelf":true,"isHost":true,"link":"connected"}])"}));

  // The refusals of a lone host. Its own id in capitals is still its own id.
  const std::string upper = zorvane::base::to_ascii_upper(self);
  const std::pair<std::pair<const char*, std::string>, Reply> refusals[] = {
      {{"peer_enable_sync", "{}"}, refusal("already_logged_in", "already in a group")},
      {{"peer_make_this_device_host", "{}"}, refusal("bad_request", "already the host")},
      {{"peer_remove_device", R"({"deviceId":")" + self + "\"}"}, refusal("bad_request", "use leave_sync for this device")},
      {{"peer_remove_device", R"({"deviceId":")" + upper + "\"}"}, refusal("bad_request", "use leave_sync for this device")},
      {{"peer_remove_device", R"({"deviceId":")" + std::string(64, 'c') + "\"}"},
       refusal("bad_request", "no such device in the list")},
  };
  for (const auto& [command, want] : refusals) EXPECT_EQ(a.call(command.first, command.second), want) << command.second;
  // None of the refused commands may have touched the roster: the host is still its one member.
  EXPECT_EQ(a.node()->roster()->roster()->members.size(), 1u);

  // Alone, the host leaves without waiting for a hand-over.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(a.call("peer_leave_sync"), (Reply{true, "null"}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_TRUE(soon(
      [&] { return ProcessLog::contains(mark, "INFO peer: left sync (host, role not handed over)"); }));
  EXPECT_EQ(a.state(), kOutside.json);
  EXPECT_EQ(a.call("peer_list_devices"), (Reply{true, "[]"}));
  // Leaving also forgets the saved addresses. The file stays, but holds an empty object.
  EXPECT_EQ(read_file(a.dir / "peer-addresses.json"), "{}");
  EXPECT_EQ(a.call("peer_leave_sync"), refusal("not_logged_in", "not in a group"));
  // And may start again.
  EXPECT_TRUE(a.call("peer_enable_sync").ok);
}

// Swaps the roles in a group of two: B is refused while the host is out of reach, takes the role
// once connected, and then removes A, which learns of its removal.
TEST_F(PeerGroupCommandsTest, AMemberAsksForTheHostRoleAndRemovesTheOldHost) {
  auto& a = make("a");
  auto& b = make("b");
  ASSERT_TRUE(a.call("peer_enable_sync").ok);
  ASSERT_TRUE(b.call("peer_list_devices").ok);
  // Before B reaches A: the host is not connected.
  ASSERT_TRUE(a.node()->add_member(b.node()->roster()->identity().cert, "member", "linux"));
  // B now knows the group but no address of A, so the refusal that follows is about the missing
  // connection and not about membership.
  ASSERT_TRUE(b.node()->roster()->join(a.node()->signed_roster_versions()));
  EXPECT_EQ(b.call("peer_make_this_device_host"), refusal("host_not_connected", "the host is not connected"));
  b.lan->remember_member_address(digest_of(a.id()), tcp::endpoint(make_address_v4("127.0.0.1"), *a.lan->listen().port));
  // join() stores the address before the member joins; here it arrives afterwards, so dialling is
  // asked for explicitly.
  b.lan->dial_members(b.node());
  ASSERT_TRUE(soon([&] { return b.node()->is_connected(digest_of(a.id())); }));

  EXPECT_EQ(b.call("peer_remove_device", R"({"deviceId":")" + a.id() + "\"}"),
            refusal("not_host", "only the host can do this"));
  auto names = std::make_shared<DeviceNames>();
  // The name record is put in place before the listing whose rows are to fill it.
  provide(*b.made.app, b.made.services->device_names, names);
  const auto rows = b.call("peer_list_devices");
  EXPECT_TRUE(rows.json.starts_with(R"([{"id":")" + b.id() + R"(","name":"member","platform":"linux","isSelf":true,"isHost":false,"link":"connected"},{"id":")" + a.id()))
      << rows.json;
  // The listed devices' names are remembered for the history rows.
  const auto host_row = a.node()->list_devices()[0];
  EXPECT_EQ(names->name_of(a.id()), (sync::Known{host_row.name, host_row.platform}));
  EXPECT_EQ(names->name_of(b.id()), (sync::Known{"member", "linux"}));

  const auto mark = ProcessLog::mark();
  EXPECT_EQ(b.call("peer_make_this_device_host"), (Reply{true, "null"}));
  EXPECT_TRUE(soon([&] { return ProcessLog::contains(mark, "INFO peer: this device is the host now"); }));
  EXPECT_TRUE(b.state().starts_with(R"({"group":{"role":"host","hostDeviceId":")" + b.id())) << b.state();
  // B's own state is read directly, but A hears of the change over the connection and has to be
  // polled.
  EXPECT_TRUE(soon([&] { return a.state().starts_with(R"({"group":{"role":"member")"); })) << a.state();

  EXPECT_EQ(b.call("peer_remove_device", R"({"deviceId":")" + a.id() + "\"}"), (Reply{true, "null"}));
  EXPECT_TRUE(soon([&] { return ProcessLog::contains(mark, "INFO peer: removed device " + a.id().substr(0, 8)); }));
  EXPECT_EQ(b.node()->roster()->roster()->members.size(), 1u);
  // A removed device keeps a problem to show, unlike one that left by choice, whose problem is
  // null.
  EXPECT_TRUE(soon([&] { return a.state().ends_with(R"("problem":"removed"})"); })) << a.state();
}

// Checks which member a leaving host picks. The hand-over must be complete when the reply arrives,
// which is why its log line is checked at once and not polled.
TEST_F(PeerGroupCommandsTest, LeavingHostHandsItsRoleToAConnectedMember) {
  auto& a = make("a");
  auto& phone = make("phone");
  auto& c = make("c");
  auto& d = make("d");
  ASSERT_TRUE(a.call("peer_enable_sync").ok);
  join(a, phone, "android");
  join(a, c, "windows");
  join(a, d, "LINUX");
  // Desktops before the others, whatever the letter case; among them the smaller id.
  const bool c_first = c.id() < d.id();
  const Device& successor = c_first ? c : d;
  const Device& other = c_first ? d : c;
  const auto mark = ProcessLog::mark();
  EXPECT_EQ(a.call("peer_leave_sync"), (Reply{true, "null"}));
  EXPECT_TRUE(ProcessLog::contains(mark, "INFO peer: left sync (host role handed to " + successor.id().substr(0, 8) + ")"))
      << lines_since(mark);
  EXPECT_EQ(a.state(), kOutside.json);
  EXPECT_EQ(a.call("peer_list_devices"), (Reply{true, "[]"}));
  EXPECT_EQ(successor.node()->roster()->roster()->host, successor.id());
  // A member leaves without a hand-over.
  EXPECT_EQ(other.call("peer_leave_sync"), (Reply{true, "null"}));
  EXPECT_TRUE(soon([&] { return ProcessLog::contains(mark, "INFO peer: left sync (member)"); }));
  EXPECT_EQ(other.call("peer_list_devices"), (Reply{true, "[]"}));
  // The new host still has its group after the other member has left.
  EXPECT_TRUE(successor.node()->status());
}

// The item row is gone in all three cases, so only the hidden mark tells them apart. It is set for
// "this_device" inside a group, but neither for the same scope outside one nor for "everywhere".
TEST_F(PeerGroupCommandsTest, DeletingForThisDeviceHidesTheItemOnlyInAGroup) {
  using store::testing::capture_text;
  auto& a = make("a");
  auto& store = *a.made.store;
  auto hidden = [&](const std::string& id) {
    // The writer is held for this one lookup and released on return, before the next command needs
    // the store.
    auto w = zorvane::store::StoreAccess::writer(store);
    return store::is_peer_hidden(w.conn(), id).value();
  };
  auto remove = [&](const std::string& id, std::string_view scope) {
    return a.call("peer_delete_items", R"({"ids":[")" + id + R"("],"scope":")" + std::string(scope) + "\"}");
  };
  const auto before = capture_text(store, "before the group", 1000).item_id.value();
  EXPECT_EQ(remove(before, "this_device"), (Reply{true, "null"}));
  EXPECT_FALSE(store.item_row(before).value());
  EXPECT_FALSE(hidden(before));

  ASSERT_TRUE(a.call("peer_enable_sync").ok);
  const auto here = capture_text(store, "only here", 2000).item_id.value();
  const auto everywhere = capture_text(store, "everywhere", 3000).item_id.value();
  EXPECT_EQ(remove(here, "this_device"), (Reply{true, "null"}));
  EXPECT_EQ(remove(everywhere, "everywhere"), (Reply{true, "null"}));
  EXPECT_FALSE(store.item_row(here).value());
  EXPECT_FALSE(store.item_row(everywhere).value());
  EXPECT_TRUE(hidden(here));
  EXPECT_FALSE(hidden(everywhere));
}

// A host with a connected member rebuilds. It ends up with another group id, version 1, itself as
// the one device and no saved addresses, while the old member is not carried over.
TEST_F(PeerGroupCommandsTest, RebuildLeavesANewGroupOfOne) {
  auto& a = make("a");
  auto& b = make("b");
  ASSERT_TRUE(a.call("peer_enable_sync").ok);
  join(a, b);
  const auto old_group = a.node()->status()->group;
  // The host has saved where its member listens.
  ASSERT_TRUE(soon([&] { return !a.lan->member_addresses().empty(); }));
  const auto mark = ProcessLog::mark();
  const auto rebuilt = a.call("peer_rebuild_group");
  ASSERT_TRUE(rebuilt.ok) << rebuilt.json;
  EXPECT_TRUE(rebuilt.json.starts_with(R"({"role":"host","hostDeviceId":")" + a.id() + R"(","deviceCount":1,"localBytes":)"))
      << rebuilt.json;
  EXPECT_TRUE(soon(
      [&] { return ProcessLog::contains(mark, "INFO peer: group rebuilt, this device hosts the new group"); }));
  const auto status = a.node()->status();
  ASSERT_TRUE(status);
  EXPECT_NE(status->group, old_group);
  EXPECT_EQ(status->version, 1u);
  EXPECT_EQ(read_file(a.dir / "peer-addresses.json"), "{}");
  // The old members learn that the group moved on without them.
  EXPECT_TRUE(soon([&] { return b.state().ends_with(R"("problem":"group_moved"})"); })) << b.state();
}

TEST_F(PeerGroupCommandsTest, RetryListenStartsNoSecondListenerAndReportsAFailure) {
  // The wanted port is taken: the runtime listens on one the system picks; a retry keeps it.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. `taken` holds it until the test ends, so the
  // runtime cannot get it.
  tcp::acceptor taken(io, tcp::endpoint(make_address_v4("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  auto& a = make("a", [port](PeerSettings& s) { s.listen_port = port; });
  ASSERT_TRUE(a.call("peer_enable_sync").ok);
  const auto listening = a.lan->listen().port;
  ASSERT_TRUE(listening);
  EXPECT_NE(*listening, port);
  const auto mark = ProcessLog::mark();
  const auto seen = a.event_count();
  EXPECT_EQ(a.call("peer_retry_listen"), (Reply{true, "null"}));
  EXPECT_EQ(a.lan->listen().port, listening);
  // A second listener would have logged this line again. The events below are still expected, so
  // the pages are refreshed even though nothing changed.
  EXPECT_FALSE(ProcessLog::contains(mark, "INFO peer: listening on port " + std::to_string(*listening)));
  EXPECT_TRUE(emitted_state(a.kinds_since(seen)));
  // The service works through its requests apart from the caller, so browsing() is read only after
  // they have been applied.
  ASSERT_TRUE(a.mdns->wait_applied(3s));
  EXPECT_TRUE(a.mdns->browsing());

  // An address this machine does not have: no listener at all, and the retry says so.
  auto& b = make("b", [](PeerSettings& s) { s.node.bind_address = make_address_v4("192.0.2.1"); });
  // Enabling succeeds although nothing listens: the group is created, and the failure shows as a
  // problem in the state and as the refusal of a retry.
  ASSERT_TRUE(b.call("peer_enable_sync").ok);
  EXPECT_FALSE(b.lan->listen().port);
  EXPECT_TRUE(b.state().ends_with(R"("problem":"listen_failed"})")) << b.state();
  const auto b_seen = b.event_count();
  EXPECT_EQ(b.call("peer_retry_listen"), refusal("lan_listen_failed", "could not listen"));
  EXPECT_TRUE(emitted_state(b.kinds_since(b_seen)));

}

TEST_F(PeerGroupCommandsTest, RetryListenNamesAnMdnsDaemonThatDoesNotAnswer) {
  auto gate = std::make_shared<peer::testing::Gate>();
  auto& a = make("a", {}, gate);
  ASSERT_TRUE(a.call("peer_enable_sync").ok);
  // The requests from enabling must be through before the gate closes. Otherwise the calls held at
  // the gate could be left over from the start and not belong to the retry.
  ASSERT_TRUE(a.mdns->wait_applied(3s));
  gate->close();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(a.call("peer_retry_listen"), refusal("lan_listen_failed", "the mDNS daemon did not answer"));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the command did wait for the daemon, the upper one that it gave up.
  // The wide gap leaves room for a slow machine.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  // Proves that a call is really stuck at the gate, so the refusal has the cause it names.
  EXPECT_FALSE(gate->held().empty());
  // The other commands do not wait for it.
  EXPECT_TRUE(a.call("peer_list_devices").ok);
  // Answering again, the daemon takes what was asked meanwhile, and a retry succeeds.
  gate->open();
  EXPECT_EQ(a.call("peer_retry_listen"), (Reply{true, "null"}));
  EXPECT_TRUE(a.mdns->browsing());
}

}  // namespace
}  // namespace zorvane::desktop::ipc
