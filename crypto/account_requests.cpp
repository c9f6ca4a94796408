/*
 * Builds the account, device-token and recovery requests from their parts, and tests fields
 * against the protocol's limits. A create function that takes a raw credential checks its length
 * before turning it into a fixed 32-byte key. The check functions can also be run on a request
 * that was put together elsewhere. The first failure is returned as a ProtoError, so the order of
 * the tests decides which error a caller sees.
 */
#include "crypto/account_requests.hpp"

#include "base/expected_macros.hpp"
#include "proto/ids.hpp"
#include "proto/sync_item.hpp"
#include "proto/text.hpp"

namespace zorvane::crypto {
namespace {

// Counts scalar values up to `max + 1`; none on invalid UTF-8 or (when asked) a control character.
std::optional<std::size_t> count_chars(std::string_view text, bool refuse_controls) {
  std::size_t pos = 0;
  std::size_t n = 0;
  // Empty text skips the loop and gives 0, not nullopt; next_utf8 is what moves pos on.
  while (pos < text.size()) {
    const auto c = base::next_utf8(text, pos);
    if (!c || (refuse_controls && proto::is_control_char(*c))) return std::nullopt;
    ++n;
  }
  return n;
}

// The limit is in characters, not bytes: 128 two-byte letters take 256 bytes and still fit a limit
// of 128. Empty text counts 0 and is refused.
bool chars_within(std::string_view text, std::size_t max, bool refuse_controls) {
  const auto n = count_chars(text, refuse_controls);
  return n && *n >= 1 && *n <= max;
}

}  // namespace

tl::expected<void, ProtoError> check_device_name(std::string_view name) {
  if (!chars_within(name, 128, true)) return tl::unexpected(ProtoError::invalid("device name"));
  return {};
}

tl::expected<void, ProtoError> check_device_platform(std::string_view platform) {
  if (!chars_within(platform, 32, true)) {
    return tl::unexpected(ProtoError::invalid("device platform"));
  }
  return {};
}

tl::expected<void, ProtoError> check_device_info(const DeviceRecord& device) {
  if (!proto::is_valid_id(device.id)) return tl::unexpected(ProtoError::invalid("device id"));
  if (auto r = check_device_name(device.name); !r) return r;
  if (!chars_within(device.platform, 32, false)) {
    return tl::unexpected(ProtoError::invalid("device platform"));
  }
  return {};
}

}  // namespace zorvane::crypto

namespace zorvane::crypto {
namespace {

tl::expected<void, ProtoError> check_len32(Bytes b) {
  if (b.size() != 32) return tl::unexpected(ProtoError::invalid_length(32, b.size()));
  return {};
}

// Run check_len32 first: first<32>() requires at least 32 bytes, and would silently drop the tail
// of a longer input.
Key32 key_of(Bytes b) { return Key32(b.first<32>()); }

}  // namespace

tl::expected<DeviceTokenRequest, ProtoError> DeviceTokenRequest::create(std::string_view device_id,
                                                                        Bytes device_credential) {
  if (!proto::is_valid_id(device_id)) return tl::unexpected(ProtoError::invalid("device id"));
  ZV_TRY(check_len32(device_credential));
  DeviceTokenRequest req{std::string(device_id), key_of(device_credential)};
  // Repeats the id test on the finished request, so a rule added to check_device_token_request
  // also holds here.
  ZV_TRY(check_device_token_request(req));
  return req;
}

tl::expected<CreateAccountRequest, ProtoError> CreateAccountRequest::create(
    DeviceRecord device, Bytes device_credential) {
  // The device must be tested before it is moved from below. This is the same test as in
  // check_create_account_request, which is not called here, so a rule added there must be added
  // here too.
  ZV_TRY(check_device_info(device));
  ZV_TRY(check_len32(device_credential));
  return CreateAccountRequest{std::move(device), key_of(device_credential)};
}

// The secret serves only to derive the locator and is not itself put in the request.
RecoverySetRequest RecoverySetRequest::create(const NewRecovery& recovery) {
  return RecoverySetRequest{derive_recovery_locator(recovery.secret), recovery.recovery_auth,
                            recovery.wrapped_dk_recovery.to_bytes()};
}

tl::expected<RecoveryJoinRequest, ProtoError> RecoveryJoinRequest::from_code(
    const RecoverySecret& secret, DeviceRecord device, Bytes device_credential) {
  // The locator and authenticator are 32 bytes by type; the device comes before the credential.
  ZV_TRY(check_device_info(device));
  ZV_TRY(check_len32(device_credential));
  RecoveryJoinRequest req{derive_recovery_locator(secret), derive_recovery_keys(secret).recovery_auth,
                          std::move(device), key_of(device_credential)};
  ZV_TRY(check_recovery_join_request(req));
  return req;
}

tl::expected<void, ProtoError> check_device_token_request(const DeviceTokenRequest& r) {
  if (!proto::is_valid_id(r.device_id)) return tl::unexpected(ProtoError::invalid("device id"));
  return {};  // the credential is a 32-byte array by construction
}

tl::expected<void, ProtoError> check_create_account_request(const CreateAccountRequest& r) {
  return check_device_info(r.device);
}

tl::expected<void, ProtoError> check_recovery_join_request(const RecoveryJoinRequest& r) {
  return check_device_info(r.device);  // locator, authenticator and credential are 32 bytes by type
}

tl::expected<void, ProtoError> check_pairing_message(
    const std::optional<std::vector<std::uint8_t>>& claim,
    const std::optional<std::vector<std::uint8_t>>& answer,
    const std::optional<std::vector<std::uint8_t>>& reveal,
    const std::optional<std::vector<std::uint8_t>>& delivery) {
  // An absent message is skipped, so four absent ones pass. Pointers avoid copying the vectors.
  for (const auto* m : {&claim, &answer, &reveal, &delivery}) {
    if (!m->has_value()) continue;
    const auto& b = **m;
    // The size is tested first, so an oversized message never reaches the shape check.
    if (b.size() > kMaxPairMessageBytes) return tl::unexpected(ProtoError::too_large("pairing message"));
    if (auto r = proto::check_envelope_shape(b); !r) return r;
  }
  return {};
}

tl::expected<void, ProtoError> check_recovery_join_response(std::string_view account_id,
                                                            Bytes wrapped_dk_recovery) {
  if (!proto::is_valid_id(account_id)) return tl::unexpected(ProtoError::invalid("account id"));
  if (auto r = proto::check_envelope_shape(wrapped_dk_recovery); !r) return r;
  // An envelope that passes the shape check can still have the wrong length: 72 bytes would give
  // invalid_length(73, 72).
  if (wrapped_dk_recovery.size() != 73) {
    return tl::unexpected(ProtoError::invalid_length(73, wrapped_dk_recovery.size()));
  }
  return {};
}

}  // namespace zorvane::crypto
