#include "core/peer/discovery/mdns_service.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/peer/discovery/discovery_test_support.hpp"
#include "base/encoding.hpp"
#include "base/run_task_test_support.hpp"
#include "platform/mdns_memory.hpp"
#include "platform/memory/manual_clock.hpp"

namespace zp = zorvane::peer;
namespace zpl = zorvane::platform;
using zp::testing::Gate;
using zp::testing::GatedMdns;
using zp::testing::Inbox;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLabel = "00112233aabbccdd";
constexpr const char* kFullName = "00112233aabbccdd._zorvane._tcp.local.";

zpl::Ipv4Address ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

zpl::InterfaceAddress lan(const char* address) {
  zpl::InterfaceAddress i;
  i.name = "eth0";
  i.index = 2;
  i.ipv4 = ip(address);
  i.up = true;
  return i;
}

zp::AdvertSpec advert(std::uint8_t seed = 1, std::uint16_t port = 47321) {
  zp::MdnsDeviceId id{};
  id.fill(seed);
  return zp::AdvertSpec{kLabel, std::nullopt, std::nullopt, id, port};
}

zpl::BrowseEvent resolved(const std::string& name, std::uint8_t seed, bool good = true) {
  zp::MdnsDeviceId id{};
  id.fill(seed);
  zpl::BrowseEvent e;
  e.kind = zpl::BrowseEvent::Kind::Resolved;
  e.service_type = std::string(zp::kMdnsServiceType);
  e.full_name = name;
  e.port = 5000;
  e.addresses = {ip("10.0.0.7")};
  e.txt = zpl::TxtProperties({{"v", good ? "2" : "3"}, {"fp", zorvane::base::base64url_encode(id)}});
  return e;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

zpl::BrowseEvent removed(const std::string& name) {
  zpl::BrowseEvent e;
  e.kind = zpl::BrowseEvent::Kind::Removed;
  e.service_type = std::string(zp::kMdnsServiceType);
  e.full_name = name;
  return e;
}

// Checks every 5 ms, an announcement limit of 10 s, and no pass counts as slow however far a test
// moves the clock while one runs; the retry after a failure comes after `retry_first` (by default
// out of the way of the tests of other behaviour).
zp::MdnsTiming timing(std::chrono::nanoseconds retry_first = 24h, std::chrono::nanoseconds retry_most = 24h) {
  zp::MdnsTiming t{5ms, 10s};
  t.answer_limit = 24h;
  t.retry_first = retry_first;
  t.retry_most = retry_most;
  return t;
}

struct Fixture {
  explicit Fixture(zp::MdnsTiming t = timing()) : service(mdns, inbox.sender(), clock, t) {
    mdns->set_interfaces({lan("192.168.1.5")});
  }
  std::shared_ptr<zpl::MemoryMdns> mdns = std::make_shared<zpl::MemoryMdns>();
  std::shared_ptr<zpl::ManualClock> clock = std::make_shared<zpl::ManualClock>();
  Inbox inbox;
  zp::MdnsService service;
  // The calls return before the worker applies them; what the tests read is the applied state.
  [[nodiscard]] bool applied() const { return service.wait_applied(3s); }
};

// Runs calls on threads of their own and tells whether each returned within 3 s. Declared before
// the gate's opener, so that a call that did hang is released before it is waited for.
struct Calls {
  std::vector<std::future<void>> running;
  bool returns(std::function<void()> call) {
    running.push_back(std::async(std::launch::async, std::move(call)));
    return running.back().wait_for(3s) == std::future_status::ready;
  }
};
struct OpenAtEnd {
  std::shared_ptr<Gate> gate;
  ~OpenAtEnd() { gate->open(); }
};

template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// How often the thread went to sleep and was woken (its voluntary context switches).
long wakeups(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

TEST(MdnsService, AdvertisesTheRecordAndFindsItself) {
  Fixture f;
  auto s = advert();
  s.session = "0a1b";
  f.service.set_advert(s);
  ASSERT_TRUE(f.applied());
  auto record = f.mdns->registered(kFullName);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->service_type, "_zorvane._tcp.local.");
  EXPECT_EQ(record->instance, kLabel);
  EXPECT_EQ(record->host_name, "zorvane-00112233aabbccdd.local.");
  EXPECT_EQ(record->addresses, std::vector<zpl::Ipv4Address>{ip("192.168.1.5")});
  EXPECT_EQ(record->port, 47321);
  EXPECT_EQ(record->txt, zp::peer_txt_properties(s));
  EXPECT_EQ(f.service.full_name(), std::optional<std::string>(kFullName));
  EXPECT_EQ(f.mdns->take_calls(), (std::vector<std::string>{"create 5353", "disable_interfaces", "monitor",
                                                            std::string("register ") + kFullName + " port 47321"}));

  f.service.browse();
  ASSERT_TRUE(f.applied());
  EXPECT_TRUE(f.service.browsing());
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"found 1 session=0a1b 192.168.1.5:47321"});

  // Withdrawing reaches the browse as the device being gone.
  f.service.set_advert(std::nullopt);
  ASSERT_TRUE(f.applied());
  EXPECT_FALSE(f.mdns->registered(kFullName));
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"gone 1"});
  EXPECT_EQ(f.mdns->responders_created(), 1u);
}

