#include "core/peer/discovery/mdns_service.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/expected_macros.hpp"
#include "base/mutex.hpp"
#include "base/thread.hpp"
#include "base/watch.hpp"

namespace zorvane::peer {

namespace {
constexpr std::string_view kAnnouncementTimeout = "mDNS announcement did not complete";

// What the calls asked for since the worker last looked.
struct Wishes {
  std::optional<AdvertSpec> advert;  // the latest advert handed over (kept after it was applied)
  bool advert_changed = false;       // set_advert was called
  bool browse = false;               // browse was called
  bool rescan = false;               // rescan was called
  bool restart = false;              // the worker's own: the last pass waited too long, or a retry fell due
  [[nodiscard]] bool any() const { return advert_changed || browse || rescan || restart; }
};

// When advertising is to be tried again after it failed. Fed by the reports of the worker and the
// monitor thread, read by the worker.
class AdvertRetry {
 public:
  // Advertising failed: a retry falls due after the next delay, unless one is due already.
  void failed(std::chrono::nanoseconds now, const MdnsTiming& timing) {
    base::MutexLock lock(mu_);
    if (at_) return;
    delay_ = delay_.count() == 0 ? timing.retry_first : std::min(delay_ * 2, timing.retry_most);
    at_ = now + delay_;
  }
  // The registration was announced: nothing is due, and the next failure waits the first delay.
  void announced() {
    base::MutexLock lock(mu_);
    at_.reset();
    delay_ = {};
  }
  // A pass registers anew: what was due is moot (the delays in a row go on).
  void cancel() {
    base::MutexLock lock(mu_);
    at_.reset();
  }
  [[nodiscard]] std::optional<std::chrono::nanoseconds> due_at() const {
    base::MutexLock lock(mu_);
    return at_;
  }

 private:
  mutable base::Mutex mu_;
  std::optional<std::chrono::nanoseconds> at_ GUARDED_BY(mu_);
  std::chrono::nanoseconds delay_ GUARDED_BY(mu_){};
};

// The runtime's sender, with the retry told of every failure (and the worker woken to count down
// to it) and of every announcement. Shared with the monitor threads, which may outlive the service.
DiscoverySender following_retries(DiscoverySender sender, std::shared_ptr<AdvertRetry> retry,
                                  std::shared_ptr<base::Signal> wake, std::shared_ptr<platform::WatchClock> clock,
                                  MdnsTiming timing) {
  return [sender = std::move(sender), retry = std::move(retry), wake = std::move(wake), clock = std::move(clock),
          timing](DiscoveryMsg m) {
    if (std::holds_alternative<DiscoveryMsg::AdvertiseFailed>(m.value)) {
      retry->failed(clock->monotonic(), timing);
      wake->notify();
    } else if (std::holds_alternative<DiscoveryMsg::Advertised>(m.value)) {
      retry->announced();
    }
    return sender(std::move(m));
  };
}
}  // namespace

struct MdnsServiceState {
  MdnsServiceState(std::shared_ptr<platform::Mdns> m, DiscoverySender s, std::shared_ptr<platform::WatchClock> c,
                   MdnsTiming t)
      : mdns(std::move(m)), sender(std::move(s)), clock(std::move(c)), timing(t),
        report(following_retries(sender, retry, wake, clock, timing)) {}

  void fail(std::string text) const { (void)report(DiscoveryMsg{DiscoveryMsg::AdvertiseFailed{std::move(text)}}); }

