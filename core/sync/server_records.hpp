// The sync server's answer records: its description of itself, the body of a refused request, and
// the answers of the device-token, account, recovery, device-list and usage endpoints.
//
// One JSON form per record serves the client (which reads them) and the test server (which writes
// them). Readers take a whole answer body: one JSON value with only white space around it, keys
// matched exactly, unknown keys skipped, a known key given twice refused, a record also accepted
// as the array of its values in declaration order (except MediaServerInfo). No reader checks
// values beyond their JSON type: ids, tokens and counts are the callers' to check.
//
// All functions are pure; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/sync/api_error.hpp"
#include "base/json.hpp"

namespace zorvane::sync {

// GET /v0/info as the server probe reads it. Keys are camelCase.
struct ServerInfo {
  static constexpr std::string_view json_name = "ServerInfo";
  std::string server_version;
  std::string protocol;
  bool allow_register = false;
  std::vector<std::string> features;  // absent reads as empty; null is refused

  [[nodiscard]] bool has_feature(std::string_view f) const noexcept;
  [[nodiscard]] static tl::expected<ServerInfo, json::Error> from_json(std::string_view body);
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// GET /v0/info as the media limits read it: its own two keys and, at the same level, every member
// of a ServerInfo (whose required members must be there). No array form.
struct MediaServerInfo {
  static constexpr std::string_view json_name = "MediaServerInfo";
  std::optional<std::uint64_t> max_chunk_bytes;
  std::optional<std::uint64_t> max_item_media_bytes;
  ServerInfo info;

  [[nodiscard]] static tl::expected<MediaServerInfo, json::Error> from_json(std::string_view body);
  friend bool operator==(const MediaServerInfo&, const MediaServerInfo&) = default;
};

// {"code":…,"message":…}: a code word the client does not know reads as ApiErrorCode::Unknown.
struct ErrorDetail {
  static constexpr std::string_view json_name = "ErrorDetail";
  ApiErrorCode code = ApiErrorCode::Unknown;
  std::string message;
  friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

// The body of a refused request: {"error":{"code":…,"message":…}}.
struct ErrorBody {
  static constexpr std::string_view json_name = "ErrorBody";
  ErrorDetail error;

  [[nodiscard]] static tl::expected<ErrorBody, json::Error> from_json(std::string_view body);
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// The short error body of a 409 answer to the operation pull: only the code, as any text (the
// pull compares it with "cursor_expired", which is not an ApiErrorCode).
struct Detail {
  static constexpr std::string_view json_name = "Detail";
  std::string code;
  friend bool operator==(const Detail&, const Detail&) = default;
};
struct Body {
  static constexpr std::string_view json_name = "Body";
  Detail error;

  [[nodiscard]] static tl::expected<Body, json::Error> from_json(std::string_view body);
  friend bool operator==(const Body&, const Body&) = default;
};

// The text of a success answer whose body does not read as its record:
// "malformed JSON (Syntax) at line 1 column 5", the category being "Io", "Syntax", "Data" or "Eof".
[[nodiscard]] std::string malformed_json_message(const json::Error& e);

// The code text of an error body ({"error":{"code":"…"}}, other members ignored), or none when the
// body does not read that way.
[[nodiscard]] std::optional<std::string> read_error_code_text(std::string_view body);

// POST /v0/auth/device-token. The token is a bearer secret: callers keep it out of logs.
struct DeviceTokenResponse {
  static constexpr std::string_view json_name = "DeviceTokenResponse";
  std::string account_id;
  std::string token;

  [[nodiscard]] static tl::expected<DeviceTokenResponse, json::Error> from_json(std::string_view body);
  friend bool operator==(const DeviceTokenResponse&, const DeviceTokenResponse&) = default;
};

// POST /v0/accounts.
struct DeviceSessionResponse {
  static constexpr std::string_view json_name = "DeviceSessionResponse";
  std::string account_id;
  std::string token;
  std::uint64_t head_seq = 0;

  [[nodiscard]] static tl::expected<DeviceSessionResponse, json::Error> from_json(std::string_view body);
  friend bool operator==(const DeviceSessionResponse&, const DeviceSessionResponse&) = default;
};

// POST /v0/recovery/join. wrapped_dk_recovery is taken at any length; the joining flow checks it.
struct RecoveryJoinResponse {
  static constexpr std::string_view json_name = "RecoveryJoinResponse";
  std::string account_id;
  std::string token;
  std::uint64_t head_seq = 0;
  std::vector<std::uint8_t> wrapped_dk_recovery;

