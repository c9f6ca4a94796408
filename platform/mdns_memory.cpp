/*
 * Simulates mDNS in process memory: a registration goes into a table shared by connected
 * MemoryMdns objects and is sent at once to the open browses of its service type. Each MemoryMdns
 * holds the shared Network and its own Device; the responders it creates hold both too, so they
 * can outlive it. Events are sent while the network's lock is held, so browses see changes in the
 * order they were made. Injected failures and the call log are kept per device, across all its
 * responders.
 */
#include "platform/mdns_memory.hpp"
#include "base/mutex.hpp"

#include <algorithm>

namespace zorvane::platform {

namespace {
struct Browse {
  unsigned responder = 0;
  std::string type;
  std::shared_ptr<MdnsChannel<BrowseEvent>> channel;
};
struct Registration {
  unsigned responder = 0;
  ServiceRecord record;
};
BrowseEvent resolved(const ServiceRecord& r) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Resolved;
  e.service_type = r.service_type;
  e.full_name = r.full_name();
  e.port = r.port;
  e.addresses = r.addresses;
  e.txt = r.txt;
  return e;
}
BrowseEvent removed(const ServiceRecord& r) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Removed;
  e.service_type = r.service_type;
  e.full_name = r.full_name();
  return e;
}
}  // namespace

// One lock for the whole network keeps the tests' orderings simple.
struct MemoryMdns::Network {
  base::Mutex mu;
  unsigned next_responder GUARDED_BY(mu) = 1;
  std::map<std::string, Registration> registrations GUARDED_BY(mu);
  std::vector<Browse> browses GUARDED_BY(mu);
};

// Has no mutex of its own: its fields are read and changed with the mu of the Network it belongs
// to held.
struct MemoryMdns::Device {
  std::vector<InterfaceAddress> interfaces;
  std::map<MemoryMdnsOp, unsigned> failures;
  std::vector<std::string> calls;
  unsigned created = 0;
  // The live responders of this device, newest last: id and monitor channel.
  std::vector<std::pair<unsigned, std::shared_ptr<MdnsChannel<MdnsEvent>>>> live;

  // Uses up one injected failure. After fail_next(op, 2) two calls get true here and the third
  // gets false; a missing entry and a count of 0 both mean no failure.
  bool fail(MemoryMdnsOp op) {
    auto it = failures.find(op);
    if (it == failures.end() || it->second == 0) return false;
    --it->second;
    return true;
  }
};

namespace {

class MemoryResponder final : public MdnsResponder {
 public:
  MemoryResponder(std::shared_ptr<MemoryMdns::Network> net, std::shared_ptr<MemoryMdns::Device> dev, unsigned id)
      : net_(std::move(net)), dev_(std::move(dev)), id_(id) {}
  // Dropping a responder withdraws its records and ends its browses. After an explicit shutdown()
  // the down_ check makes this do nothing, so the log gets one "shutdown" line, not two.
  ~MemoryResponder() override { shutdown(); }

  tl::expected<void, std::string> disable_interfaces(InterfaceFilter filter) override {
    base::MutexLock lock(net_->mu);
    // Logged before the injected failure is tested, so calls() lists failed attempts as well.
    dev_->calls.emplace_back("disable_interfaces");
    if (dev_->fail(MemoryMdnsOp::DisableInterfaces)) {
      return tl::unexpected(MemoryMdns::failure_text(MemoryMdnsOp::DisableInterfaces));
    }
    filter_ = std::move(filter);
    return {};
  }

  tl::expected<std::shared_ptr<MdnsChannel<MdnsEvent>>, std::string> monitor() override {
    base::MutexLock lock(net_->mu);
    dev_->calls.emplace_back("monitor");
    if (dev_->fail(MemoryMdnsOp::Monitor)) return tl::unexpected(MemoryMdns::failure_text(MemoryMdnsOp::Monitor));
    // Tested after fail(), so a call on a responder that is shut down still uses up an injected
    // failure.
    if (down_) return tl::unexpected(std::string("responder is shut down"));
    // The first call makes the channel and later ones return the same one. Storing it in the live
    // entry, null until now, is what lets emit() reach it.
    if (!monitor_) {
      monitor_ = std::make_shared<MdnsChannel<MdnsEvent>>();
      for (auto& [id, ch] : dev_->live) {
        if (id == id_) ch = monitor_;
      }
    }
    return monitor_;
  }