TEST(MdnsService, NoPrivateAddressAdvertisesNothingUntilOneAppears) {
  Fixture f;
  zpl::InterfaceAddress loopback = lan("127.0.0.1");
  loopback.name = "lo";
  f.mdns->set_interfaces({loopback});
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  EXPECT_TRUE(f.mdns->calls().empty());  // not even a responder
  EXPECT_TRUE(f.inbox.take(0, 0ms).empty());

  f.mdns->set_interfaces({lan("10.1.1.1")});
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  ASSERT_TRUE(f.mdns->registered(kFullName));
  EXPECT_EQ(f.mdns->registered(kFullName)->addresses, std::vector<zpl::Ipv4Address>{ip("10.1.1.1")});

  // The address goes while advertised: the registration is withdrawn, silently.
  f.mdns->set_interfaces({});
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  EXPECT_FALSE(f.mdns->registered(kFullName));
  EXPECT_FALSE(f.service.full_name());
  EXPECT_TRUE(f.inbox.take(0, 20ms).empty());
}

TEST(MdnsService, AnnouncementConfirmsOnce) {
  Fixture f;
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Announced, ""}));
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"advertised"});
  // Announcements of an already confirmed registration, other events: nothing.
  ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Announced, ""}));
  ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Other, "renamed"}));
  ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Error, "daemon went away"}));
  ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::AddressAdded, ""}));
  EXPECT_EQ(f.inbox.take(2), (std::vector<std::string>{"failed: daemon went away", "network_changed"}));
}

TEST(MdnsService, ARegistrationAfterAConfirmedOneStillTimesOut) {
  Fixture f;
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Announced, ""}));
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"advertised"});
  // The monitor now waits without a limit, nothing pending; the next registration wakes it.
  std::this_thread::sleep_for(40ms);
  f.service.set_advert(advert(1, 47322));
  ASSERT_TRUE(f.applied());
  f.clock->advance(10s);
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"failed: mDNS announcement did not complete"});
}

TEST(MdnsService, UnannouncedRegistrationFailsOnceAfterTenSeconds) {
  Fixture f;
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  f.clock->advance(9'999ms);
  std::this_thread::sleep_for(60ms);  // a dozen checks of the monitor, all before the limit
  EXPECT_TRUE(f.inbox.take(0, 0ms).empty());
  f.clock->advance(1ms);
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"failed: mDNS announcement did not complete"});
  f.clock->advance(30s);
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Announced, ""}));  // too late: nothing
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(f.inbox.take(0, 0ms).empty());

  // A new registration starts a new wait; withdrawing ends it without a message.
  f.service.set_advert(advert(1, 47322));
  ASSERT_TRUE(f.applied());
  f.service.set_advert(std::nullopt);
  ASSERT_TRUE(f.applied());
  f.clock->advance(20s);
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(f.inbox.take(0, 0ms).empty());
}

