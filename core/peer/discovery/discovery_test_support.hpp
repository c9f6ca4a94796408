// For tests: the runtime's end of the discovery channel, with the messages as short texts, and an
// mDNS backend whose calls hang while its gate is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/peer/discovery/discovery.hpp"
#include "platform/mdns.hpp"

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

// Holds the responder's calls while closed, as a slow or hung daemon does: each call waits at the
// gate until it opens. A daemon that answers, but slowly, is a hook run at every call.
class Gate {
 public:
  void on_each_call(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass(const std::string& call) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
    std::unique_lock lock(mu_);
    if (!open_) {
      held_.push_back(call);
      cv_.notify_all();
    }
    cv_.wait(lock, [&] { return open_; });
  }
  // The calls held so far, once there is one (waiting at most 3 s).
  std::vector<std::string> held() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(3), [&] { return !held_.empty(); });
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<std::string> held_;
  std::function<void()> hook_;
};

class GatedResponder final : public platform::MdnsResponder {
 public:
  GatedResponder(std::unique_ptr<platform::MdnsResponder> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  tl::expected<void, std::string> disable_interfaces(platform::InterfaceFilter filter) override {
    gate_->pass("disable_interfaces");
    return inner_->disable_interfaces(std::move(filter));
  }
  tl::expected<std::shared_ptr<platform::MdnsChannel<platform::MdnsEvent>>, std::string> monitor() override {
    gate_->pass("monitor");
    return inner_->monitor();
  }
  tl::expected<void, std::string> register_service(const platform::ServiceRecord& record) override {
    gate_->pass("register");
    return inner_->register_service(record);
  }
  void unregister(std::string_view full_name) override {
    gate_->pass("unregister");
    inner_->unregister(full_name);
  }
  tl::expected<std::shared_ptr<platform::MdnsChannel<platform::BrowseEvent>>, std::string> browse(std::string_view type) override {
    gate_->pass("browse");
    return inner_->browse(type);
  }
  void stop_browse(std::string_view type) override {
    gate_->pass("stop_browse");
    inner_->stop_browse(type);
  }
  void shutdown() override {
    gate_->pass("shutdown");
    inner_->shutdown();
  }

 private:
  std::unique_ptr<platform::MdnsResponder> inner_;
  std::shared_ptr<Gate> gate_;
};

// An mDNS (in tests the in-memory one) behind the gate; the interface listing is local, so it is
// not held.
class GatedMdns final : public platform::Mdns {
 public:
  GatedMdns(std::shared_ptr<platform::Mdns> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  tl::expected<std::unique_ptr<platform::MdnsResponder>, std::string> create_responder(std::uint16_t port) override {
    gate_->pass("create");
    auto made = inner_->create_responder(port);
    if (!made) return made;
    return std::make_unique<GatedResponder>(std::move(*made), gate_);
  }
  tl::expected<std::vector<platform::InterfaceAddress>, std::string> list_interfaces() override {
    return inner_->list_interfaces();
  }

 private:
  std::shared_ptr<platform::Mdns> inner_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace zorvane::peer::testing
