/*
 * Publishes and browses mDNS services over IPv4 through the avahi daemon, and reports what happens
 * as events on channels. Callers change the registration and browse tables under avahi's poll
 * lock; avahi's event thread runs the static callbacks with that lock held, so both sides share
 * the tables without another mutex. A registration fills its entry group at once when the daemon
 * is running, otherwise from `on_client` later. A browse starts a resolver per service name and
 * interface, and merges their addresses per name before sending them. A separate thread turns
 * netlink address changes into events on the monitor channel.
 */
#include "platform/avahi/avahi_mdns.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/expected_macros.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"

namespace zorvane::platform {

namespace {

std::string avahi_text(int error) { return std::string("avahi: ") + avahi_strerror(error); }

// A call the daemon does not answer fails at D-Bus's reply time-out (25 s) with whatever avahi
// makes of it ("Daemon not running" for a new client): a failure that took this long says that
// the daemon did not answer, and keeps avahi's text.
constexpr std::chrono::seconds kUnansweredAfter{5};

// The clock starts at construction, so a timer has to be made before the call it measures. An
// error after 0.1 s gives avahi's text alone; one after 25 s gets the "did not answer" wording
// around it.
class CallTimer {
 public:
  [[nodiscard]] std::string text(int error) const {
    if (std::chrono::steady_clock::now() - began_ < kUnansweredAfter) return avahi_text(error);
    return "the mDNS daemon did not answer (" + avahi_text(error) + ")";
  }

 private:
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

// "_name._tcp.local." → type "_name._tcp" and domain "local".
bool split_service_type(std::string_view full, std::string& type, std::string& domain) {
  if (full.size() < 2 || full.back() != '.') return false;
  full.remove_suffix(1);
  // With no dot at all the inner find gives npos, and npos + 1 wraps to 0; the outer search then
  // finds nothing either and the name is refused. "_name._tcp." is refused too, since no second
  // dot is left once the final one is gone.
  const auto second_dot = full.find('.', full.find('.') + 1);
  if (second_dot == std::string_view::npos) return false;
  type = std::string(full.substr(0, second_dot));
  domain = std::string(full.substr(second_dot + 1));
  return !domain.empty();
}

std::string host_without_dot(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

// The interfaces left on by the filter: index → its IPv4 addresses.
std::map<unsigned, std::vector<Ipv4Address>> enabled_interfaces(const InterfaceFilter& filter) {
  // A failed listing gives an empty map, the same as every interface being off: `fill_group` then
  // reports that no interface fits, and `on_browse` ignores new services.
  std::map<unsigned, std::vector<Ipv4Address>> out;
  auto listing = list_system_interfaces();
  if (!listing) return out;
  for (const auto& i : *listing) {
    // The filter returns true for an interface to leave out, and an empty filter leaves out none.
    // A system interface listed several times, once for each address, ends up as one index with
    // several addresses.
    if (i.index == 0 || (filter && filter(i)) || !i.ipv4) continue;
    out[i.index].push_back(*i.ipv4);
  }
  return out;
}

// Reports interface address changes from a netlink socket until stopped.
class NetlinkMonitor {
 public:
  // Opens the socket and the stop event before the thread starts, so every failure up to there
  // simply closes what was opened. The thread works on the raw pointer of the monitor, which stays
  // put when the unique_ptr is returned.
  static tl::expected<std::unique_ptr<NetlinkMonitor>, std::string> start(
      std::shared_ptr<MdnsChannel<MdnsEvent>> channel) {
    base::UniqueFd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!sock) return tl::unexpected(std::string("netlink socket: ") + std::strerror(errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to IPv4 address changes only; link and IPv6 changes do not wake the thread.
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return tl::unexpected(std::string("netlink bind: ") + std::strerror(errno));
    }
    base::UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return tl::unexpected(std::string("eventfd: ") + std::strerror(errno));
    auto monitor = std::unique_ptr<NetlinkMonitor>(new NetlinkMonitor(std::move(sock), std::move(stop), std::move(channel)));
    auto body = [m = monitor.get()] { m->run(); };
    ZV_ASSIGN_OR_RETURN(auto thread, base::start_named_thread("zorvane-mdns-netlink", std::move(body)));
    // Stored after the thread is already running, which is fine because `run` does not touch this
    // member. If the start failed, the destructor finds nothing to join.
    monitor->thread_ = std::move(thread);
    return monitor;
  }

  // The write makes the stop event readable and so wakes the endless poll. Joining here, before
  // the members are destroyed, keeps both descriptors open for as long as the thread uses them.
  ~NetlinkMonitor() {
    const std::uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

 private:
  NetlinkMonitor(base::UniqueFd sock, base::UniqueFd stop, std::shared_ptr<MdnsChannel<MdnsEvent>> channel)
      : sock_(std::move(sock)), stop_(std::move(stop)), channel_(std::move(channel)) {}

  void run() {
    // Aligned for nlmsghdr because the received bytes are read in place through pointers to that
    // type.
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        (void)channel_->send({MdnsEvent::Kind::Error, std::string("netlink poll: ") + std::strerror(errno)});
        return;
      }
      // Checked before the socket, so a steady flow of address changes cannot delay the stop.
      if (fds[1].revents != 0) return;
      // Does not block even if poll reported something that is no longer there to read; blocking
      // here would leave the stop event unseen.
      const ssize_t got = recv(sock_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // The kernel drops messages when the socket buffer is full. Which ones is unknown, so one
        // event without details stands for them and the loop goes on.
        if (errno == ENOBUFS) {  // events were lost: something changed
          (void)channel_->send({MdnsEvent::Kind::AddressRemoved, ""});
          continue;
        }
        (void)channel_->send({MdnsEvent::Kind::Error, std::string("netlink receive: ") + std::strerror(errno)});
        return;
      }
      auto len = static_cast<unsigned>(got);
      // One read can hold several messages; NLMSG_NEXT steps to the next aligned header and takes
      // the step off `len`, which ends the loop.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == RTM_NEWADDR) (void)channel_->send({MdnsEvent::Kind::AddressAdded, ""});
        if (h->nlmsg_type == RTM_DELADDR) (void)channel_->send({MdnsEvent::Kind::AddressRemoved, ""});
      }
    }
  }