TEST(MdnsService, ResponderFailuresAreReportedAndRetriedOnNextNeed) {
  struct Case {
    zpl::MemoryMdnsOp op;
    unsigned responders_after_retry;  // a responder whose making failed is made again
  };
  const std::vector<Case> cases{{zpl::MemoryMdnsOp::Create, 1},
                                {zpl::MemoryMdnsOp::DisableInterfaces, 2},
                                {zpl::MemoryMdnsOp::Monitor, 2},
                                {zpl::MemoryMdnsOp::Register, 1}};
  for (const auto& c : cases) {
    Fixture f;
    f.mdns->fail_next(c.op, 1);
    f.service.set_advert(advert());
    EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"failed: " + zpl::MemoryMdns::failure_text(c.op)})
        << zpl::MemoryMdns::failure_text(c.op);
    ASSERT_TRUE(f.applied());
    EXPECT_FALSE(f.service.full_name());
    // A failed registration is not awaited: no time-out message follows it.
    f.clock->advance(10s);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(f.inbox.take(0, 0ms).empty());
    f.service.set_advert(advert());
    ASSERT_TRUE(f.applied());
    EXPECT_TRUE(f.mdns->registered(kFullName));
    EXPECT_EQ(f.mdns->responders_created(), c.responders_after_retry);
    ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Announced, ""}));
    EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"advertised"});
  }
}

// Advertising that failed, in each way it can, is tried again on a fresh responder once the first
// retry delay has passed, and no sooner; the retried registration is confirmed by its announcement.
TEST(MdnsService, FailedAdvertisingIsTriedAgainOnAFreshResponder) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> fail;
    std::string failure;
  };
  const std::string conflict = std::string("mDNS name conflict for ") + kFullName;
  const std::vector<Case> cases{
      {"an announcement that never comes", [](Fixture& f) { f.clock->advance(10s); },
       "failed: mDNS announcement did not complete"},
      {"an error the responder reports", [&](Fixture& f) { ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Error, conflict})); },
       "failed: " + conflict},
      {"a responder that cannot be made", [](Fixture& f) { f.mdns->fail_next(zpl::MemoryMdnsOp::Create, 1); },
       "failed: " + zpl::MemoryMdns::failure_text(zpl::MemoryMdnsOp::Create)},
      {"a registration refused", [](Fixture& f) { f.mdns->fail_next(zpl::MemoryMdnsOp::Register, 1); },
       "failed: " + zpl::MemoryMdns::failure_text(zpl::MemoryMdnsOp::Register)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(timing(5s, 5min));
    const bool before_advertising = c.name == cases[2].name || c.name == cases[3].name;
    if (before_advertising) c.fail(f);
    f.service.set_advert(advert());
    ASSERT_TRUE(f.applied());
    if (!before_advertising) c.fail(f);
    EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{c.failure});
    const unsigned responders = f.mdns->responders_created();

    f.clock->advance(4'999ms);
    std::this_thread::sleep_for(40ms);  // several checks of the worker, all before the delay
    EXPECT_EQ(f.mdns->responders_created(), responders);
    f.clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return f.mdns->responders_created() == responders + 1 && f.mdns->registered(kFullName); }));
    EXPECT_EQ(f.service.full_name(), std::optional<std::string>(kFullName));
    ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Announced, ""}));
    EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"advertised"});
    // Confirmed: nothing more is tried.
    f.clock->advance(1h);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(f.mdns->responders_created(), responders + 1);
    EXPECT_TRUE(f.inbox.take(0, 0ms).empty());
  }
}