  const std::shared_ptr<platform::Mdns> mdns;
  const DiscoverySender sender;
  const std::shared_ptr<platform::WatchClock> clock;
  const MdnsTiming timing;
  const std::shared_ptr<PendingRegistration> registered_at = std::make_shared<PendingRegistration>();
  const std::shared_ptr<std::atomic<bool>> restart_needed = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<AdvertRetry> retry = std::make_shared<AdvertRetry>();
  // Wishes were recorded, advertising failed (a retry is to be counted down), or closing began.
  const std::shared_ptr<base::Signal> wake = std::make_shared<base::Signal>();
  const DiscoverySender report;  // `sender` as the retry follows it: for the advertising's reports
  base::Signal ended;                     // the worker shut the responder down and is returning
  std::atomic<bool> closing{false};       // also read by the worker between responder calls
  base::Watch<std::uint64_t> applied{0};  // how many calls the worker has applied

  base::Mutex mu;  // the service lock
  Wishes wishes GUARDED_BY(mu);
  std::uint64_t asked GUARDED_BY(mu) = 0;                // calls made
  std::optional<std::string> full_name GUARDED_BY(mu);  // as applied
  bool browsing GUARDED_BY(mu) = false;                 // as applied
};

namespace {

// The worker's own state: the responder and what it has applied. Only the worker thread touches
// it, so the responder calls below run with no lock held.
class MdnsWorker {
 public:
  explicit MdnsWorker(MdnsServiceState& s) : s_(s) {}

  void apply(const Wishes& w) {
    if (!w.any()) return;
    advert_ = w.advert;
    // The first set_advert or browse after an address loss restarts, as a rescan does.
    if (w.rescan || w.restart || s_.restart_needed->load()) {
      if (w.rescan || w.browse) browsing_ = true;
      restart();
      return;
    }
    if (w.advert_changed) advertise();
    if (w.browse) rebrowse();
  }

  // Shuts the responder down, which closes the channels the monitor and browse threads wait on.
  void close() {
    s_.registered_at->clear();
    if (auto old = std::move(responder_)) old->shutdown();
  }

  [[nodiscard]] const std::optional<std::string>& full_name() const { return full_name_; }
  [[nodiscard]] bool browsing() const { return browsing_; }
  // The record of the advert last applied could not be built: trying it again cannot succeed.
  [[nodiscard]] bool record_refused() const { return record_refused_; }

 private:
  void rebrowse() {
    const bool was_browsing = browsing_;
    auto* responder = this->responder();
    if (responder == nullptr) return;
    // The old browse thread ends when its search stops.
    if (was_browsing) responder->stop_browse(kMdnsServiceType);
    browsing_ = start_mdns_browse(*responder, s_.sender).has_value();
  }

  void withdraw() {
    auto name = std::exchange(full_name_, std::nullopt);
    if (name && responder_) responder_->unregister(*name);
    s_.registered_at->clear();
  }

  void advertise() {
    record_refused_ = false;
    if (!advert_) {
      withdraw();
      return;
    }
    auto addresses = local_ipv4_addresses(*s_.mdns);
    if (addresses.empty()) {
      // Nothing usable to advertise on: withdrawn silently; the next network change tries again.
      withdraw();
      return;
    }
    auto record = platform::make_service_record(std::string(kMdnsServiceType), advert_->label,
                                                mdns_host_name(advert_->label), std::move(addresses), advert_->port,
                                                peer_txt_properties(*advert_));
    if (!record) {
      // The previous registration, if any, stays. Reported without a retry: the same advert
      // fails the same way, and a retry's restart would withdraw what stands.
      record_refused_ = true;
      (void)s_.sender(DiscoveryMsg{DiscoveryMsg::AdvertiseFailed{std::move(record.error())}});
      return;
    }
    auto* responder = this->responder();
    if (responder == nullptr) return;  // already reported
    s_.registered_at->set(s_.clock->monotonic());
    if (auto done = responder->register_service(*record); done) {
      full_name_ = record->full_name();
    } else {
      // Nothing was handed over, so no announcement is awaited either.
      s_.registered_at->clear();
      s_.fail(done.error());
    }
  }

