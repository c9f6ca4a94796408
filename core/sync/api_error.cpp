#include "core/sync/api_error.hpp"

#include <array>

namespace zorvane {
namespace {

struct CodeWords {
  std::string_view name;
  std::string_view wire;
};

// Indexed by the numeric value of ApiErrorCode.
constexpr std::array<CodeWords, 18> kCodeWords{{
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

const CodeWords& words_of(ApiErrorCode code) noexcept {
  const auto i = static_cast<std::size_t>(code);
  return kCodeWords[i < kCodeWords.size() ? i : kCodeWords.size() - 1];
}

}  // namespace

std::string_view api_error_code_name(ApiErrorCode code) noexcept { return words_of(code).name; }

std::string_view api_error_code_wire(ApiErrorCode code) noexcept { return words_of(code).wire; }

ApiErrorCode api_error_code_from_wire(std::string_view word) noexcept {
  // Unknown (the last entry) has no wire word of its own: "unknown" must not read as a known code.
  for (std::size_t i = 0; i + 1 < kCodeWords.size(); ++i) {
    if (kCodeWords[i].wire == word) return static_cast<ApiErrorCode>(i);
  }
  return ApiErrorCode::Unknown;
}

ApiErrorCode api_error_code_for_status(std::uint16_t status) noexcept {
  switch (status) {
    case 400: return ApiErrorCode::BadRequest;
    case 401: return ApiErrorCode::Unauthorized;
    case 403: return ApiErrorCode::Forbidden;
    case 404: return ApiErrorCode::NotFound;
    case 409: return ApiErrorCode::Conflict;
    case 413: return ApiErrorCode::TooLarge;
    case 429: return ApiErrorCode::RateLimited;
    default: return ApiErrorCode::Internal;
  }
}

std::string api_status_and_code(const ApiError& e) {
  return std::to_string(e.status) + " (" + std::string(api_error_code_name(e.code)) + ")";
}

std::string ApiError::message() const {
  switch (kind) {
    case Kind::Api:
      return "server returned " + api_status_and_code(*this);
    case Kind::Network: return "network error: " + text;
    case Kind::Malformed: return "malformed server response: " + text;
  }
  return "network error: " + text;
}

}  // namespace zorvane