  base::UniqueFd sock_;
  base::UniqueFd stop_;
  std::shared_ptr<MdnsChannel<MdnsEvent>> channel_;
  std::thread thread_;
};

class AvahiResponder;

// avahi holds a pointer to this object as the callback data of its group, so it must not move
// while the group lives. The nodes of `registrations_` give it a fixed address.
struct Registration {
  AvahiResponder* owner = nullptr;
  ServiceRecord record;
  AvahiEntryGroup* group = nullptr;
};

// Its address is the callback data of the browser and is held by the resolver tags too; `browses_`
// therefore stores pointers, which keep the object in place when the vector grows.
struct Browse {
  AvahiResponder* owner = nullptr;
  std::string service_type;  // as the caller named it
  AvahiServiceBrowser* browser = nullptr;
  std::shared_ptr<MdnsChannel<BrowseEvent>> channel;
  // Per full name: the resolvers per interface and the address each one found.
  struct Found {
    std::map<int, AvahiServiceResolver*> resolvers;
    std::map<int, Ipv4Address> addresses;
  };
  // Keyed by the full name, so a service seen on interfaces 2 and 3 is one entry with two
  // resolvers and up to two addresses.
  std::map<std::string, Found> found;
};

// The callback data of one resolver. It is allocated in `on_browse`, owned through `tags_` and
// deleted by `drop_resolver`; its `browse` pointer requires that the resolvers go before their
// Browse does.
struct ResolverTag {
  Browse* browse;
  std::string full_name;
  int interface;
};

// Everything below runs either on avahi's event thread (callbacks, with the poll lock held by
// avahi) or on a caller's thread under avahi_threaded_poll_lock: that lock guards all state.
class AvahiResponder final : public MdnsResponder {
 public:
  static tl::expected<std::unique_ptr<MdnsResponder>, std::string> make() {
    auto r = std::unique_ptr<AvahiResponder>(new AvahiResponder());
    r->poll_ = avahi_threaded_poll_new();
    if (r->poll_ == nullptr) return tl::unexpected(std::string("avahi: cannot make the event loop"));
    int error = 0;
    const CallTimer timer;
    // avahi calls `on_client` from inside this call, before the result is assigned. With no flags
    // set, a daemon that is not there makes the call fail instead of leaving the client waiting
    // for one.
    r->client_ = avahi_client_new(avahi_threaded_poll_get(r->poll_), static_cast<AvahiClientFlags>(0),
                                  &AvahiResponder::on_client, r.get(), &error);
    if (r->client_ == nullptr) return tl::unexpected(timer.text(error));
    if (avahi_threaded_poll_start(r->poll_) < 0) return tl::unexpected(std::string("avahi: cannot start the event loop"));
    r->started_ = true;
    return std::unique_ptr<MdnsResponder>(std::move(r));
  }