// A registration that is never announced is tried again after 5, 10, 20 and then every 20 s; an
// announcement starts the delays over. With nothing to advertise any more no retry is made.
TEST(MdnsService, RetriesInARowWaitLongerUntilAnAnnouncement) {
  Fixture f(timing(5s, 20s));
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  unsigned responders = 1;
  const auto retried_after = [&](std::chrono::milliseconds delay) {
    f.clock->advance(10s);
    EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"failed: mDNS announcement did not complete"});
    f.clock->advance(delay - 1ms);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(f.mdns->responders_created(), responders);
    f.clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return f.mdns->responders_created() == responders + 1 && f.mdns->registered(kFullName); }));
    ++responders;
  };
  for (const auto delay : {5s, 10s, 20s, 20s}) {
    SCOPED_TRACE(delay.count());
    retried_after(delay);
  }
  ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Announced, ""}));
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"advertised"});
  f.service.set_advert(advert(1, 47322));  // a new registration, announced no more
  ASSERT_TRUE(f.applied());
  retried_after(5s);

  // Withdrawn while a retry is counted down: nothing is registered again.
  f.clock->advance(10s);
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"failed: mDNS announcement did not complete"});
  f.service.set_advert(std::nullopt);
  ASSERT_TRUE(f.applied());
  f.clock->advance(1h);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(f.mdns->responders_created(), responders);
  EXPECT_FALSE(f.mdns->registered(kFullName));
}

TEST(MdnsService, RecordThatCannotBeBuiltKeepsThePreviousRegistration) {
  Fixture f;
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  auto bad = advert(1, 9);
  bad.host = zp::MdnsHostPart{std::string(300, 'x'), "linux"};  // a TXT entry over 255 bytes
  f.service.set_advert(bad);
  auto lines = f.inbox.take(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "failed: TXT entry 'n' is longer than 255 bytes");
  ASSERT_TRUE(f.applied());
  EXPECT_EQ(f.service.full_name(), std::optional<std::string>(kFullName));
  ASSERT_TRUE(f.mdns->registered(kFullName));
  EXPECT_EQ(f.mdns->registered(kFullName)->port, 47321);
}

// A record that cannot be built fails the same way on every try: no retry falls due for it, so the
// announced registration stays past the retry delay. A later advert is tried as usual.
TEST(MdnsService, ARecordThatCannotBeBuiltKeepsTheRegistration) {
  struct Case {
    const char* name;
    std::function<void(zp::AdvertSpec&)> spoil;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"a TXT value over 255 bytes", [](zp::AdvertSpec& s) { s.host = zp::MdnsHostPart{std::string(300, 'x'), "linux"}; },
       "failed: TXT entry 'n' is longer than 255 bytes"},
      {"a name the record refuses", [](zp::AdvertSpec& s) { s.label = "0011\x01" "2233"; },
       "failed: control character in mDNS instance name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(timing(5s, 5min));
    f.service.set_advert(advert());
    ASSERT_TRUE(f.applied());
    ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::Announced, ""}));
    EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"advertised"});

    auto bad = advert(1, 47322);
    c.spoil(bad);
    f.service.set_advert(bad);
    EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{c.failure});
    ASSERT_TRUE(f.applied());
    for (const auto step : {std::chrono::nanoseconds(5s), std::chrono::nanoseconds(1h)}) {
      f.clock->advance(step);
      std::this_thread::sleep_for(40ms);  // several checks of the worker
    }
    EXPECT_EQ(f.mdns->responders_created(), 1u);
    EXPECT_EQ(f.service.full_name(), std::optional<std::string>(kFullName));
    ASSERT_TRUE(f.mdns->registered(kFullName));
    EXPECT_EQ(f.mdns->registered(kFullName)->port, 47321);
    EXPECT_TRUE(f.inbox.take(0, 0ms).empty());

    f.service.set_advert(advert(1, 47323));
    ASSERT_TRUE(f.applied());
    ASSERT_TRUE(f.mdns->registered(kFullName));
    EXPECT_EQ(f.mdns->registered(kFullName)->port, 47323);
  }
}

