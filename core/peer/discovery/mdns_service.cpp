#include "core/peer/discovery/mdns_service.hpp"

#include <algorithm>
#include <map>

#include "base/thread.hpp"

namespace zorvane::peer {

namespace {
constexpr std::string_view kAnnouncementTimeout = "mDNS announcement did not complete";
}  // namespace

MdnsService::MdnsService(std::shared_ptr<platform::Mdns> mdns, DiscoverySender sender,
                         std::shared_ptr<platform::WatchClock> clock, MdnsTiming timing)
    : mdns_(std::move(mdns)), sender_(std::move(sender)), clock_(std::move(clock)), timing_(timing) {}

// Dropping the responder shuts it down, which closes the channels the threads wait on.
MdnsService::~MdnsService() = default;

void MdnsService::fail(std::string text) { (void)sender_(DiscoveryMsg{DiscoveryMsg::AdvertiseFailed{std::move(text)}}); }

void MdnsService::set_advert(std::optional<AdvertSpec> advert) {
  std::lock_guard lock(mu_);
  advert_ = std::move(advert);
  if (restart_needed_->load()) {
    restart_locked();
  } else {
    advertise_locked();
  }
}

void MdnsService::browse() {
  std::lock_guard lock(mu_);
  if (restart_needed_->load()) {
    browsing_ = true;
    restart_locked();
    return;
  }
  const bool was_browsing = browsing_;
  auto* responder = responder_locked();
  if (responder == nullptr) return;
  // The old browse thread ends when its search stops.
  if (was_browsing) responder->stop_browse(kMdnsServiceType);
  browsing_ = start_mdns_browse(*responder, sender_).has_value();
}

void MdnsService::rescan() {
  std::lock_guard lock(mu_);
  browsing_ = true;
  restart_locked();
}

bool MdnsService::browsing() const {
  std::lock_guard lock(mu_);
  return browsing_;
}

std::optional<std::string> MdnsService::full_name() const {
  std::lock_guard lock(mu_);
  return full_name_;
}

void MdnsService::withdraw_locked() {
  auto name = std::exchange(full_name_, std::nullopt);
  if (name && responder_) responder_->unregister(*name);
  registered_at_->clear();
}

void MdnsService::advertise_locked() {
  if (!advert_) {
    withdraw_locked();
    return;
  }
  auto addresses = local_ipv4_addresses(*mdns_);
  if (addresses.empty()) {
    // Nothing usable to advertise on: withdrawn silently; the next network change tries again.
    withdraw_locked();
    return;
  }
  auto record = platform::make_service_record(std::string(kMdnsServiceType), advert_->label, mdns_host_name(advert_->label),
                                              std::move(addresses), advert_->port, peer_txt_properties(*advert_));
  if (!record) {
    fail(record.error());  // the previous registration, if any, stays
    return;
  }
  auto* responder = responder_locked();
  if (responder == nullptr) return;  // already reported
  registered_at_->set(clock_->monotonic());
  if (auto done = responder->register_service(*record); done) {
    full_name_ = record->full_name();
  } else {
    // Nothing was handed over, so no announcement is awaited either.
    registered_at_->clear();
    fail(done.error());
  }
}

platform::MdnsResponder* MdnsService::responder_locked() {
  if (responder_) return responder_.get();
  auto made = mdns_->create_responder(kMdnsPort);
  if (!made) {
    fail(made.error());
    return nullptr;
  }
  std::unique_ptr<platform::MdnsResponder> responder = std::move(*made);
  if (auto off = responder->disable_interfaces(mdns_interface_filter); !off) {
    fail(off.error());
    return nullptr;
  }
  auto channel = responder->monitor();
  if (!channel) {
    fail(channel.error());
    return nullptr;
  }
  auto body = [channel = *channel, sender = sender_, registered_at = registered_at_, restart_needed = restart_needed_,
               clock = clock_, timing = timing_] {
    mdns_monitor_loop(channel, sender, registered_at, restart_needed, clock, timing);
  };
  auto thread = util::start_named_thread("zorvane-mdns-monitor", std::move(body));
  if (!thread) {
    fail(thread.error());
    return nullptr;  // dropping the responder closes the channel
  }
  thread->detach();
  responder_ = std::move(responder);
  return responder_.get();
}

void MdnsService::restart_locked() {
  restart_needed_->store(false);
  registered_at_->clear();
  if (auto old = std::move(responder_)) {
    if (full_name_) old->unregister(*full_name_);
    old->shutdown();
  }
  full_name_.reset();
  advertise_locked();
  if (browsing_) {
    auto* responder = responder_locked();
    browsing_ = responder != nullptr && start_mdns_browse(*responder, sender_).has_value();
  }
}

tl::expected<void, std::string> start_mdns_browse(platform::MdnsResponder& responder, const DiscoverySender& sender) {
  auto channel = responder.browse(kMdnsServiceType);
  if (!channel) return tl::unexpected(channel.error());
  auto body = [channel = *channel, sender] { mdns_browse_loop(channel, sender); };
  auto thread = util::start_named_thread("zorvane-mdns-browse", std::move(body));
  if (!thread) {
    responder.stop_browse(kMdnsServiceType);
    return tl::unexpected(thread.error());
  }
  thread->detach();
  return {};
}

void mdns_monitor_loop(const std::shared_ptr<platform::MdnsChannel<platform::MdnsEvent>>& channel,
                       const DiscoverySender& sender, const std::shared_ptr<PendingRegistration>& registered_at,
                       const std::shared_ptr<std::atomic<bool>>& restart_needed,
                       const std::shared_ptr<platform::WatchClock>& clock, MdnsTiming timing) {
  using Kind = platform::MdnsEvent::Kind;
  using Take = platform::MdnsChannel<platform::MdnsEvent>::Take;
  // One signal ends every wait: an event or the close on the channel, and a registration handed
  // over while this thread waits without a limit (its deadline must then be counted).
  auto wake = std::make_shared<util::Signal>();
  const auto on_event = channel->notify_on_send(wake);
  const auto on_registration = registered_at->notify_on_set(wake);
  for (;;) {
    const auto pending = registered_at->get();
    std::optional<platform::MdnsEvent> event;
    const Take took = channel->try_receive(event);
    if (took == Take::Closed) return;
    if (took == Take::Empty) {
      if (!pending) {
        wake->wait();
        continue;
      }
      if (wake->wait_for(timing.poll)) continue;  // something came: look again
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock->monotonic() - *pending);
      if (elapsed < timing.announce_limit) continue;
      // A newer registration made meanwhile keeps its own deadline. A lost message does not end
      // the thread here: the next event's send finds out.
      if (registered_at->take_if(*pending)) {
        (void)sender(DiscoveryMsg{DiscoveryMsg::AdvertiseFailed{std::string(kAnnouncementTimeout)}});
      }
      continue;
    }
    bool sent = true;
    switch (event->kind) {
      case Kind::Announced:
        if (registered_at->take()) sent = sender(DiscoveryMsg{DiscoveryMsg::Advertised{}});
        break;
      case Kind::Error:
        sent = sender(DiscoveryMsg{DiscoveryMsg::AdvertiseFailed{std::move(event->text)}});
        break;
      case Kind::AddressAdded:
        sent = sender(DiscoveryMsg{DiscoveryMsg::NetworkChanged{}});
        break;
      case Kind::AddressRemoved:
        restart_needed->store(true);
        sent = sender(DiscoveryMsg{DiscoveryMsg::NetworkChanged{}});
        break;
      case Kind::Other:
        break;
    }
    if (!sent) return;
  }
}

void mdns_browse_loop(const std::shared_ptr<platform::MdnsChannel<platform::BrowseEvent>>& channel,
                      const DiscoverySender& sender) {
  using Kind = platform::BrowseEvent::Kind;
  std::map<std::string, MdnsDeviceId> names;
  for (;;) {
    auto event = channel->receive();
    if (!event) return;
    switch (event->kind) {
      case Kind::Resolved: {
        auto txt = parse_peer_txt(*event);
        if (!txt) break;
        names[event->full_name] = txt->device_id;
        if (!sender(DiscoveryMsg{DiscoveryMsg::Found{std::move(*txt)}})) return;
        break;
      }
      case Kind::Removed: {
        auto it = names.find(event->full_name);
        if (it == names.end()) break;
        const MdnsDeviceId id = it->second;
        names.erase(it);
        const bool still_known =
            std::any_of(names.begin(), names.end(), [&](const auto& entry) { return entry.second == id; });
        if (!still_known && !sender(DiscoveryMsg{DiscoveryMsg::Gone{id}})) return;
        break;
      }
      case Kind::SearchStopped:
        return;
      case Kind::Other:
        break;
    }
  }
}

}  // namespace zorvane::peer