  // The order matters: `shutdown` frees the groups and browsers under the lock, then the event
  // thread stops so that no callback can run, then the client goes, and last the poll object that
  // the client was built on.
  ~AvahiResponder() override {
    shutdown();
    if (started_) avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);  // frees its groups, browsers and resolvers
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  // Only stores the filter. It takes effect the next time a group is filled or a service appears;
  // what is already published or resolved stays as it is.
  tl::expected<void, std::string> disable_interfaces(InterfaceFilter filter) override {
    Lock lock(poll_);
    filter_ = std::move(filter);
    return {};
  }

  tl::expected<std::shared_ptr<MdnsChannel<MdnsEvent>>, std::string> monitor() override {
    Lock lock(poll_);
    if (down_) return tl::unexpected(std::string("avahi: responder is shut down"));
    if (!monitor_) {
      auto channel = std::make_shared<MdnsChannel<MdnsEvent>>();
      // On failure this returns before `monitor_` is set, so a later call tries again from the
      // start. On success later calls get the same channel.
      ZV_ASSIGN_OR_RETURN(auto netlink, NetlinkMonitor::start(channel));
      monitor_ = std::move(channel);
      netlink_ = std::move(netlink);
    }
    return monitor_;
  }

  // Registering a name again replaces the record and reuses the group. Success means published or,
  // while the daemon is not yet running, only accepted: errors of that later filling arrive on the
  // monitor channel.
  tl::expected<void, std::string> register_service(const ServiceRecord& record) override {
    const CallTimer timer;
    Lock lock(poll_);
    if (down_) return tl::unexpected(std::string("avahi: responder is shut down"));
    const std::string name = record.full_name();
    auto [it, fresh] = registrations_.try_emplace(name);
    Registration& reg = it->second;
    reg.owner = this;
    reg.record = record;
    if (reg.group == nullptr) {
      reg.group = avahi_entry_group_new(client_, &AvahiResponder::on_group, &reg);
      if (reg.group == nullptr) {
        const std::string text = timer.text(avahi_client_errno(client_));
        registrations_.erase(it);
        return tl::unexpected(text);
      }
    }
    // Before the daemon runs (its own host name still being probed) the group is filled later.
    if (avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return {};
    auto filled = fill_group(reg, timer);
    // Only an entry made by this call is taken back. One that existed before stays with the new
    // record and an emptied group, which `on_client` fills the next time the daemon reports that
    // it is running.
    if (!filled && fresh) {
      avahi_entry_group_free(reg.group);
      registrations_.erase(it);
    }
    return filled;
  }

  void unregister(std::string_view full_name) override {
    Lock lock(poll_);
    auto it = registrations_.find(std::string(full_name));
    if (it == registrations_.end()) return;
    if (it->second.group != nullptr) avahi_entry_group_free(it->second.group);
    registrations_.erase(it);
  }

  tl::expected<std::shared_ptr<MdnsChannel<BrowseEvent>>, std::string> browse(std::string_view service_type) override {
    // Made before the lock is taken, so time spent waiting for the lock counts towards the limit
    // as well.
    const CallTimer timer;
    Lock lock(poll_);
    if (down_) return tl::unexpected(std::string("avahi: responder is shut down"));
    std::string type, domain;
    if (!split_service_type(service_type, type, domain)) return tl::unexpected("bad service type '" + std::string(service_type) + "'");
    auto b = std::make_unique<Browse>();
    b->owner = this;
    b->service_type = std::string(service_type);
    b->channel = std::make_shared<MdnsChannel<BrowseEvent>>();
    b->browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(), domain.c_str(),
                                           static_cast<AvahiLookupFlags>(0), &AvahiResponder::on_browse, b.get());
    if (b->browser == nullptr) return tl::unexpected(timer.text(avahi_client_errno(client_)));
    // Copied before the move below empties `b`. The lock is still held, so no callback can see the
    // Browse before it is in the list.
    auto channel = b->channel;
    browses_.push_back(std::move(b));
    return channel;
  }