TEST(MdnsService, GoneOnlyWhenTheLastNameOfADeviceDisappears) {
  Fixture f;
  f.service.browse();
  ASSERT_TRUE(f.applied());
  EXPECT_TRUE(f.service.browsing());
  ASSERT_EQ(f.mdns->inject_browse(resolved("a._zorvane._tcp.local.", 7)), 1u);
  (void)f.mdns->inject_browse(resolved("b._zorvane._tcp.local.", 7));
  (void)f.mdns->inject_browse(resolved("c._zorvane._tcp.local.", 8, false));  // dropped
  (void)f.mdns->inject_browse(removed("c._zorvane._tcp.local."));            // never parsed: nothing
  (void)f.mdns->inject_browse(removed("unknown._zorvane._tcp.local."));
  (void)f.mdns->inject_browse(removed("a._zorvane._tcp.local."));  // still advertised as b
  (void)f.mdns->inject_browse(removed("b._zorvane._tcp.local."));
  (void)f.mdns->inject_browse(removed("b._zorvane._tcp.local."));  // already gone
  EXPECT_EQ(f.inbox.take(3), (std::vector<std::string>{"found 7 10.0.0.7:5000", "found 7 10.0.0.7:5000", "gone 7"}));
  EXPECT_TRUE(f.inbox.take(0, 30ms).empty());
}

TEST(MdnsService, BrowseAgainReplacesTheBrowse) {
  Fixture f;
  f.mdns->fail_next(zpl::MemoryMdnsOp::Browse, 1);
  f.service.browse();
  ASSERT_TRUE(f.applied());
  EXPECT_FALSE(f.service.browsing());  // a failed start is not reported
  EXPECT_TRUE(f.inbox.take(0, 20ms).empty());
  f.service.browse();
  ASSERT_TRUE(f.applied());
  f.service.browse();
  ASSERT_TRUE(f.applied());
  EXPECT_TRUE(f.service.browsing());
  const auto calls = f.mdns->take_calls();
  const std::vector<std::string> tail(calls.end() - 4, calls.end());
  const std::string type(zp::kMdnsServiceType);
  EXPECT_EQ(tail, (std::vector<std::string>{"browse " + type, "browse " + type, "stop_browse " + type, "browse " + type}));
  // Exactly one browse is left to report.
  EXPECT_EQ(f.mdns->inject_browse(resolved("a._zorvane._tcp.local.", 7)), 1u);
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"found 7 10.0.0.7:5000"});
}

TEST(MdnsService, AddressLossRestartsOnTheNextRefresh) {
  Fixture f;
  f.service.set_advert(advert());
  f.service.browse();
  ASSERT_TRUE(f.applied());
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"found 1 192.168.1.5:47321"});
  (void)f.mdns->take_calls();

  ASSERT_TRUE(f.mdns->emit({zpl::MdnsEvent::Kind::AddressRemoved, ""}));
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"network_changed"});
  // The runtime's forced refresh: withdrawn, replaced, registered again, browsing again.
  f.mdns->set_interfaces({lan("192.168.1.6")});
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  const std::string type(zp::kMdnsServiceType);
  EXPECT_EQ(f.mdns->take_calls(),
            (std::vector<std::string>{std::string("unregister ") + kFullName, "shutdown", "create 5353",
                                      "disable_interfaces", "monitor",
                                      std::string("register ") + kFullName + " port 47321", "browse " + type}));
  EXPECT_EQ(f.mdns->responders_created(), 2u);
  // The old browse reports the withdrawal, the new one the new registration (two threads: any order).
  EXPECT_EQ(sorted(f.inbox.take(2)), (std::vector<std::string>{"found 1 192.168.1.6:47321", "gone 1"}));
  // Once restarted, the next refresh just registers again.
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  EXPECT_EQ(f.mdns->take_calls(), std::vector<std::string>{std::string("register ") + kFullName + " port 47321"});
}