  tl::expected<void, std::string> register_service(const ServiceRecord& record) override {
    base::MutexLock lock(net_->mu);
    const std::string name = record.full_name();
    dev_->calls.push_back("register " + name + " port " + std::to_string(record.port));
    if (dev_->fail(MemoryMdnsOp::Register)) return tl::unexpected(MemoryMdns::failure_text(MemoryMdnsOp::Register));
    if (down_) return tl::unexpected(std::string("responder is shut down"));
    // Replaces a record of the same name whichever responder made it, and takes over its
    // ownership. Browses get no Removed for the old record, just another Resolved.
    net_->registrations[name] = Registration{id_, record};
    for (auto& b : net_->browses) {
      if (b.type == record.service_type) (void)b.channel->send(resolved(record));
    }
    return {};
  }

  void unregister(std::string_view full_name) override {
    base::MutexLock lock(net_->mu);
    dev_->calls.push_back("unregister " + std::string(full_name));
    unregister_locked(std::string(full_name));
  }

  tl::expected<std::shared_ptr<MdnsChannel<BrowseEvent>>, std::string> browse(std::string_view type) override {
    base::MutexLock lock(net_->mu);
    dev_->calls.push_back("browse " + std::string(type));
    if (dev_->fail(MemoryMdnsOp::Browse)) return tl::unexpected(MemoryMdns::failure_text(MemoryMdnsOp::Browse));
    if (down_) return tl::unexpected(std::string("responder is shut down"));
    auto ch = std::make_shared<MdnsChannel<BrowseEvent>>();
    // Existing records are replayed, in order of full name, before the browse joins the list. Both
    // steps happen under one lock, so a registration made meanwhile is reported once, either here
    // or by register_service.
    for (const auto& [name, reg] : net_->registrations) {
      if (reg.record.service_type == type) (void)ch->send(resolved(reg.record));
    }
    net_->browses.push_back(Browse{id_, std::string(type), ch});
    return ch;
  }

  void stop_browse(std::string_view type) override {
    base::MutexLock lock(net_->mu);
    dev_->calls.push_back("stop_browse " + std::string(type));
    // Ends every browse this responder has open for the type, as browse() may have been called
    // more than once with it; other responders' browses go on.
    stop_browses_locked([&](const Browse& b) { return b.responder == id_ && b.type == type; });
  }

  void shutdown() override {
    base::MutexLock lock(net_->mu);
    if (down_) return;
    down_ = true;
    dev_->calls.emplace_back("shutdown");
    // The names are collected first because unregister_locked erases from the map, which would
    // invalidate the iterator of a loop over it.
    std::vector<std::string> mine;
    for (const auto& [name, reg] : net_->registrations) {
      if (reg.responder == id_) mine.push_back(name);
    }
    for (const auto& name : mine) unregister_locked(name);
    // Comes after the withdrawals, so this responder's own browses still receive Removed for its
    // records before SearchStopped.
    stop_browses_locked([&](const Browse& b) { return b.responder == id_; });
    if (monitor_) monitor_->close();
    std::erase_if(dev_->live, [&](const auto& e) { return e.first == id_; });
  }

 private:
  void unregister_locked(const std::string& name) REQUIRES(net_->mu) {
    auto it = net_->registrations.find(name);
    // A name taken over by another responder is left alone: if responder 1 registers a name and 2
    // registers it again, 1's unregister or shutdown does not remove 2's record.
    if (it == net_->registrations.end() || it->second.responder != id_) return;
    // Built before the erase, which destroys the record it is made from.
    const BrowseEvent gone = removed(it->second.record);
    net_->registrations.erase(it);
    for (auto& b : net_->browses) {
      if (b.type == gone.service_type) (void)b.channel->send(gone);
    }
  }

  template <class Pred>
  void stop_browses_locked(Pred pred) REQUIRES(net_->mu) {
    for (auto& b : net_->browses) {
      if (!pred(b)) continue;
      BrowseEvent stopped;
      stopped.kind = BrowseEvent::Kind::SearchStopped;
      stopped.service_type = b.type;
      (void)b.channel->send(stopped);
      // Must follow the send, since a closed channel refuses new events; the reader still gets
      // what is queued.
      b.channel->close();
    }
    // Runs pred a second time, so pred must give the same answer for a browse in both passes.
    std::erase_if(net_->browses, pred);
  }