  // The responder, made on first need; none (reported) when making it failed, and none without a
  // word once closing began, so that a close does not wait for a new daemon connection.
  platform::MdnsResponder* responder() {
    if (responder_) return responder_.get();
    if (s_.closing.load()) return nullptr;
    auto made = s_.mdns->create_responder(kMdnsPort);
    if (!made) {
      s_.fail(made.error());
      return nullptr;
    }
    std::unique_ptr<platform::MdnsResponder> responder = std::move(*made);
    if (auto off = responder->disable_interfaces(mdns_interface_filter); !off) {
      s_.fail(off.error());
      return nullptr;
    }
    auto channel = responder->monitor();
    if (!channel) {
      s_.fail(channel.error());
      return nullptr;
    }
    auto body = [channel = *channel, sender = s_.report, registered_at = s_.registered_at,
                 restart_needed = s_.restart_needed, clock = s_.clock, timing = s_.timing] {
      mdns_monitor_loop(channel, sender, registered_at, restart_needed, clock, timing);
    };
    auto thread = base::start_named_thread("zorvane-mdns-monitor", std::move(body));
    if (!thread) {
      s_.fail(thread.error());
      return nullptr;  // dropping the responder closes the channel
    }
    base::let_thread_go(*thread);
    responder_ = std::move(responder);
    return responder_.get();
  }

  void restart() {
    s_.restart_needed->store(false);
    s_.registered_at->clear();
    if (auto old = std::move(responder_)) {
      if (full_name_) old->unregister(*full_name_);
      old->shutdown();
    }
    full_name_.reset();
    advertise();
    if (browsing_) {
      auto* responder = this->responder();
      browsing_ = responder != nullptr && start_mdns_browse(*responder, s_.sender).has_value();
    }
  }

