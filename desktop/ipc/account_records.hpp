// The records the account and device commands answer the settings page with. Each is built fresh
// for one reply and written by the JSON writer (keys in the order declared here). Pure values:
// any thread may make and write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/sync/server_records.hpp"
#include "core/util/json.hpp"
#include "proto/secret.hpp"
#include "desktop/sync_runtime.hpp"

namespace zorvane::desktop::ipc {

// The result of `account_info`: ten keys, always written (`lan` is always null).
struct AccountInfoDto {
  static constexpr std::string_view json_name = "AccountInfoDto";
  bool logged_in = false;
  std::optional<std::string> server_url;
  std::optional<std::string> account_id;
  std::string device_id;
  std::string device_name;
  std::string default_device_name;
  std::optional<std::string> last_server_url;
  std::string default_server_url;
  std::optional<bool> lan;
  SyncStatusDto status;
  friend bool operator==(const AccountInfoDto&, const AccountInfoDto&) = default;
};
template <json::SelfOf<AccountInfoDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("loggedIn", v.logged_in), json::field("serverUrl", v.server_url),
                      json::field("accountId", v.account_id), json::field("deviceId", v.device_id),
                      json::field("deviceName", v.device_name), json::field("defaultDeviceName", v.default_device_name),
                      json::field("lastServerUrl", v.last_server_url),
                      json::field("defaultServerUrl", v.default_server_url), json::field("lan", v.lan),
                      json::field("status", v.status));
}

// The current form of `server_info`'s answer; the legacy form is the single key {"legacy":true}.
struct CurrentServerInfoDto {
  static constexpr std::string_view json_name = "ServerInfoDto";
  bool legacy = false;
  std::string server_version;
  std::string protocol;
  bool allow_register = false;
  std::vector<std::string> features;
};
template <json::SelfOf<CurrentServerInfoDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("legacy", v.legacy), json::field("serverVersion", v.server_version),
                      json::field("protocol", v.protocol), json::field("allowRegister", v.allow_register),
                      json::field("features", v.features));
}
struct LegacyServerInfoDto {
  static constexpr std::string_view json_name = "ServerInfoDto";
  bool legacy = true;
};
template <json::SelfOf<LegacyServerInfoDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("legacy", v.legacy));
}
// The server's answer to /v0/info as the page sees it; none for a legacy server.
[[nodiscard]] std::string server_info_json(const std::optional<sync::ServerInfo>& info);

// One device of the account, in the server's order.
struct CloudDeviceDto {
  static constexpr std::string_view json_name = "CloudDeviceDto";
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::int64_t> last_seen;
  bool current = false;
  friend bool operator==(const CloudDeviceDto&, const CloudDeviceDto&) = default;
};
template <json::SelfOf<CloudDeviceDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("name", v.name), json::field("platform", v.platform),
                      json::field("lastSeen", v.last_seen), json::field("current", v.current));
}
[[nodiscard]] CloudDeviceDto cloud_device_dto(const sync::DeviceEntry& entry);
[[nodiscard]] std::string cloud_devices_to_json(const std::vector<CloudDeviceDto>& devices);

// The result of `recovery_code_generate`. The code is a secret: the JSON text handed to the page
// is its only copy once the record is gone (the destructor wipes it).
struct RecoveryCodeDto {
  static constexpr std::string_view json_name = "RecoveryCodeDto";
  std::string code;
  RecoveryCodeDto() = default;
  explicit RecoveryCodeDto(std::string c) : code(std::move(c)) {}
  RecoveryCodeDto(const RecoveryCodeDto&) = delete;
  RecoveryCodeDto& operator=(const RecoveryCodeDto&) = delete;
  ~RecoveryCodeDto();
};
template <json::SelfOf<RecoveryCodeDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("code", v.code));
}

using zorvane::wipe_string;

}  // namespace zorvane::desktop::ipc