  [[nodiscard]] static tl::expected<RecoveryJoinResponse, json::Error> from_json(std::string_view body);
  friend bool operator==(const RecoveryJoinResponse&, const RecoveryJoinResponse&) = default;
};

struct DeviceEntry {
  static constexpr std::string_view json_name = "DeviceEntry";
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::int64_t> last_seen;  // the server's own time stamp, passed on unread
  bool current = false;                   // the device that made the request
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// GET /v0/devices: the account's devices in the server's order.
struct DeviceListResponse {
  static constexpr std::string_view json_name = "DeviceListResponse";
  std::vector<DeviceEntry> devices;

  [[nodiscard]] static tl::expected<DeviceListResponse, json::Error> from_json(std::string_view body);
  friend bool operator==(const DeviceListResponse&, const DeviceListResponse&) = default;
};

struct DeviceUsage {
  static constexpr std::string_view json_name = "DeviceUsage";
  std::string id;
  bool paused = false;
  friend bool operator==(const DeviceUsage&, const DeviceUsage&) = default;
};

// GET /v0/usage.
struct AccountUsageResponse {
  static constexpr std::string_view json_name = "AccountUsageResponse";
  std::uint64_t device_count = 0;
  std::optional<std::uint64_t> max_devices;
  std::uint64_t used_bytes = 0;
  std::optional<std::uint64_t> quota_bytes;
  std::optional<std::uint64_t> retention_days;
  std::vector<DeviceUsage> devices;

  [[nodiscard]] static tl::expected<AccountUsageResponse, json::Error> from_json(std::string_view body);
  friend bool operator==(const AccountUsageResponse&, const AccountUsageResponse&) = default;
};

// ---- JSON forms ------------------------------------------------------------------------------

template <json::SelfOf<ServerInfo> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("serverVersion", v.server_version), json::field("protocol", v.protocol),
                      json::field("allowRegister", v.allow_register),
                      json::with_default("features", v.features, std::vector<std::string>{}));
}
template <json::SelfOf<MediaServerInfo> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("max_chunk_bytes", v.max_chunk_bytes),
                      json::field("max_item_media_bytes", v.max_item_media_bytes), json::flatten(v.info));
}
template <json::SelfOf<ErrorDetail> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("code", v.code), json::field("message", v.message));
}
template <json::SelfOf<ErrorBody> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("error", v.error));
}
template <json::SelfOf<Detail> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("code", v.code));
}
template <json::SelfOf<Body> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("error", v.error));
}
template <json::SelfOf<DeviceTokenResponse> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("account_id", v.account_id), json::field("token", v.token));
}
template <json::SelfOf<DeviceSessionResponse> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("account_id", v.account_id), json::field("token", v.token),
                      json::field("head_seq", v.head_seq));
}
template <json::SelfOf<RecoveryJoinResponse> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("account_id", v.account_id), json::field("token", v.token),
                      json::field("head_seq", v.head_seq), json::field("wrapped_dk_recovery", v.wrapped_dk_recovery));
}
template <json::SelfOf<DeviceEntry> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("name", v.name), json::field("platform", v.platform),
                      json::field("last_seen", v.last_seen), json::field("current", v.current));
}
template <json::SelfOf<DeviceListResponse> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("devices", v.devices));
}
template <json::SelfOf<DeviceUsage> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("paused", v.paused));
}
template <json::SelfOf<AccountUsageResponse> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("device_count", v.device_count), json::field("max_devices", v.max_devices),
                      json::field("used_bytes", v.used_bytes), json::field("quota_bytes", v.quota_bytes),
                      json::field("retention_days", v.retention_days), json::field("devices", v.devices));
}

}  // namespace zorvane::sync

// The seventeen wire words of the server's error codes; any other word reads as Unknown.
template <>
struct zorvane::json::EnumWords<zorvane::ApiErrorCode> {
  static constexpr auto words = zorvane::api_error_code_word_pairs();
  static constexpr zorvane::ApiErrorCode catch_all = zorvane::ApiErrorCode::Unknown;
};
