#pragma once
// The account's device and recovery requests, each made with the bearer token the caller passes
// (through with_device_token): the device list, renaming and removing a device, and storing the
// recovery record. They return the answer or the ApiError unchanged; nothing is retried.

#include <string>

#include <tl/expected.hpp>

#include "core/sync/api_client.hpp"
#include "core/sync/api_error.hpp"
#include "core/sync/server_records.hpp"
#include "base/async.hpp"
#include "crypto/account_requests.hpp"

namespace zorvane::cloud {

inline constexpr std::size_t kDeviceListBodyLimit = 262144;

// GET /v0/devices, read under 262,144 bytes: one byte more is the malformed answer "device list
// too large".
[[nodiscard]] base::Task<tl::expected<sync::DeviceListResponse, ApiError>> fetch_device_list(
    const sync::ApiClient& client, std::string token);
// DELETE /v0/devices/{id}. The id must be a valid device id (else the "builder error"), so that
// nothing but one path segment reaches the server.
[[nodiscard]] base::Task<tl::expected<void, ApiError>> remove_device_on_server(const sync::ApiClient& client,
                                                                              std::string token,
                                                                              std::string device_id);
// PATCH /v0/devices/{id} with {"name": ...}; the same id check.
[[nodiscard]] base::Task<tl::expected<void, ApiError>> rename_device_on_server(const sync::ApiClient& client,
                                                                              std::string token,
                                                                              std::string device_id,
                                                                              std::string name);
// PUT /v0/recovery with the record {"locator", "recovery_auth", "wrapped_dk_recovery"}.
[[nodiscard]] base::Task<tl::expected<void, ApiError>> set_recovery(const sync::ApiClient& client, std::string token,
                                                                   crypto::RecoverySetRequest request);

}  // namespace zorvane::cloud
