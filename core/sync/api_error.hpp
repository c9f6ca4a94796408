// The errors of the sync-server client: the error code of a server's answer and the error of one
// request, with their fixed display texts.
//
// The conventions of every layer's error type are in base/has_message.hpp. Every function
// here is pure and cannot fail; any thread may use them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvane {

// ---------------------------------------------------------------------------------------------
// ApiErrorCode: the error code of a sync-server answer. The numeric order is fixed.

enum class ApiErrorCode : std::uint8_t {
  Unauthorized = 0,
  Forbidden = 1,
  NotFound = 2,
  BadRequest = 3,
  Conflict = 4,
  TooLarge = 5,
  RateLimited = 6,
  BlobMissing = 7,
  QuotaExceeded = 8,
  DeviceLimitReached = 9,
  DevicePaused = 10,
  CloudSpaceFull = 11,
  PairSessionNotFound = 12,
  PairSessionClaimed = 13,
  PairSessionLocked = 14,
  EnrollPermitInvalid = 15,
  Internal = 16,
  Unknown = 17,  // any word the server sends that is none of the above
};

// The display name and the wire word of each code, indexed by its numeric value. Unknown's word
// "unknown" is only written; reading "unknown" gives Unknown because no other code has that word.
struct ApiErrorCodeWords {
  std::string_view name;
  std::string_view wire;
};
inline constexpr std::array<ApiErrorCodeWords, 18> kApiErrorCodeWords{{
    {"Unauthorized", "unauthorized"},
    {"Forbidden", "forbidden"},
    {"NotFound", "not_found"},
    {"BadRequest", "bad_request"},
    {"Conflict", "conflict"},
    {"TooLarge", "too_large"},
    {"RateLimited", "rate_limited"},
    {"BlobMissing", "blob_missing"},
    {"QuotaExceeded", "quota_exceeded"},
    {"DeviceLimitReached", "device_limit_reached"},
    {"DevicePaused", "device_paused"},
    {"CloudSpaceFull", "cloud_space_full"},
    {"PairSessionNotFound", "pair_session_not_found"},
    {"PairSessionClaimed", "pair_session_claimed"},
    {"PairSessionLocked", "pair_session_locked"},
    {"EnrollPermitInvalid", "enroll_permit_invalid"},
    {"Internal", "internal"},
    {"Unknown", "unknown"},
}};

// The seventeen (code, wire word) pairs of the known codes, for the JSON reader's word table.
[[nodiscard]] consteval std::array<std::pair<ApiErrorCode, std::string_view>, 17> api_error_code_word_pairs() {
  std::array<std::pair<ApiErrorCode, std::string_view>, 17> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {static_cast<ApiErrorCode>(i), kApiErrorCodeWords[i].wire};
  return out;
}

// The name used in messages: "NotFound", "DeviceLimitReached", "Unknown".
[[nodiscard]] std::string_view api_error_code_name(ApiErrorCode code) noexcept;

// The word on the wire: "not_found", "device_limit_reached". Unknown has no word of its own and
// gives "unknown".
[[nodiscard]] std::string_view api_error_code_wire(ApiErrorCode code) noexcept;

// Exact, case-sensitive comparison with the seventeen wire words; anything else (the empty text,
// "unknown" and "NotFound" included) is Unknown. Never fails.
[[nodiscard]] ApiErrorCode api_error_code_from_wire(std::string_view word) noexcept;

// The code implied by an HTTP status when the answer has no readable error body: 400 BadRequest,
// 401 Unauthorized, 403 Forbidden, 404 NotFound, 409 Conflict, 413 TooLarge, 429 RateLimited,
// every other status Internal.
[[nodiscard]] ApiErrorCode api_error_code_for_status(std::uint16_t status) noexcept;

// ---------------------------------------------------------------------------------------------
// ApiError: the error of one sync-server request.

struct ApiError {
  enum class Kind : std::uint8_t {
    Api,        // the server refused: "server returned {status} ({code name})"
    Network,    // no answer that could be judged: "network error: {text}"
    Malformed,  // a successful answer that could not be read: "malformed server response: {text}"
  };

  Kind kind = Kind::Network;
  // Api only.
  std::uint16_t status = 0;
  ApiErrorCode code = ApiErrorCode::Internal;
  std::optional<std::uint64_t> retry_after;  // seconds to wait, when the answer gave them
  // Api only: the monotonic instant at which the request began (the sync engine uses it when the
  // device is reported paused). Not part of the display text.
  std::chrono::steady_clock::time_point started{};
  // Network and Malformed.
  std::string text;

  [[nodiscard]] static ApiError api(std::uint16_t status, ApiErrorCode code,
                                    std::optional<std::uint64_t> retry_after = std::nullopt,
                                    std::chrono::steady_clock::time_point started = {}) {
    ApiError e;
    e.kind = Kind::Api;
    e.status = status;
    e.code = code;
    e.retry_after = retry_after;
    e.started = started;
    return e;
  }
  // A refused request: the code of the answer's error body when it read, else the status's own.
  [[nodiscard]] static ApiError from_status(std::uint16_t status, std::optional<ApiErrorCode> body_code,
                                            std::optional<std::uint64_t> retry_after = std::nullopt,
                                            std::chrono::steady_clock::time_point started = {}) {
    return api(status, body_code ? *body_code : api_error_code_for_status(status), retry_after, started);
  }
  [[nodiscard]] static ApiError network(std::string text) { return with_text(Kind::Network, std::move(text)); }
  [[nodiscard]] static ApiError malformed(std::string text) { return with_text(Kind::Malformed, std::move(text)); }

  [[nodiscard]] std::string message() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  [[nodiscard]] static ApiError with_text(Kind k, std::string text) {
    ApiError e;
    e.kind = k;
    e.text = std::move(text);
    return e;
  }
};

// "{status} ({code name})", as in "server returned 404 (NotFound)".
[[nodiscard]] std::string api_status_and_code(const ApiError& e);

}  // namespace zorvane
