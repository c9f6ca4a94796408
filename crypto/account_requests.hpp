// The request bodies of the sync server's account and pairing endpoints, the checks every body
// passes before it is sent, and the checks of the server's recovery answer and pairing messages.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "crypto/pairing.hpp"
#include "crypto/primitives.hpp"
#include "crypto/recovery.hpp"
#include "proto/error.hpp"
#include "proto/secret.hpp"

namespace zorvane::crypto {

using proto::ProtoError;

// A device as the server knows it.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string platform;
};

// 1 to 128 characters, no control character; else Invalid "device name".
[[nodiscard]] tl::expected<void, ProtoError> check_device_name(std::string_view name);
// 1 to 32 characters, no control character; else Invalid "device platform".
[[nodiscard]] tl::expected<void, ProtoError> check_device_platform(std::string_view platform);
// A valid id, a valid name, and a platform of 1 to 32 characters (its characters are not tested).
[[nodiscard]] tl::expected<void, ProtoError> check_device_info(const DeviceRecord& device);

// Body of the device-token request.
struct DeviceTokenRequest {
  std::string device_id;
  Key32 device_credential;

  // Checks the id ("device id") and the credential's length (InvalidLength, expected 32).
  [[nodiscard]] static tl::expected<DeviceTokenRequest, ProtoError> create(
      std::string_view device_id, Bytes device_credential);
};

// Body of account creation.
struct CreateAccountRequest {
  DeviceRecord device;
  Key32 device_credential;

  [[nodiscard]] static tl::expected<CreateAccountRequest, ProtoError> create(
      DeviceRecord device, Bytes device_credential);
};

// Body that stores a recovery record (built from a new recovery code).
struct RecoverySetRequest {
  Key32 locator;
  Key32 recovery_auth;
  std::vector<std::uint8_t> wrapped_dk_recovery;  // 73 bytes

  [[nodiscard]] static RecoverySetRequest create(const NewRecovery& recovery);
};

// Body of joining an account with a recovery code.
struct RecoveryJoinRequest {
  Key32 locator;
  Key32 recovery_auth;
  DeviceRecord device;
  Key32 device_credential;

  // Derives the locator and authenticator from the secret, then checks the request.
  [[nodiscard]] static tl::expected<RecoveryJoinRequest, ProtoError> from_code(
      const RecoverySecret& secret, DeviceRecord device, Bytes device_credential);
};

// Body that opens a pairing session on the server.
struct CreatePairSessionRequest {
  std::array<std::uint8_t, 16> session_id{};
  ShowMode direction;
};

// Body of the claim step.
struct PairClaimRequest {
  std::vector<std::uint8_t> claim;
};

[[nodiscard]] tl::expected<void, ProtoError> check_device_token_request(
    const DeviceTokenRequest& r);
[[nodiscard]] tl::expected<void, ProtoError> check_create_account_request(
    const CreateAccountRequest& r);
[[nodiscard]] tl::expected<void, ProtoError> check_recovery_join_request(
    const RecoveryJoinRequest& r);

// The four optional messages of a pair-session answer: each present one at most 4096 bytes,
// at least 41, version byte 0.
[[nodiscard]] tl::expected<void, ProtoError> check_pairing_message(
    const std::optional<std::vector<std::uint8_t>>& claim,
    const std::optional<std::vector<std::uint8_t>>& answer,
    const std::optional<std::vector<std::uint8_t>>& reveal,
    const std::optional<std::vector<std::uint8_t>>& delivery);

// The recovery-join answer's account id and wrapped data key (73 bytes, version 0).
[[nodiscard]] tl::expected<void, ProtoError> check_recovery_join_response(
    std::string_view account_id, Bytes wrapped_dk_recovery);

// JSON forms: compact, keys in the order of the fields above, bytes as unpadded base64url. The
// bodies that carry a credential or a recovery value are secrets: write them with
// secret_request_body and wipe the text (wipe_string) once it is sent.
template <json::SelfOf<DeviceRecord> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("name", v.name),
                      json::field("platform", v.platform));
}
template <json::SelfOf<DeviceTokenRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("device_id", v.device_id),
                      json::field("device_credential", json::bytes(v.device_credential.array())));
}
template <json::SelfOf<CreateAccountRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("device", v.device),
                      json::field("device_credential", json::bytes(v.device_credential.array())));
}
template <json::SelfOf<RecoverySetRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("locator", json::bytes(v.locator.array())),
                      json::field("recovery_auth", json::bytes(v.recovery_auth.array())),
                      json::field("wrapped_dk_recovery", v.wrapped_dk_recovery));
}
template <json::SelfOf<RecoveryJoinRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("locator", json::bytes(v.locator.array())),
                      json::field("recovery_auth", json::bytes(v.recovery_auth.array())),
                      json::field("device", v.device),
                      json::field("device_credential", json::bytes(v.device_credential.array())));
}
template <json::SelfOf<CreatePairSessionRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("session_id", json::bytes(v.session_id)),
                      json::field("direction", v.direction));
}
template <json::SelfOf<PairClaimRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("claim", v.claim));
}

// A request body written into one allocation of its exact size, so that no reallocation leaves a
// copy of the secret behind. Fails only on text that is not valid UTF-8 (the checks above refuse
// such names).
template <class Request>
[[nodiscard]] tl::expected<std::string, json::Error> secret_request_body(const Request& r) {
  std::string out;
  out.reserve(static_cast<std::size_t>(json::json_size(r)));
  if (auto w = json::write_json(out, r); !w) {
    wipe_string(out);
    return tl::unexpected(std::move(w.error()));
  }
  return out;
}

}  // namespace zorvane::crypto
