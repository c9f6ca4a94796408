/*
 * Pins the wire words, display texts and conversions of the error types in errors.hpp, so that a
 * changed word or mapping shows up as a failed test. The tests climb the layers: the code tables
 * first, then ApiError, then AccountError and SyncError, which can be made from an ApiError, and
 * then SyncDownloadError, which can hold a SyncError. The longer tests walk a table of cases with
 * EXPECT checks, which go on after a failure, so one bad row does not hide the others.
 */
#include "core/util/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane {
namespace {

// Stands in for the lower layers' errors, which only need a display text here.
struct FakeLowerError {
  std::string text;
  [[nodiscard]] std::string message() const { return text; }
};

TEST(ApiErrorCode, WireWordsAndNamesRoundTrip) {
  // Ends at 16 (Internal), the last code with a wire word of its own; a code added later is
  // covered only once this bound is raised.
  for (int i = 0; i <= 16; ++i) {
    const auto code = static_cast<ApiErrorCode>(i);
    EXPECT_EQ(api_error_code_from_wire(api_error_code_wire(code)), code) << i;
  }
  // The round trip would accept a word misspelt alike in both directions, so a few words and names
  // are spelt out.
  EXPECT_EQ(api_error_code_wire(ApiErrorCode::NotFound), "not_found");
  EXPECT_EQ(api_error_code_name(ApiErrorCode::NotFound), "NotFound");
  EXPECT_EQ(api_error_code_wire(ApiErrorCode::EnrollPermitInvalid), "enroll_permit_invalid");
  EXPECT_EQ(api_error_code_name(ApiErrorCode::PairSessionLocked), "PairSessionLocked");
  EXPECT_EQ(static_cast<int>(ApiErrorCode::Unknown), 17);
}

TEST(ApiErrorCode, AnyOtherWordIsUnknown) {
  // Near misses of a real word: the enumerator's name, upper case, and a trailing space, which
  // shows that nothing is trimmed or folded before the comparison.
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
  // Both calls pass 404: without a body code it gives NotFound, and here the body's BlobMissing
  // wins over it.
  EXPECT_EQ(ApiError::from_status(404, ApiErrorCode::BlobMissing).code, ApiErrorCode::BlobMissing);
}

TEST(ApiError, DisplaysTheCodeNameNotTheWireWord) {
  EXPECT_EQ(ApiError::api(404, ApiErrorCode::NotFound).message(), "server returned 404 (NotFound)");
  EXPECT_EQ(ApiError::api(429, ApiErrorCode::RateLimited, 30).message(), "server returned 429 (RateLimited)");
  EXPECT_EQ(ApiError::network("connection refused").message(), "network error: connection refused");
  EXPECT_EQ(ApiError::malformed("device list too large").message(),
            "malformed server response: device list too large");
}

// How the server's answers end up as account errors.
TEST(AccountError, FromApiErrorTable) {
  using K = AccountError::Kind;
  using C = ApiErrorCode;
  // `text` and `display` are compared separately because message() adds the kind's prefix to the
  // carried text; a kind that carries nothing has an empty `text`.
  struct Case {
    const char* name;
    ApiError in;
    K kind;
    std::string text;
    std::string display;
  };
  // Two codes outrank the status, DevicePaused and DeviceLimitReached: 403 with DevicePaused gives
  // Server, while 403 with Forbidden gives RegistrationClosed. In the carried text the code's name
  // follows the status, as in "server answered 404 (NotFound)", but Internal and Unknown leave it
  // out, so 500 gives just "server answered 500".
  const Case cases[] = {
      {"400 bad_request", ApiError::api(400, C::BadRequest), K::InvalidInput, "server answered 400 (BadRequest)",
       "invalid input: server answered 400 (BadRequest)"},
      {"413 too_large", ApiError::api(413, C::TooLarge), K::TooLarge, "server answered 413 (TooLarge)",
       "request too large: server answered 413 (TooLarge)"},
      {"code wins over status (paused)", ApiError::api(403, C::DevicePaused), K::Server, "this device is paused",
       "server error: this device is paused"},
      {"code wins over status (seat)", ApiError::api(409, C::DeviceLimitReached), K::Server,
       "the account has no free device seat", "server error: the account has no free device seat"},
      {"403 any other", ApiError::api(403, C::Forbidden), K::RegistrationClosed, "",
       "registration is closed on this server"},
      {"401", ApiError::api(401, C::Unauthorized), K::Unauthorized, "", "unauthorized"},
      {"409", ApiError::api(409, C::Conflict), K::Conflict, "", "conflict"},
      {"500 no body", ApiError::from_status(500, std::nullopt), K::Server, "server answered 500",
       "server error: server answered 500"},
      {"404 no body", ApiError::from_status(404, std::nullopt), K::Server, "server answered 404 (NotFound)",
       "server error: server answered 404 (NotFound)"},
      {"418 quota", ApiError::api(418, C::QuotaExceeded), K::Server, "server answered 418 (QuotaExceeded)",
       "server error: server answered 418 (QuotaExceeded)"},
      {"502 unknown word", ApiError::from_status(502, api_error_code_from_wire("teapot")), K::Server,
       "server answered 502", "server error: server answered 502"},
      {"transport", ApiError::network("timed out"), K::Network, "timed out", "network error: timed out"},
      {"unreadable answer", ApiError::malformed("missing field `id` at line 1 column 2"), K::Server,
       "missing field `id` at line 1 column 2", "server error: missing field `id` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    const AccountError e = AccountError::from_api_error(c.in);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.text, c.text) << c.name;
    EXPECT_EQ(e.message(), c.display) << c.name;
  }
}

TEST(AccountError, RateLimitedShowsTheDelayOnlyWhenKnown) {
  const auto with = AccountError::from_api_error(ApiError::api(429, ApiErrorCode::RateLimited, 30));
  EXPECT_EQ(with.kind, AccountError::Kind::RateLimited);
  // Comparing the optional with a plain number is false when it is empty, so this checks that the
  // delay is there and that it is 30.
  EXPECT_EQ(with.retry_after, 30u);
  EXPECT_EQ(with.message(), "rate limited, retry in 30s");
  // Unknown says nothing about rate limits, so it is the status 429 that leads to RateLimited
  // here.
  const auto without = AccountError::from_api_error(ApiError::api(429, ApiErrorCode::Unknown));
  EXPECT_EQ(without.retry_after, std::nullopt);
  EXPECT_EQ(without.message(), "rate limited");
}

TEST(AccountError, DisplayTexts) {
  using K = AccountError::Kind;
  struct Case { AccountError e; std::string display; };
  // Bare kinds work as rows through the implicit constructor. In the last row both prefixes stay,
  // because the store error's text is carried whole, its own "database error: " included.
  const Case cases[] = {
      {K::NotLoggedIn, "not logged in"},
      {K::AlreadyLoggedIn, "already logged in to another account; log out first"},
      {AccountError::invalid_server_url("no host"), "invalid server url: no host"},
      {AccountError::secret_store("locked"), "secret store error: locked"},
      {K::PairingServerChanged, "the pairing server changed"},
      {AccountError::from_crypto_error(FakeLowerError{"decryption failed"}), "crypto error: decryption failed"},
      {AccountError::from_store_error(FakeLowerError{"database error: disk I/O error"}),
       "local database error: database error: disk I/O error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.display);
  EXPECT_EQ(AccountError::from_store_error(FakeLowerError{"x"}).kind, K::LocalDb);
  EXPECT_EQ(static_cast<int>(K::PairingServerChanged), 14);
}

TEST(SyncError, WrappedErrorsKeepTheirOwnText) {
  EXPECT_EQ(SyncError(SyncError::Kind::NotLoggedIn).message(), "not logged in to sync");
  EXPECT_EQ(SyncError::missing_secret("data key").message(), "missing secret in the keychain: data key");
  EXPECT_EQ(SyncError::secret_store("stored token is not UTF-8").message(),
            "secret store error: stored token is not UTF-8");
  EXPECT_EQ(SyncError::invalid_server_url("bad scheme").message(), "invalid server url: bad scheme");
  // Unlike AccountError, which puts "local database error: " in front, SyncError shows a store
  // error's text with no prefix.
  EXPECT_EQ(SyncError::from_store_error(FakeLowerError{"item not found: X"}).message(), "item not found: X");
  // Relies on the implicit constructor from ApiError; the wrapped error is kept whole, so its
  // status can still be read below.
  const SyncError api = ApiError::api(401, ApiErrorCode::Unauthorized);
  EXPECT_EQ(api.kind, SyncError::Kind::Api);
  EXPECT_EQ(api.api.status, 401);
  EXPECT_EQ(api.message(), "server returned 401 (Unauthorized)");
}

TEST(SyncDownloadError, DisplayTexts) {
  using K = SyncDownloadError::Kind;
  struct Case { SyncDownloadError e; std::string display; };
  // The rows for Sync and Store are built from the error they wrap, since their text comes from
  // it. The SyncError around ApiError must be written out: C++ applies at most one user-defined
  // conversion implicitly, and ApiError to SyncDownloadError would take two.
  const Case cases[] = {
      {K::Cancelled, "download cancelled"},
      {K::OriginalUnavailable, "original unavailable"},
      {K::IntegrityFailed, "media integrity check failed"},
      {K::DiskSpace, "not enough disk space"},
      {K::StoreFailed, "could not store or mark downloaded files"},
      {K::InProgress, "download already in progress"},
      {SyncError(SyncError::Kind::NotLoggedIn), "not logged in to sync"},
      {SyncError(ApiError::network("reset")), "network error: reset"},
      {SyncDownloadError::from_store_error(FakeLowerError{"io error: disk full"}), "io error: disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.display);
}

TEST(ImageError, CodesAreTheDisplayTexts) {
  // message() is built from code(), so checking either one checks the same word.
  EXPECT_EQ(ImageError(ImageError::Kind::TooLarge).code(), "too_large");
  EXPECT_EQ(ImageError(ImageError::Kind::InvalidImage).message(), "invalid_image");
  EXPECT_EQ(ImageError(ImageError::Kind::UnsupportedFormat).message(), "unsupported_format");
}

}  // namespace
}  // namespace zorvane