TEST(MdnsService, RescanRestartsWithBrowsing) {
  Fixture f;
  f.service.rescan();  // nothing to advertise: the responder is made for the browse alone
  ASSERT_TRUE(f.applied());
  EXPECT_TRUE(f.service.browsing());
  EXPECT_EQ(f.mdns->responders_created(), 1u);
  f.service.set_advert(advert());
  ASSERT_TRUE(f.applied());
  EXPECT_TRUE(f.mdns->registered(kFullName));
  EXPECT_EQ(f.inbox.take(1), std::vector<std::string>{"found 1 192.168.1.5:47321"});
  f.service.rescan();
  ASSERT_TRUE(f.applied());
  EXPECT_EQ(sorted(f.inbox.take(2)), (std::vector<std::string>{"found 1 192.168.1.5:47321", "gone 1"}));
  EXPECT_EQ(f.mdns->responders_created(), 2u);
  EXPECT_TRUE(f.mdns->registered(kFullName));
  EXPECT_TRUE(f.service.browsing());
}

TEST(MdnsService, ThreadsStopSendingOnceTheRuntimeIsGone) {
  Fixture f;
  f.service.browse();
  ASSERT_TRUE(f.applied());
  f.inbox.close();
  (void)f.mdns->inject_browse(resolved("a._zorvane._tcp.local.", 7));
  // The browse thread ended at the failed send: a later event finds no reader, and nothing hangs.
  std::this_thread::sleep_for(30ms);
  (void)f.mdns->inject_browse(resolved("b._zorvane._tcp.local.", 8));
  EXPECT_TRUE(f.inbox.take(0, 0ms).empty());
}

TEST(MdnsService, CallsReturnAtOnceWhileTheResponderHangs) {
  auto gate = std::make_shared<Gate>();
  auto memory = std::make_shared<zpl::MemoryMdns>();
  memory->set_interfaces({lan("192.168.1.5")});
  Inbox inbox;
  zp::MdnsService service(std::make_shared<GatedMdns>(memory, gate), inbox.sender(),
                          std::make_shared<zpl::ManualClock>(), zp::MdnsTiming{5ms, 10s});
  Calls calls;
  OpenAtEnd opener{gate};
  gate->close();
  ASSERT_TRUE(calls.returns([&] { service.set_advert(advert()); }));
  EXPECT_EQ(gate->held(), std::vector<std::string>{"create"});  // the worker hangs in its first call
  // Later calls wait neither for it nor for each other, and the readers tell what was applied.
  EXPECT_TRUE(calls.returns([&] { service.set_advert(advert(1, 47322)); }));
  EXPECT_TRUE(calls.returns([&] { service.browse(); }));
  EXPECT_TRUE(calls.returns([&] { service.rescan(); }));
  EXPECT_TRUE(calls.returns([&] {
    EXPECT_FALSE(service.full_name());
    EXPECT_FALSE(service.browsing());
  }));
  EXPECT_FALSE(service.wait_applied(20ms));

  // Released: the first advert as it was asked for, then the three later calls as one rescan with
  // the latest advert.
  gate->open();
  ASSERT_TRUE(service.wait_applied(3s));
  const std::string type(zp::kMdnsServiceType);
  const std::string reg = std::string("register ") + kFullName + " port ";
  EXPECT_EQ(memory->take_calls(),
            (std::vector<std::string>{"create 5353", "disable_interfaces", "monitor", reg + "47321",
                                      std::string("unregister ") + kFullName, "shutdown", "create 5353",
                                      "disable_interfaces", "monitor", reg + "47322", "browse " + type}));
  EXPECT_EQ(service.full_name(), std::optional<std::string>(kFullName));
  EXPECT_TRUE(service.browsing());
  EXPECT_EQ(inbox.take(1), std::vector<std::string>{"found 1 192.168.1.5:47322"});
}

