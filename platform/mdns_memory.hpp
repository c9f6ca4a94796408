// An in-memory mDNS for tests: responders on a shared in-memory network (a registration on one is
// resolved by every browse of its service type on the network, its own included), a settable
// interface listing, calls told to fail, and a log of the calls made.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mdns.hpp"

namespace zorvane::platform {

// The operations an injected failure can hit.
enum class MemoryMdnsOp { Create, DisableInterfaces, Monitor, Register, Browse, Listing };

class MemoryMdns final : public Mdns {
 public:
  struct Network;  // shared between the MemoryMdns of one test "LAN"
  struct Device;   // this device's listing, failures, call log and live responders

  MemoryMdns();
  // Another device on the same network as `peer`.
  explicit MemoryMdns(const MemoryMdns& peer_on_same_network, int /*tag*/);
  ~MemoryMdns() override;

  tl::expected<std::unique_ptr<MdnsResponder>, std::string> create_responder(std::uint16_t port) override;
  tl::expected<std::vector<InterfaceAddress>, std::string> list_interfaces() override;

  void set_interfaces(std::vector<InterfaceAddress> interfaces);
  // The next `count` calls of `op` fail with failure_text(op).
  void fail_next(MemoryMdnsOp op, unsigned count);
  [[nodiscard]] static std::string failure_text(MemoryMdnsOp op);

  // The calls made so far, one line each ("create 5353", "register NAME port P", "unregister NAME",
  // "browse TYPE", "stop_browse TYPE", "shutdown", ...), and taking them.
  [[nodiscard]] std::vector<std::string> calls() const;
  [[nodiscard]] std::vector<std::string> take_calls();
  [[nodiscard]] unsigned responders_created() const;

  // Sends an event on the monitor channel of the newest responder that is not shut down; false
  // when there is none or its monitor was not opened.
  bool emit(MdnsEvent event);
  // Sends a browse event to every open browse of this device's live responders; how many got it.
  unsigned inject_browse(const BrowseEvent& event);
  // The record registered on the network under that full name.
  [[nodiscard]] std::optional<ServiceRecord> registered(const std::string& full_name) const;

 private:
  std::shared_ptr<Network> net_;
  std::shared_ptr<Device> dev_;
};

}  // namespace zorvane::platform
