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
#include "base/json.hpp"
#include "proto/secret.hpp"
#include "desktop/bridge/sync_records.hpp"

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

// The result of `pairing_show`. The code and link are secrets: the destructor wipes them, so the
// JSON text handed to the page is their only copy once the record is gone.
struct PairingShowDto {
  static constexpr std::string_view json_name = "PairingShowDto";
  std::string pairing_id;
  std::string code;
  std::string link;
  std::string server_url;
  std::int64_t expires_at_ms = 0;
  PairingShowDto() = default;
  PairingShowDto(const PairingShowDto&) = delete;
  PairingShowDto& operator=(const PairingShowDto&) = delete;
  ~PairingShowDto();
};
template <json::SelfOf<PairingShowDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("pairingId", v.pairing_id), json::field("code", v.code), json::field("link", v.link),
                      json::field("serverUrl", v.server_url), json::field("expiresAtMs", v.expires_at_ms));
}

// The result of `pairing_enter` and the payload of `pairing_changed`.
struct PairingIdDto {
  static constexpr std::string_view json_name = "PairingIdDto";
  std::string pairing_id;
};
template <json::SelfOf<PairingIdDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("pairingId", v.pairing_id));
}

// One pairing run as the page follows it; optional keys are left out, never null.
struct PairingStatusDto {
  static constexpr std::string_view json_name = "PairingStatusDto";
  std::string pairing_id;
  std::string role;
  std::string phase;
  std::optional<std::string> digits;
  std::optional<std::string> peer_name;
  std::optional<std::string> peer_platform;
  std::optional<std::string> failure;
  std::int64_t expires_at_ms = 0;
  bool server_unreachable = false;
  std::optional<bool> sync_start_failed;
  std::optional<std::string> verify_code;
  friend bool operator==(const PairingStatusDto&, const PairingStatusDto&) = default;
};
template <json::SelfOf<PairingStatusDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("pairingId", v.pairing_id), json::field("role", v.role),
                      json::field("phase", v.phase), json::omit("digits", v.digits),
                      json::omit("peerName", v.peer_name), json::omit("peerPlatform", v.peer_platform),
                      json::omit("failure", v.failure), json::field("expiresAtMs", v.expires_at_ms),
                      json::field("serverUnreachable", v.server_unreachable),
                      json::omit("syncStartFailed", v.sync_start_failed), json::omit("verifyCode", v.verify_code));
}

// What a typed pairing input is, without joining.
struct PairingInspectDto {
  static constexpr std::string_view json_name = "PairingInspectDto";
  std::string kind;  // "link" or "code"
  std::optional<std::string> server_url;
  bool insecure_http = false;
  bool needs_manual_server = false;
};
template <json::SelfOf<PairingInspectDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("kind", v.kind), json::omit("serverUrl", v.server_url),
                      json::field("insecureHttp", v.insecure_http),
                      json::field("needsManualServer", v.needs_manual_server));
}

// A typed server URL, checked and normalised.
struct ServerInspectDto {
  static constexpr std::string_view json_name = "ServerInspectDto";
  std::string server_url;
  bool insecure_http = false;
};
template <json::SelfOf<ServerInspectDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("serverUrl", v.server_url), json::field("insecureHttp", v.insecure_http));
}

using zorvane::wipe_string;

}  // namespace zorvane::desktop::ipc
