/*
 * Checks the conversions between error codes, wire words and HTTP statuses, and the exact display
 * texts of ApiError. Expected texts are written out as literals, so a changed prefix in message()
 * fails here.
 */
#include "core/sync/api_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane {
namespace {

TEST(ApiErrorCode, WireWordsAndNamesRoundTrip) {
  // 0 to 16 are the known codes. Unknown (17) is left out because the reader skips its word; the
  // next test covers it.
  for (int i = 0; i <= 16; ++i) {
    const auto code = static_cast<ApiErrorCode>(i);
    EXPECT_EQ(api_error_code_from_wire(api_error_code_wire(code)), code) << i;
  }
  EXPECT_EQ(api_error_code_wire(ApiErrorCode::NotFound), "not_found");
  EXPECT_EQ(api_error_code_name(ApiErrorCode::NotFound), "NotFound");
  EXPECT_EQ(api_error_code_wire(ApiErrorCode::EnrollPermitInvalid), "enroll_permit_invalid");
  EXPECT_EQ(api_error_code_name(ApiErrorCode::PairSessionLocked), "PairSessionLocked");
  EXPECT_EQ(static_cast<int>(ApiErrorCode::Unknown), 17);
}

TEST(ApiErrorCode, AnyOtherWordIsUnknown) {
  // Near misses in case, a trailing space and the display name show that matching is exact, with
  // no trimming or case folding.
  for (std::string_view w : {"", "unknown", "NotFound", "NOT_FOUND", "not_found ", "cursor_expired"}) {
    EXPECT_EQ(api_error_code_from_wire(w), ApiErrorCode::Unknown) << w;
  }
}

TEST(ApiErrorCode, CodeForStatusWithoutBody) {
  struct Case { std::uint16_t status; ApiErrorCode code; };
  const Case cases[] = {
      {400, ApiErrorCode::BadRequest}, {401, ApiErrorCode::Unauthorized}, {403, ApiErrorCode::Forbidden},
      {404, ApiErrorCode::NotFound},   {409, ApiErrorCode::Conflict},     {413, ApiErrorCode::TooLarge},
      {429, ApiErrorCode::RateLimited}, {500, ApiErrorCode::Internal},    {302, ApiErrorCode::Internal},
      {418, ApiErrorCode::Internal},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_code_for_status(c.status), c.code) << c.status;
  EXPECT_EQ(ApiError::from_status(404, std::nullopt).code, ApiErrorCode::NotFound);
  // The body's code wins over the status: 404 alone gives NotFound, as the line above checks.
  EXPECT_EQ(ApiError::from_status(404, ApiErrorCode::BlobMissing).code, ApiErrorCode::BlobMissing);
}

TEST(ApiError, DisplaysTheCodeNameNotTheWireWord) {
  EXPECT_EQ(ApiError::api(404, ApiErrorCode::NotFound).message(), "server returned 404 (NotFound)");
  // The retry delay of 30 seconds is stored in the error but leaves the text unchanged.
  EXPECT_EQ(ApiError::api(429, ApiErrorCode::RateLimited, 30).message(), "server returned 429 (RateLimited)");
  EXPECT_EQ(ApiError::network("connection refused").message(), "network error: connection refused");
  EXPECT_EQ(ApiError::malformed("device list too large").message(),
            "malformed server response: device list too large");
}

}  // namespace
}  // namespace zorvane
