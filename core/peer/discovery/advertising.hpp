// Deciding what this device advertises: refresh_advertising recomputes the advert from the runtime's
// listener, pairing session and group, and hands it to the advertiser when it changed (or when
// forced). The runtime implements AdvertInputs over its own state and its node.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/peer/discovery/discovery.hpp"
#include "core/peer/discovery/mdns_service.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"

namespace zorvane::peer {

struct ListenState {
  bool running = false;
  std::uint16_t port = 0;
};

// What refresh_advertising reads of the runtime and its node. Each call copies one part of the state
// under that state's own lock and releases it at once.
class AdvertInputs {
 public:
  virtual ~AdvertInputs() = default;
  [[nodiscard]] virtual bool closing() const = 0;
  [[nodiscard]] virtual ListenState listen_state() const = 0;
  [[nodiscard]] virtual std::optional<std::string> pairing_session() const = 0;
  // The node has a group whose problem is neither "removed" nor "group moved" (a roster conflict
  // or no member online does not stop advertising). False without a node.
  [[nodiscard]] virtual bool in_usable_group() const = 0;
  // The node's host part (only on the group's host, already cleaned).
  [[nodiscard]] virtual std::optional<MdnsHostPart> host_advertisement() const = 0;
  [[nodiscard]] virtual MdnsDeviceId device_id() const = 0;
  [[nodiscard]] virtual std::string mdns_label() const = 0;
};

// The runtime's `advert` field: the last advert handed to the advertiser, behind its lock.
struct AdvertSlot {
  base::Mutex mu;
  std::optional<AdvertSpec> last GUARDED_BY(mu);
};

using AdvertLog = std::function<void(base::LogLevel, std::string_view)>;

// Holds the slot's lock throughout, so concurrent refreshes hand over in order.
void refresh_advertising(AdvertSlot& slot, const AdvertInputs& inputs, Advertiser& advertiser, bool force,
                         const AdvertLog& log = base::log_line);

}  // namespace zorvane::peer
