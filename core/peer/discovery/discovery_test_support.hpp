// For tests: the runtime's end of the discovery channel, with the messages as short texts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/peer/discovery/discovery.hpp"

namespace zorvane::peer::testing {

// "found <first id byte> [session=S] [host=N/P] <addresses>", "gone <first id byte>",
// "network_changed", "advertised", "failed: <text>".
inline std::string describe(const DiscoveryMsg& msg) {
  struct V {
    std::string operator()(const DiscoveryMsg::Found& f) const {
      std::string out = "found " + std::to_string(f.txt.device_id[0]);
      if (f.txt.session) out += " session=" + *f.txt.session;
      if (f.txt.host) out += " host=" + f.txt.host->name + "/" + f.txt.host->platform;
      for (const auto& a : f.txt.addresses) out += " " + a.address().to_string() + ":" + std::to_string(a.port());
      return out;
    }
    std::string operator()(const DiscoveryMsg::Gone& g) const { return "gone " + std::to_string(g.device_id[0]); }
    std::string operator()(const DiscoveryMsg::NetworkChanged&) const { return "network_changed"; }
    std::string operator()(const DiscoveryMsg::Advertised&) const { return "advertised"; }
    std::string operator()(const DiscoveryMsg::AdvertiseFailed& f) const { return "failed: " + f.text; }
  };
  return std::visit(V{}, msg.value);
}

// Outlives the detached threads that send to it (they hold the state).
class Inbox {
 public:
  DiscoverySender sender() const {
    return [s = state_](DiscoveryMsg m) {
      std::lock_guard lock(s->mu);
      if (!s->open) return false;
      s->lines.push_back(describe(m));
      s->cv.notify_all();
      return true;
    };
  }
  // Waits until `count` lines arrived (at most `patience`), then takes every line.
  std::vector<std::string> take(std::size_t count = 0,
                                std::chrono::milliseconds patience = std::chrono::milliseconds(3000)) const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, patience, [&] { return state_->lines.size() >= count; });
    return std::exchange(state_->lines, {});
  }
  // The runtime dropped its end.
  void close() const {
    std::lock_guard lock(state_->mu);
    state_->open = false;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool open = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zorvane::peer::testing