TEST(MdnsService, ClosingEndsWhileAResponderCallHangs) {
  auto gate = std::make_shared<Gate>();
  auto memory = std::make_shared<zpl::MemoryMdns>();
  memory->set_interfaces({lan("192.168.1.5")});
  Inbox inbox;
  auto service = std::make_unique<zp::MdnsService>(std::make_shared<GatedMdns>(memory, gate), inbox.sender(),
                                                   std::make_shared<zpl::ManualClock>(), zp::MdnsTiming{5ms, 10s, 50ms});
  Calls calls;
  OpenAtEnd opener{gate};
  service->set_advert(advert());
  ASSERT_TRUE(service->wait_applied(3s));
  gate->close();
  service->set_advert(advert(1, 47322));
  EXPECT_EQ(gate->held(), std::vector<std::string>{"register"});
  EXPECT_TRUE(calls.returns([&] { service.reset(); }));

  // Left behind, the worker finishes the call once it returns, applies nothing more and shuts the
  // responder down.
  gate->open();
  EXPECT_TRUE(eventually([&] {
    const auto c = memory->calls();
    return !c.empty() && c.back() == "shutdown";
  }));
  const auto made = memory->calls();
  EXPECT_EQ(std::count(made.begin(), made.end(), "create 5353"), 1);
  EXPECT_FALSE(memory->registered(kFullName));
}

