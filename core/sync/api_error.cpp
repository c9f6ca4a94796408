/*
 * Converts error codes to names and wire words and back, and builds the display text of an
 * ApiError. Both lookups read one table, indexed by the code's numeric value, so table order and
 * enum order must agree. For a server refusal, message() takes the status and code name from
 * api_status_and_code; the other kinds append the stored text.
 */
#include "core/sync/api_error.hpp"

#include <array>

namespace zorvane {
namespace {

const ApiErrorCodeWords& words_of(ApiErrorCode code) noexcept {
  const auto i = static_cast<std::size_t>(code);
  // A value past the table, such as 40, falls back to index 17, Unknown, instead of reading out of
  // bounds.
  return kApiErrorCodeWords[i < kApiErrorCodeWords.size() ? i : kApiErrorCodeWords.size() - 1];
}

}  // namespace

std::string_view api_error_code_name(ApiErrorCode code) noexcept { return words_of(code).name; }

std::string_view api_error_code_wire(ApiErrorCode code) noexcept { return words_of(code).wire; }

ApiErrorCode api_error_code_from_wire(std::string_view word) noexcept {
  // Unknown (the last entry) has no wire word of its own: "unknown" must not read as a known code.
  for (std::size_t i = 0; i + 1 < kApiErrorCodeWords.size(); ++i) {
    if (kApiErrorCodeWords[i].wire == word) return static_cast<ApiErrorCode>(i);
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
  // Reached when kind holds none of the three enumerators; without it the function would end with
  // no return value.
  return "network error: " + text;
}

}  // namespace zorvane
