// The advertiser: owns the mDNS responder and its background threads, registers what the runtime
// wants advertised, browses for other devices and reports everything as DiscoveryMsg.
//
// One per process, made with the peer runtime and held by it as a shared handle. The three
// operations may be called from any task or thread (the runtime's loop, Asio I/O threads, IPC
// command threads) and return at once: each records what is wanted under the service lock and
// wakes the worker thread "zorvane-mdns-worker", which alone calls the responder. Those calls may
// block for as long as the daemon behind them takes (avahi: D-Bus round trips), so the worker makes
// them with no lock of ours held. Wishes made while it is busy coalesce: it next applies them
// together, the latest advert once and the browse or rescan once (a rescan, or an address loss
// seen by the monitor, makes it one restart that covers both).
//
// A daemon that stops answering holds only the worker: callers learn the outcome by the messages
// or by a bounded wait (wait_applied, applied_within), and closing waits for the worker only
// briefly. A pass that took longer than `answer_limit` is followed by a restart on a fresh
// responder: what the daemon made of calls that timed out is unknown, and a registration whose
// announcement came past its deadline would never be confirmed. So once the daemon answers again
// the advert and the browse come back without a new call. Only one such restart follows in a row:
// against a daemon that answers every call slowly, each restart would otherwise tear down the
// registration the one before it had just made, before it could ever be announced.
//
// Advertising that failed (a responder that could not be made, a registration refused, an error
// the responder reports, an announcement that did not come in time) is tried again on a fresh
// responder while an advert is wanted, after a delay that starts at `retry_first` and doubles with
// each failure in a row up to `retry_most`; an announcement starts the delays over. So a
// registration that never completes does not leave the device unseen until the network changes.
// A record that cannot be built (a TXT entry too long, a name refused) is reported but not tried
// again: it would fail the same way, and the restart would withdraw the registration that stands.
// The next advert, network change or rescan tries it again.
//
// Locks: the service lock is taken by callers (under the runtime's advert lock, from
// refresh_advertising) and by the worker, each time only to copy wishes in or results out; nothing
// else is taken while it is held. The pending-registration mutex and the retry's mutex are taken by
// the worker and the monitor thread, never together with the service lock or with each other.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/async.hpp"
#include "base/mutex.hpp"
#include "base/signal.hpp"
#include "core/peer/discovery/discovery.hpp"
#include "platform/clock.hpp"
#include "platform/mdns.hpp"

namespace zorvane::peer {

// The advertiser as the runtime calls it (its operation table).
class Advertiser {
 public:
  virtual ~Advertiser() = default;
  // Replaces what is advertised (none: nothing) and applies it.
  virtual void set_advert(std::optional<AdvertSpec> advert) = 0;
  // (Re)starts browsing.
  virtual void browse() = 0;
  // Restarts the responder with browsing on, so that fresh queries go out.
  virtual void rescan() = 0;
};

// The instant a registration was handed to the responder, while its announcement is awaited.
// Setting it notifies the signals hooked with notify_on_set (outside its mutex), so that a monitor
// waiting without a time limit starts counting.
class PendingRegistration {
 public:
  void set(std::chrono::nanoseconds at) {
    {
      base::MutexLock lock(mu_);
      at_ = at;
    }
    set_.notify_all();
  }
  void clear() {
    base::MutexLock lock(mu_);
    at_.reset();
  }
  [[nodiscard]] std::optional<std::chrono::nanoseconds> get() const {
    base::MutexLock lock(mu_);
    return at_;
  }
  // Clears it and says whether it was set.
  bool take() {
    base::MutexLock lock(mu_);
    return std::exchange(at_, std::nullopt).has_value();
  }
  // Clears it only while it still holds `at` (a newer registration stays pending).
  bool take_if(std::chrono::nanoseconds at) {
    base::MutexLock lock(mu_);
    if (at_ != at) return false;
    at_.reset();
    return true;
  }
  [[nodiscard]] base::SignalSet::Hook notify_on_set(std::shared_ptr<base::Signal> signal) {
    return set_.add(std::move(signal));
  }