  void stop_browse(std::string_view service_type) override {
    Lock lock(poll_);
    // Compares with the text given to `browse`, final dot included, and ends every search that was
    // started with it.
    std::erase_if(browses_, [&](std::unique_ptr<Browse>& b) {
      if (b->service_type != service_type) return false;
      end_browse(*b);
      return true;
    });
  }

  void shutdown() override {
    if (poll_ == nullptr) return;  // the making failed before anything existed
    std::unique_ptr<NetlinkMonitor> netlink;
    {
      Lock lock(poll_);
      // Makes a second call, such as the one from the destructor, do nothing.
      if (down_) return;
      down_ = true;
      for (auto& [name, reg] : registrations_) {
        if (reg.group != nullptr) avahi_entry_group_free(reg.group);
      }
      registrations_.clear();
      for (auto& b : browses_) end_browse(*b);
      browses_.clear();
      // Moved out under the lock but destroyed after it, so the join does not keep avahi's event
      // thread and other callers waiting.
      netlink = std::move(netlink_);
      if (monitor_) monitor_->close();
    }
    netlink.reset();  // joins its thread; it never takes the poll lock
  }

 private:
  AvahiResponder() = default;

  class Lock {
   public:
    explicit Lock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
    ~Lock() { avahi_threaded_poll_unlock(p_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    AvahiThreadedPoll* p_;
  };

  // Expects the poll lock to be held. Events from before the first `monitor` call have no channel
  // and are dropped.
  void send_monitor(MdnsEvent e) {
    if (monitor_) (void)monitor_->send(std::move(e));
  }

  // Builds the group anew from the record: for each enabled interface the record's addresses found
  // on it, then the service itself, and one commit at the end. With addresses A and B in the
  // record, an interface holding only A publishes only A. A failure while adding or committing
  // resets the group, so that `on_client` sees it as empty and can try again. The poll lock must
  // be held.
  tl::expected<void, std::string> fill_group(Registration& reg, const CallTimer& timer) {
    const ServiceRecord& r = reg.record;
    avahi_entry_group_reset(reg.group);
    std::string type, domain;
    if (!split_service_type(r.service_type, type, domain)) return tl::unexpected("bad service type '" + r.service_type + "'");
    const std::string host = host_without_dot(r.host_name);
    // Adding puts an entry in front; avahi writes the list out from its last entry, so entries
    // are added in record order.
    AvahiStringList* txt = nullptr;
    for (const auto& p : r.txt.entries()) {
      std::string entry = p.key;
      // A key without a value becomes "key", one with an empty value "key="; TXT records treat the
      // two as different.
      if (p.value) entry += "=" + *p.value;
      txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size());
    }
    int added = 0;
    int error = 0;
    for (const auto& [index, addresses] : enabled_interfaces(filter_)) {
      bool holds_one = false;
      for (const auto& a : r.addresses) {
        if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) continue;
        AvahiAddress addr{};
        addr.proto = AVAHI_PROTO_INET;
        // avahi takes the address in network byte order; `on_resolve` converts the other way.
        addr.data.ipv4.address = htonl(a.to_uint());
        // No reverse entry: the daemon publishes the address's own reverse name.
        error = avahi_entry_group_add_address(reg.group, static_cast<AvahiIfIndex>(index), AVAHI_PROTO_INET,
                                              AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &addr);
        // Leaves only the address loop; the same test after it ends the interface loop.
        if (error < 0) break;
        holds_one = true;
      }
      if (error < 0) break;
      if (!holds_one) continue;
      error = avahi_entry_group_add_service_strlst(reg.group, static_cast<AvahiIfIndex>(index), AVAHI_PROTO_INET,
                                                   static_cast<AvahiPublishFlags>(0), r.instance.c_str(), type.c_str(),
                                                   domain.c_str(), host.c_str(), r.port, txt);
      if (error < 0) break;
      ++added;
    }
    // Freed ahead of the checks below so that each way out releases it; the list is null when the
    // record has no entries, which avahi accepts.
    avahi_string_list_free(txt);
    if (error < 0) {
      avahi_entry_group_reset(reg.group);
      return tl::unexpected(timer.text(error));
    }
    // Nothing was added, so there is nothing to commit. This is also the result when the filter
    // turns every interface off.
    if (added == 0) return tl::unexpected(std::string("avahi: no enabled interface holds the advertised addresses"));
    // Nothing is announced until the commit. Its success only means that the daemon took the
    // entries; `on_group` reports later whether the names were established or conflicted.
    if (const int committed = avahi_entry_group_commit(reg.group); committed < 0) {
      avahi_entry_group_reset(reg.group);
      return tl::unexpected(timer.text(committed));
    }
    return {};
  }