  MdnsServiceState& s_;
  std::unique_ptr<platform::MdnsResponder> responder_;
  std::optional<AdvertSpec> advert_;
  std::optional<std::string> full_name_;
  bool browsing_ = false;
  bool record_refused_ = false;
};

// Waits for wishes (false) or, while a retry is counted down, for it to fall due (true). The
// retry's time is read on the service's clock, looked at after each `poll`.
bool wait_for_work(MdnsServiceState& s) {
  for (;;) {
    const auto due = s.retry->due_at();
    if (!due) {
      s.wake->wait();
      return false;
    }
    if (s.clock->monotonic() >= *due) {
      s.retry->cancel();
      return true;
    }
    if (s.wake->wait_for(s.timing.poll)) return false;
  }
}

// The worker thread's body: waits for wishes or a due retry, applies the latest wishes, publishes
// the result. A pass that outlasted the answer limit is followed at once by a restart (with what
// was wished meanwhile): against a daemon that still does not answer that pass takes its own
// time-outs. A restart that followed one is not followed again: its registration is given its
// announcement limit, and a failure then its retry.
void run_mdns_worker(const std::shared_ptr<MdnsServiceState>& s) {
  MdnsWorker worker(*s);
  bool follow_up = false;
  for (;;) {
    const bool retry_due = !follow_up && wait_for_work(*s);
    Wishes wishes;
    std::uint64_t asked = 0;
    {
      base::MutexLock lock(s->mu);
      if (s->closing.load()) break;
      wishes = s->wishes;
      s->wishes.advert_changed = s->wishes.browse = s->wishes.rescan = false;
      asked = s->asked;
    }
    // A retry restarts only for an advert still wanted, and one whose record can be built.
    wishes.restart = follow_up || (retry_due && wishes.advert.has_value() && !worker.record_refused());
    if (wishes.restart || wishes.advert_changed) s->retry->cancel();
    const auto began = s->clock->monotonic();
    worker.apply(wishes);
    follow_up = !follow_up && wishes.any() && s->clock->monotonic() - began >= s->timing.answer_limit;
    {
      base::MutexLock lock(s->mu);
      s->full_name = worker.full_name();
      s->browsing = worker.browsing();
    }
    s->applied.set(asked);
  }
  worker.close();
  s->ended.notify();
}

}  // namespace

MdnsService::MdnsService(std::shared_ptr<platform::Mdns> mdns, DiscoverySender sender,
                         std::shared_ptr<platform::WatchClock> clock, MdnsTiming timing)
    : state_(std::make_shared<MdnsServiceState>(std::move(mdns), std::move(sender), std::move(clock), timing)) {}

// The worker gets at most `close_wait` to finish the call under way and shut the responder down: a
// healthy daemon answers in milliseconds, and each avahi call gives up by itself after D-Bus's
// reply time-out. A worker still stuck then is left running; it holds everything it uses, and
// the daemon withdraws a client's records itself when the client's bus connection ends.
MdnsService::~MdnsService() {
  state_->closing.store(true);
  std::thread worker;
  {
    base::MutexLock lock(state_->mu);
    worker = std::move(worker_);
  }
  state_->wake->notify();
  if (!worker.joinable()) return;
  if (state_->ended.wait_for(state_->timing.close_wait)) {
    worker.join();
  } else {
    base::let_thread_go(worker);
  }
}

template <class F>
void MdnsService::wish(F&& record) {
  std::optional<std::string> not_started;
  {
    base::MutexLock lock(state_->mu);
    std::forward<F>(record)(state_->wishes);
    ++state_->asked;
    if (!worker_.joinable()) {
      // Started on first need; a failed start is reported and tried again at the next call.
      auto started = base::start_named_thread("zorvane-mdns-worker", [s = state_] { run_mdns_worker(s); });
      if (started) {
        worker_ = std::move(*started);
      } else {
        not_started = started.error();
      }
    }
  }
  if (not_started) state_->fail(std::move(*not_started));
  state_->wake->notify();
}

void MdnsService::set_advert(std::optional<AdvertSpec> advert) {
  wish([&](Wishes& w) {
    w.advert = std::move(advert);
    w.advert_changed = true;
  });
}

void MdnsService::browse() {
  wish([](Wishes& w) { w.browse = true; });
}

void MdnsService::rescan() {
  wish([](Wishes& w) { w.rescan = true; });
}

bool MdnsService::browsing() const {
  base::MutexLock lock(state_->mu);
  return state_->browsing;
}

std::optional<std::string> MdnsService::full_name() const {
  base::MutexLock lock(state_->mu);
  return state_->full_name;
}

base::Task<bool> MdnsService::applied_within(std::chrono::nanoseconds limit) const {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::shared_ptr<MdnsServiceState> state = state_;  // the coroutine may outlive this call's caller
  std::uint64_t asked = 0;
  {
    base::MutexLock lock(state->mu);
    asked = state->asked;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto seen = state->applied.snapshot(); seen.value < asked; seen = state->applied.snapshot()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return false;
    (void)co_await (base::wait_changed(state->applied, seen.version) ||
                    base::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)));
  }
  co_return true;
}

bool MdnsService::wait_applied(std::chrono::nanoseconds limit) const {
  std::uint64_t asked = 0;
  {
    base::MutexLock lock(state_->mu);
    asked = state_->asked;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto seen = state_->applied.snapshot();
  while (seen.value < asked) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    if (auto next = state_->applied.wait_changed_for(seen.version, left)) seen = std::move(*next);
  }
  return true;
}

tl::expected<void, std::string> start_mdns_browse(platform::MdnsResponder& responder, const DiscoverySender& sender) {
  ZV_ASSIGN_OR_RETURN(auto channel, responder.browse(kMdnsServiceType));
  auto body = [channel, sender] { mdns_browse_loop(channel, sender); };
  auto thread = base::start_named_thread("zorvane-mdns-browse", std::move(body));
  if (!thread) {
    responder.stop_browse(kMdnsServiceType);
    return tl::unexpected(thread.error());
  }
  base::let_thread_go(*thread);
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
  auto wake = std::make_shared<base::Signal>();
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
