// The advertiser: owns the mDNS responder and its two background threads, registers what the
// runtime wants advertised, browses for other devices and reports everything as DiscoveryMsg.
//
// One per process, made with the peer runtime and held by it as a shared handle. The three
// operations may be called from any task or thread: the service lock (a blocking mutex, held only
// for responder calls, which return at once) serialises them. Lock order: the runtime's advert
// lock, then the service lock, then the pending-registration mutex. The monitor thread takes only
// the pending-registration mutex; it waits without a time limit while no registration is pending.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
      std::lock_guard lock(mu_);
      at_ = at;
    }
    set_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mu_);
    at_.reset();
  }
  [[nodiscard]] std::optional<std::chrono::nanoseconds> get() const {
    std::lock_guard lock(mu_);
    return at_;
  }
  // Clears it and says whether it was set.
  bool take() {
    std::lock_guard lock(mu_);
    return std::exchange(at_, std::nullopt).has_value();
  }
  // Clears it only while it still holds `at` (a newer registration stays pending).
  bool take_if(std::chrono::nanoseconds at) {
    std::lock_guard lock(mu_);
    if (at_ != at) return false;
    at_.reset();
    return true;
  }
  [[nodiscard]] util::SignalSet::Hook notify_on_set(std::shared_ptr<util::Signal> signal) {
    return set_.add(std::move(signal));
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::chrono::nanoseconds> at_;
  util::SignalSet set_;
};

struct MdnsTiming {
  // While a registration is pending: how long the monitor waits for an event before it looks at
  // the registration's age. With none pending it waits without a limit.
  std::chrono::nanoseconds poll = std::chrono::seconds(1);
  // Whole seconds after which an unannounced registration counts as failed.
  std::chrono::seconds announce_limit = std::chrono::seconds(10);
};

class MdnsService final : public Advertiser {
 public:
  MdnsService(std::shared_ptr<platform::Mdns> mdns, DiscoverySender sender,
              std::shared_ptr<platform::WatchClock> clock = std::make_shared<platform::SystemWatchClock>(),
              MdnsTiming timing = {});
  ~MdnsService() override;
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  void set_advert(std::optional<AdvertSpec> advert) override;
  void browse() override;
  void rescan() override;

  // For tests and the log: whether browsing is wanted, and the registered full name.
  [[nodiscard]] bool browsing() const;
  [[nodiscard]] std::optional<std::string> full_name() const;

 private:
  void advertise_locked();
  void restart_locked();
  platform::MdnsResponder* responder_locked();
  void withdraw_locked();
  void fail(std::string text);

  const std::shared_ptr<platform::Mdns> mdns_;
  const DiscoverySender sender_;
  const std::shared_ptr<platform::WatchClock> clock_;
  const MdnsTiming timing_;
  const std::shared_ptr<PendingRegistration> registered_at_ = std::make_shared<PendingRegistration>();
  const std::shared_ptr<std::atomic<bool>> restart_needed_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex mu_;  // the service lock
  std::optional<std::string> full_name_;
  std::optional<AdvertSpec> advert_;
  std::unique_ptr<platform::MdnsResponder> responder_;
  bool browsing_ = false;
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