  // Resolvers go first, because their tags point into this Browse. The reader gets SearchStopped
  // as the last event before the channel closes.
  void end_browse(Browse& b) {
    for (auto& [name, found] : b.found) {
      for (auto& [iface, resolver] : found.resolvers) drop_resolver(resolver);
    }
    b.found.clear();
    if (b.browser != nullptr) avahi_service_browser_free(b.browser);
    b.browser = nullptr;
    BrowseEvent stopped;
    stopped.kind = BrowseEvent::Kind::SearchStopped;
    stopped.service_type = b.service_type;
    (void)b.channel->send(std::move(stopped));
    b.channel->close();
  }

  static void on_client(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<AvahiResponder*>(data);
    // The code below and `fill_group` use `client_`, which is still null while avahi_client_new
    // runs.
    if (self->client_ == nullptr) self->client_ = client;  // called from inside avahi_client_new
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        for (auto& [name, reg] : self->registrations_) {
          // Groups that already hold entries are left alone; the empty ones were registered before
          // the daemon was ready, were reset by a host name change, or failed to fill earlier.
          if (reg.group == nullptr || !avahi_entry_group_is_empty(reg.group)) continue;
          if (auto filled = self->fill_group(reg, CallTimer{}); !filled) self->send_monitor({MdnsEvent::Kind::Error, filled.error()});
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's host name changed: it drops what was registered; filled again when running.
        for (auto& [name, reg] : self->registrations_) {
          if (reg.group != nullptr) avahi_entry_group_reset(reg.group);
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        self->send_monitor({MdnsEvent::Kind::Error, avahi_text(avahi_client_errno(client))});
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    auto* reg = static_cast<Registration*>(data);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        reg->owner->send_monitor({MdnsEvent::Kind::Announced, ""});
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        reg->owner->send_monitor({MdnsEvent::Kind::Error, "mDNS name conflict for " + reg->record.full_name()});
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        reg->owner->send_monitor(
            {MdnsEvent::Kind::Error, avahi_text(avahi_client_errno(avahi_entry_group_get_client(group)))});
        break;
      default:
        break;
    }
  }

  // Joins the parts as avahi does, with dots inside the instance name escaped, and adds the final
  // dot that avahi leaves out. An empty result means that the parts do not form a valid name.
  static std::string full_name_of(const char* name, const char* type, const char* domain) {
    char buffer[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0) return {};
    return std::string(buffer) + ".";
  }

  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex iface, AvahiProtocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* b = static_cast<Browse*>(data);
    AvahiResponder* self = b->owner;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        const auto enabled = enabled_interfaces(self->filter_);
        // avahi browses on all interfaces, so the filter is applied here, with the interfaces and
        // addresses as they are at this moment.
        if (!enabled.contains(static_cast<unsigned>(iface))) return;
        const std::string full = full_name_of(name, type, domain);
        if (full.empty()) return;
        auto& found = b->found[full];
        // One resolver per name and interface is enough; a second would overwrite the first in the
        // map and leave it without an owner.
        if (found.resolvers.contains(iface)) return;
        auto* tag = new ResolverTag{b, full, iface};
        AvahiServiceResolver* resolver =
            avahi_service_resolver_new(avahi_service_browser_get_client(browser), iface, AVAHI_PROTO_INET, name, type,
                                       domain, AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                       &AvahiResponder::on_resolve, tag);
        if (resolver == nullptr) {
          delete tag;
          return;
        }
        // From here on `drop_resolver` is responsible for the tag; until then a failure has to
        // delete it by hand, as above.
        self->tags_[resolver] = tag;
        found.resolvers[iface] = resolver;
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        const std::string full = full_name_of(name, type, domain);
        auto it = b->found.find(full);
        if (it == b->found.end()) return;
        if (auto r = it->second.resolvers.find(iface); r != it->second.resolvers.end()) {
          self->drop_resolver(r->second);
          it->second.resolvers.erase(r);
        }
        // Read before the erase, which empties the map for a service that was seen on a single
        // interface.
        const bool had_address = !it->second.addresses.empty();
        it->second.addresses.erase(iface);
        // Still present on another interface. A service on interfaces 2 and 3 that leaves 2 sends
        // nothing yet; the entry goes when it leaves 3 as well.
        if (!it->second.resolvers.empty()) return;
        b->found.erase(it);
        if (!had_address) return;  // never resolved: nothing was reported
        BrowseEvent gone;
        gone.kind = BrowseEvent::Kind::Removed;
        gone.service_type = b->service_type;
        gone.full_name = full;
        (void)b->channel->send(std::move(gone));
        break;
      }
      case AVAHI_BROWSER_FAILURE: {
        // The search cannot go on: its reader ends.
        BrowseEvent stopped;
        stopped.kind = BrowseEvent::Kind::SearchStopped;
        stopped.service_type = b->service_type;
        (void)b->channel->send(std::move(stopped));
        // The Browse stays in `browses_`; its browser and resolvers are freed by `stop_browse` or
        // `shutdown`.
        b->channel->close();
        break;
      }
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
      case AVAHI_BROWSER_ALL_FOR_NOW:
        break;
    }
  }