TEST(MdnsService, APassThatOutlastsTheAnswerLimitIsFollowedByARestart) {
  // The daemon stops answering during a registration and answers again after `held`; the worker's
  // pass is timed on the service's clock.
  struct Case {
    const char* name;
    std::chrono::milliseconds held;
    unsigned responders;  // 2: the slow pass was followed by a restart on a fresh responder
    std::vector<std::string> found;  // what the browse then reports
  };
  const std::string moved = "found 1 192.168.1.5:47322";
  const std::vector<Case> cases{{"an answer within the limit", 2'999ms, 1, {moved}},
                                {"an answer past the limit", 3s, 2, {moved, "gone 1", moved}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    auto memory = std::make_shared<zpl::MemoryMdns>();
    memory->set_interfaces({lan("192.168.1.5")});
    auto clock = std::make_shared<zpl::ManualClock>();
    Inbox inbox;
    zp::MdnsService service(std::make_shared<GatedMdns>(memory, gate), inbox.sender(), clock,
                            zp::MdnsTiming{5ms, 10s, 50ms, 3s});
    OpenAtEnd opener{gate};
    service.browse();
    service.set_advert(advert());
    ASSERT_TRUE(service.wait_applied(3s));
    ASSERT_TRUE(memory->emit({zpl::MdnsEvent::Kind::Announced, ""}));
    EXPECT_EQ(sorted(inbox.take(2)), (std::vector<std::string>{"advertised", "found 1 192.168.1.5:47321"}));
    (void)memory->take_calls();

    gate->close();
    service.set_advert(advert(1, 47322));
    EXPECT_EQ(gate->held(), std::vector<std::string>{"register"});
    clock->advance(c.held);
    gate->open();
    ASSERT_TRUE(service.wait_applied(3s));
    const std::string reg = std::string("register ") + kFullName + " port 47322";
    std::vector<std::string> expected{reg};
    if (c.responders == 2) {
      const std::string type(zp::kMdnsServiceType);
      expected.insert(expected.end(), {std::string("unregister ") + kFullName, "shutdown", "create 5353",
                                       "disable_interfaces", "monitor", reg, "browse " + type});
    }
    EXPECT_TRUE(eventually([&] { return memory->calls() == expected; })) << ::testing::PrintToString(memory->calls());
    std::this_thread::sleep_for(30ms);  // and nothing after it
    EXPECT_EQ(memory->calls(), expected);
    EXPECT_EQ(memory->responders_created(), c.responders);
    EXPECT_EQ(service.full_name(), std::optional<std::string>(kFullName));
    EXPECT_TRUE(service.browsing());
    EXPECT_EQ(sorted(inbox.take(c.found.size())), sorted(c.found));  // (two browse threads in turn)
    // The registration is confirmed by its own announcement.
    ASSERT_TRUE(memory->emit({zpl::MdnsEvent::Kind::Announced, ""}));
    EXPECT_EQ(inbox.take(1), std::vector<std::string>{"advertised"});
  }
}

// A daemon that answers each call only after a second: every pass outlasts the answer limit. The
// restart that follows the first pass is the last one; its registration stays and is announced.
TEST(MdnsService, ADaemonThatAnswersEveryCallSlowlyKeepsTheRegistration) {
  auto gate = std::make_shared<Gate>();
  auto memory = std::make_shared<zpl::MemoryMdns>();
  memory->set_interfaces({lan("192.168.1.5")});
  auto clock = std::make_shared<zpl::ManualClock>();
  gate->on_each_call([clock] { clock->advance(1s); });
  Inbox inbox;
  zp::MdnsTiming t = timing();
  t.close_wait = 50ms;
  t.answer_limit = 3s;
  zp::MdnsService service(std::make_shared<GatedMdns>(memory, gate), inbox.sender(), clock, t);
  service.set_advert(advert());
  ASSERT_TRUE(eventually([&] { return memory->responders_created() == 2 && memory->registered(kFullName); }))
      << ::testing::PrintToString(memory->calls());
  std::this_thread::sleep_for(40ms);  // and nothing after it
  const std::string reg = std::string("register ") + kFullName + " port 47321";
  EXPECT_EQ(memory->calls(), (std::vector<std::string>{"create 5353", "disable_interfaces", "monitor", reg,
                                                       std::string("unregister ") + kFullName, "shutdown",
                                                       "create 5353", "disable_interfaces", "monitor", reg}));
  ASSERT_TRUE(memory->emit({zpl::MdnsEvent::Kind::Announced, ""}));
  EXPECT_EQ(inbox.take(1), std::vector<std::string>{"advertised"});
}

TEST(MdnsService, ACommandWaitsForTheAdvertiserWithinItsBound) {
  auto gate = std::make_shared<Gate>();
  auto memory = std::make_shared<zpl::MemoryMdns>();
  memory->set_interfaces({lan("192.168.1.5")});
  Inbox inbox;
  zp::MdnsService service(std::make_shared<GatedMdns>(memory, gate), inbox.sender(),
                          std::make_shared<zpl::ManualClock>(), zp::MdnsTiming{5ms, 10s});
  OpenAtEnd opener{gate};
  // Nothing asked yet: nothing to wait for.
  EXPECT_TRUE(zorvane::base::testing::run_task(service.applied_within(0ms)));
  gate->close();
  service.set_advert(advert());
  EXPECT_EQ(gate->held(), std::vector<std::string>{"create"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(zorvane::base::testing::run_task(service.applied_within(100ms)));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);
  // Answered during the wait: it ends then.
  std::thread opening([&] {
    std::this_thread::sleep_for(30ms);
    gate->open();
  });
  EXPECT_TRUE(zorvane::base::testing::run_task(service.applied_within(3s)));
  opening.join();
  EXPECT_EQ(service.full_name(), std::optional<std::string>(kFullName));
}

TEST(MdnsMonitor, SleepsWhileNothingIsPendingAndCountsFromTheNextRegistration) {
  auto channel = std::make_shared<zpl::MdnsChannel<zpl::MdnsEvent>>();
  auto registered_at = std::make_shared<zp::PendingRegistration>();
  auto clock = std::make_shared<zpl::ManualClock>();
  Inbox inbox;
  std::promise<pid_t> started;
  std::thread monitor([&, sender = inbox.sender()] {
    started.set_value(gettid());
    zp::mdns_monitor_loop(channel, sender, registered_at, std::make_shared<std::atomic<bool>>(false), clock,
                          zp::MdnsTiming{1ms, 10s});
  });
  const pid_t tid = started.get_future().get();
  std::this_thread::sleep_for(20ms);
  const long before = wakeups(tid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(100ms);  // a hundred polls' worth, had it polled
  EXPECT_LE(wakeups(tid) - before, 2);

  registered_at->set(clock->monotonic());
  clock->advance(10s);
  EXPECT_EQ(inbox.take(1), std::vector<std::string>{"failed: mDNS announcement did not complete"});
  channel->close();
  monitor.join();
}
