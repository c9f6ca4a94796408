#pragma once
// The store's operations for the account layer: why the last session ended, and this device's
// record for the sync server. Their errors are the account layer's; this header, not store.hpp,
// brings in the crypto records.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/sync/account_error.hpp"
#include "crypto/account_requests.hpp"

namespace zorvane::store {

class Store;

// What the account layer needs to tell the user why the last session ended.
struct LastSessionInfo {
  std::string device_revoked;   // the account id whose server revoked this device
  std::string last_server_url;  // empty when absent
  std::string last_device_id;   // empty when absent
  friend bool operator==(const LastSessionInfo&, const LastSessionInfo&) = default;
};

// None unless "device_revoked" is stored; store failures as the account layer's local-database
// error.
[[nodiscard]] tl::expected<std::optional<LastSessionInfo>, AccountError> last_session_info(Store& store);

// This device as it registers with the sync server: a fresh ULID instead of the local id when
// `fresh_id`, the name override when given. A record that fails the device checks is the account
// error "device: " and the check's message. The local device is not changed.
[[nodiscard]] tl::expected<crypto::DeviceRecord, AccountError> device_registration_record(
    const Store& store, const std::optional<std::string>& name_override, bool fresh_id);

}  // namespace zorvane::store
