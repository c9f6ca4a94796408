// The sync server's endpoints: operations, blobs and media limits; device tokens, devices and
// usage; pair sessions. Each is one request on an ApiClient (api_client.hpp) returning its answer
// record or an ApiError; none retries, waits, renews a token or touches the store.
//
// Ids that fill a path segment are checked before anything is sent: a device or blob id must be a
// valid id, a pair-session id the 22-character base64url of 16 bytes; otherwise the call fails
// with ApiError::Network "builder error". A bearer token with bytes a header may not hold fails the
// same way. Bodies the server sends are read under a ceiling; one over it is the malformed-response
// error "response body too large".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected_macros.hpp"
#include "core/sync/api_client.hpp"
#include "core/sync/ops_records.hpp"
#include "core/sync/pair_records.hpp"
#include "core/sync/server_records.hpp"
#include "base/cancel.hpp"
#include "crypto/account_requests.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::sync {

// Answer ceilings. The ops page ceiling lies well above the largest legal page (500 operations
// whose items are at most 1.5 MiB, written in base64url).
inline constexpr std::size_t kOpsPageCeiling = std::size_t{1280} << 20;
inline constexpr std::size_t kSmallAnswerCeiling = std::size_t{16} << 20;  // push answer, info, usage
inline constexpr std::size_t kAccountAnswerCap = 65536;                    // token, account, recovery join
inline constexpr std::size_t kDeviceListCap = 262144;
inline constexpr std::size_t kPairSessionCap = 65536;

// ---- Operations, blobs, media limits --------------------------------------------------------------

[[nodiscard]] Task<tl::expected<PostOpsResponse, ApiError>> push_ops(const ApiClient& client, std::string token,
                                                                      std::vector<OpWire> ops);

struct CursorExpired {
  friend bool operator==(const CursorExpired&, const CursorExpired&) = default;
};
// No history; history without an upper bound; history up to `through`.
struct PullHistory {
  bool history = false;
  std::optional<std::uint64_t> through;
};
using PullOutcome = std::variant<GetOpsResponseWire, CursorExpired>;

// GET /v0/ops?after=…[&limit=…][&history=true][&through=…]; a 409 whose code is "cursor_expired"
// is CursorExpired, any other 409 the body's code or Conflict.
[[nodiscard]] Task<tl::expected<PullOutcome, ApiError>> pull_ops(const ApiClient& client, std::string token,
                                                                  std::uint64_t after,
                                                                  std::optional<std::uint32_t> limit,
                                                                  PullHistory history);

[[nodiscard]] Task<tl::expected<void, ApiError>> put_blob(const ApiClient& client, std::string token,
                                                          std::string blob_id, std::string sealed);
// The stored size from "content-length", when the answer gives a valid one.
[[nodiscard]] Task<tl::expected<std::optional<std::uint64_t>, ApiError>> head_blob(const ApiClient& client,
                                                                                    std::string token,
                                                                                    std::string blob_id);
// None for no media support: a 404, a protocol other than "v0", or no "media-v1" feature.
[[nodiscard]] Task<tl::expected<std::optional<MediaServerInfo>, ApiError>> fetch_media_server_info(
    const ApiClient& client);

// ---- Device token, devices, usage -----------------------------------------------------------------

[[nodiscard]] Task<tl::expected<DeviceTokenResponse, ApiError>> request_device_token(
    const ApiClient& client, crypto::DeviceTokenRequest request);
[[nodiscard]] Task<tl::expected<void, ApiError>> delete_device(const ApiClient& client, std::string token,
                                                               std::string device_id);
[[nodiscard]] Task<tl::expected<AccountUsageResponse, ApiError>> fetch_usage(const ApiClient& client,
                                                                              std::string token);

// ---- Pair sessions --------------------------------------------------------------------------------

// None when `cancel` fired first (the request is abandoned where it stands).
[[nodiscard]] Task<std::optional<tl::expected<void, ApiError>>> create_pair_session(
    const ApiClient& client, crypto::CreatePairSessionRequest request, base::CancelToken cancel);
[[nodiscard]] Task<tl::expected<void, ApiError>> pair_session_create_authorised(
    const ApiClient& client, std::string token, crypto::CreatePairSessionRequest request);
[[nodiscard]] Task<std::optional<tl::expected<void, ApiError>>> post_pair_claim(
    const ApiClient& client, std::string session_id, crypto::PairClaimRequest request, base::CancelToken cancel);
// `json_body`: the action's body as compact JSON (a one-key message body or DeviceInfo), or none.
[[nodiscard]] Task<tl::expected<void, ApiError>> pair_session_action(const ApiClient& client,
                                                                     std::string session_id,
                                                                     PairSessionAction action,
                                                                     std::optional<std::string> token,
                                                                     std::optional<std::string> json_body);
// The session's messages; a present message over 4096 bytes, under 41 or not of envelope version
// 0 fails the poll as a malformed answer with the check's text (crypto::check_pairing_message).
[[nodiscard]] Task<tl::expected<PairSessionResponse, ApiError>> poll_pair_session(const ApiClient& client,
                                                                                   std::string session_id,
                                                                                   std::optional<std::string> token);
[[nodiscard]] Task<tl::expected<void, ApiError>> delete_pair_session(const ApiClient& client,
                                                                     std::string session_id,
                                                                     std::optional<std::string> token);

// ---- Shared steps ---------------------------------------------------------------------------------

// Takes `started`, sends, and judges the answer (send_api_request).
[[nodiscard]] Task<tl::expected<ApiResponse, ApiError>> send_judged(const ApiClient& client, ApiRequest request);

// Reads the body under `cap` and then as R: over the cap "response body too large", a read failure
// the network error, a parse failure the malformed-response error of malformed_json_message.
template <class R>
Task<tl::expected<R, ApiError>> read_record(ApiResponse& response, std::size_t cap) {
  ZV_CO_ASSIGN_OR_RETURN(auto body, co_await read_api_body(response, cap));
  if (!body) co_return tl::unexpected(ApiError::malformed(std::string(kBodyTooLarge)));
  ZV_CO_ASSIGN_OR_RETURN(auto parsed, R::from_json(*body), ApiError::malformed(malformed_json_message(error)));
  co_return std::move(parsed);
}

}  // namespace zorvane::sync