  // Frees the tag together with its resolver. No callback can use the tag in between, since this
  // runs under the poll lock or on the event thread itself. The caller removes the resolver from
  // its `Found` map.
  void drop_resolver(AvahiServiceResolver* resolver) {
    if (auto t = tags_.find(resolver); t != tags_.end()) {
      delete t->second;
      tags_.erase(t);
    }
    avahi_service_resolver_free(resolver);
  }

  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char*, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
    auto* tag = static_cast<ResolverTag*>(data);
    // A failed resolve is not reported. The resolver stays in place and can still deliver an
    // address later.
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr || address->proto != AVAHI_PROTO_INET) return;
    auto it = tag->browse->found.find(tag->full_name);
    if (it == tag->browse->found.end()) return;
    it->second.addresses[iface] = Ipv4Address(ntohl(address->data.ipv4.address));
    BrowseEvent e;
    e.kind = BrowseEvent::Kind::Resolved;
    e.service_type = tag->browse->service_type;
    e.full_name = tag->full_name;
    e.port = port;
    // Each event carries the addresses known so far on all interfaces: after a result on interface
    // 2 and another on 3, the second event lists both. Port and TXT come from the latest result
    // alone.
    for (const auto& [i, a] : it->second.addresses) e.addresses.push_back(a);
    std::vector<TxtProperty> entries;
    for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
      // Takes the length from avahi rather than from a terminator, because TXT values may contain
      // zero bytes.
      entries.push_back(txt_property_from_entry(std::string_view(
          reinterpret_cast<const char*>(avahi_string_list_get_text(l)), avahi_string_list_get_size(l))));
    }
    e.txt = TxtProperties(std::move(entries));
    (void)tag->browse->channel->send(std::move(e));
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool started_ = false;
  bool down_ = false;
  InterfaceFilter filter_;
  std::shared_ptr<MdnsChannel<MdnsEvent>> monitor_;
  std::unique_ptr<NetlinkMonitor> netlink_;
  std::map<std::string, Registration> registrations_;
  std::vector<std::unique_ptr<Browse>> browses_;
  // Finds the tag for a resolver when it is dropped, since avahi does not hand the callback data
  // back.
  std::map<AvahiServiceResolver*, ResolverTag*> tags_;
};

}  // namespace

// The port argument is not used: the mDNS sockets belong to the avahi daemon, and this process
// only talks to the daemon.
tl::expected<std::unique_ptr<MdnsResponder>, std::string> AvahiMdns::create_responder(std::uint16_t) {
  return AvahiResponder::make();
}

tl::expected<std::vector<InterfaceAddress>, std::string> AvahiMdns::list_interfaces() {
  return list_system_interfaces();
}

}  // namespace zorvane::platform