  std::shared_ptr<MemoryMdns::Network> net_;
  std::shared_ptr<MemoryMdns::Device> dev_;
  const unsigned id_;
  InterfaceFilter filter_;
  std::shared_ptr<MdnsChannel<MdnsEvent>> monitor_;
  bool down_ = false;
};

}  // namespace

MemoryMdns::MemoryMdns() : net_(std::make_shared<Network>()), dev_(std::make_shared<Device>()) {}
// Shares the peer's network but starts with an empty listing, log and failure table. The int keeps
// this apart from the copy constructor, which would share the device too.
MemoryMdns::MemoryMdns(const MemoryMdns& peer, int) : net_(peer.net_), dev_(std::make_shared<Device>()) {}
MemoryMdns::~MemoryMdns() = default;

std::string MemoryMdns::failure_text(MemoryMdnsOp op) {
  switch (op) {
    case MemoryMdnsOp::Create: return "memory mdns: create failed";
    case MemoryMdnsOp::DisableInterfaces: return "memory mdns: interface set-up failed";
    case MemoryMdnsOp::Monitor: return "memory mdns: monitor failed";
    case MemoryMdnsOp::Register: return "memory mdns: register failed";
    case MemoryMdnsOp::Browse: return "memory mdns: browse failed";
    case MemoryMdnsOp::Listing: return "memory mdns: listing failed";
  }
  return "memory mdns: failed";
}

tl::expected<std::unique_ptr<MdnsResponder>, std::string> MemoryMdns::create_responder(std::uint16_t port) {
  base::MutexLock lock(net_->mu);
  dev_->calls.push_back("create " + std::to_string(port));
  if (dev_->fail(MemoryMdnsOp::Create)) return tl::unexpected(failure_text(MemoryMdnsOp::Create));
  // Ids are counted per network, not per device, so responders of different devices stay distinct
  // in the shared tables. A create that fails takes no id.
  const unsigned id = net_->next_responder++;
  ++dev_->created;
  dev_->live.emplace_back(id, nullptr);
  return std::make_unique<MemoryResponder>(net_, dev_, id);
}

tl::expected<std::vector<InterfaceAddress>, std::string> MemoryMdns::list_interfaces() {
  base::MutexLock lock(net_->mu);
  // Unlike the responder calls, a listing leaves no line in the call log.
  if (dev_->fail(MemoryMdnsOp::Listing)) return tl::unexpected(failure_text(MemoryMdnsOp::Listing));
  return dev_->interfaces;
}

void MemoryMdns::set_interfaces(std::vector<InterfaceAddress> interfaces) {
  base::MutexLock lock(net_->mu);
  dev_->interfaces = std::move(interfaces);
}

void MemoryMdns::fail_next(MemoryMdnsOp op, unsigned count) {
  base::MutexLock lock(net_->mu);
  dev_->failures[op] = count;
}

std::vector<std::string> MemoryMdns::calls() const {
  base::MutexLock lock(net_->mu);
  return dev_->calls;
}

std::vector<std::string> MemoryMdns::take_calls() {
  base::MutexLock lock(net_->mu);
  return std::exchange(dev_->calls, {});
}

unsigned MemoryMdns::responders_created() const {
  base::MutexLock lock(net_->mu);
  return dev_->created;
}

bool MemoryMdns::emit(MdnsEvent event) {
  base::MutexLock lock(net_->mu);
  // Looks at the newest live responder alone: if its monitor was not opened the result is false,
  // even when an older responder has one open.
  if (dev_->live.empty() || !dev_->live.back().second) return false;
  return dev_->live.back().second->send(std::move(event));
}

unsigned MemoryMdns::inject_browse(const BrowseEvent& event) {
  base::MutexLock lock(net_->mu);
  unsigned n = 0;
  for (auto& b : net_->browses) {
    // The list holds the whole network's browses, so those of other devices are filtered out by
    // responder id. The event's service type is not compared: with browses of two types open, both
    // get it and the result is 2.
    const bool mine = std::any_of(dev_->live.begin(), dev_->live.end(),
                                  [&](const auto& e) { return e.first == b.responder; });
    if (mine && b.channel->send(event)) ++n;
  }
  return n;
}

std::optional<ServiceRecord> MemoryMdns::registered(const std::string& full_name) const {
  base::MutexLock lock(net_->mu);
  auto it = net_->registrations.find(full_name);
  if (it == net_->registrations.end()) return std::nullopt;
  return it->second.record;
}

}  // namespace zorvane::platform