 private:
  mutable base::Mutex mu_;
  std::optional<std::chrono::nanoseconds> at_ GUARDED_BY(mu_);
  base::SignalSet set_;
};

struct MdnsTiming {
  // While a registration is pending: how long the monitor waits for an event before it looks at
  // the registration's age. With none pending it waits without a limit.
  std::chrono::nanoseconds poll = std::chrono::seconds(1);
  // Whole seconds after which an unannounced registration counts as failed.
  std::chrono::seconds announce_limit = std::chrono::seconds(10);
  // How long closing waits for the worker to finish the responder call under way and tear the
  // responder down; past it the worker is left to end by itself. A healthy daemon answers in
  // milliseconds; a quit must not wait on one that does not.
  std::chrono::nanoseconds close_wait = std::chrono::milliseconds(300);
  // A worker pass (the responder calls for one set of wishes) that takes longer has waited on a
  // daemon that did not answer: it is followed by a restart.
  std::chrono::nanoseconds answer_limit = std::chrono::seconds(3);
  // How long after a failure of advertising it is tried again, the first time in a row and at most.
  std::chrono::nanoseconds retry_first = std::chrono::seconds(5);
  std::chrono::nanoseconds retry_most = std::chrono::minutes(5);
};

// How long a command waits for the advertiser to apply what it asked (applied_within), and what it
// tells the user when that wait was in vain.
inline constexpr std::chrono::milliseconds kAdvertiserWait{2000};
inline constexpr std::string_view kMdnsDaemonSilent = "the mDNS daemon did not answer";

struct MdnsServiceState;

class MdnsService final : public Advertiser {
 public:
  MdnsService(std::shared_ptr<platform::Mdns> mdns, DiscoverySender sender,
              std::shared_ptr<platform::WatchClock> clock = std::make_shared<platform::SystemWatchClock>(),
              MdnsTiming timing = {});
  // Stops the worker: wishes not yet applied are dropped, the call under way is finished and the
  // responder shut down on the worker, waited for at most `close_wait`.
  ~MdnsService() override;
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  void set_advert(std::optional<AdvertSpec> advert) override;
  void browse() override;
  void rescan() override;

  // For tests and the log, as the worker last applied them: whether browsing is on, and the
  // registered full name.
  [[nodiscard]] bool browsing() const;
  [[nodiscard]] std::optional<std::string> full_name() const;
  // For tests and tools: waits until every call made before it was applied; false when `limit`
  // passed first (a responder call is still under way) or the worker did not start.
  [[nodiscard]] bool wait_applied(std::chrono::nanoseconds limit) const;
  // The same for a command's coroutine, without holding its thread.
  [[nodiscard]] base::Task<bool> applied_within(std::chrono::nanoseconds limit) const;

 private:
  template <class F>
  void wish(F&& record);

  // What the worker shares with the service; it keeps it alive when closing leaves it behind.
  const std::shared_ptr<MdnsServiceState> state_;
  std::thread worker_;  // behind the service lock; started on the first call
};

// The thread bodies, for the service and its tests.
void mdns_monitor_loop(const std::shared_ptr<platform::MdnsChannel<platform::MdnsEvent>>& channel,
                       const DiscoverySender& sender, const std::shared_ptr<PendingRegistration>& registered_at,
                       const std::shared_ptr<std::atomic<bool>>& restart_needed,
                       const std::shared_ptr<platform::WatchClock>& clock, MdnsTiming timing);
void mdns_browse_loop(const std::shared_ptr<platform::MdnsChannel<platform::BrowseEvent>>& channel,
                      const DiscoverySender& sender);

// Browses the service type and starts the browse thread; the error's text otherwise.
[[nodiscard]] tl::expected<void, std::string> start_mdns_browse(platform::MdnsResponder& responder,
                                                                 const DiscoverySender& sender);

}  // namespace zorvane::peer
