/*
 * Checks how AccountError is built from server answers, transport failures and lower-layer errors,
 * and what text it shows. Two tests walk tables of inputs with their expected display strings, and
 * a third covers the retry delay of a rate-limited answer. The expected strings are written out in
 * full, so a change to a prefix or to a detail's wording fails here.
 */
#include "core/sync/account_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane {
namespace {

// Stands in for the lower layers' errors, which only need a display text here.
struct FakeLowerError {
  // Handed back unchanged by message(), so a test picks the exact wording that must reappear after
  // the account error's prefix.
  std::string text;
  [[nodiscard]] std::string message() const { return text; }
};

// How the server's answers end up as account errors.
TEST(AccountError, FromApiErrorTable) {
  using K = AccountError::Kind;
  using C = ApiErrorCode;
  struct Case {
    const char* name;
    ApiError in;
    K kind;
    // The detail alone, without the kind's prefix. It is empty for kinds that show a fixed phrase,
    // such as Conflict, whose display is just "conflict".
    std::string text;
    std::string display;
  };
  // The specific code is judged before the status: 403 with DevicePaused gives Server, while 403
  // with Forbidden gives RegistrationClosed. With no code in the body the status may still supply
  // one, so a bare 404 reads "(NotFound)" but a bare 500 has no parentheses.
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
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which one failed.
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.text, c.text) << c.name;
    EXPECT_EQ(e.message(), c.display) << c.name;
  }
}

TEST(AccountError, RateLimitedShowsTheDelayOnlyWhenKnown) {
  const auto with = AccountError::from_api_error(ApiError::api(429, ApiErrorCode::RateLimited, 30));
  EXPECT_EQ(with.kind, AccountError::Kind::RateLimited);
  EXPECT_EQ(with.retry_after, 30u);
  EXPECT_EQ(with.message(), "rate limited, retry in 30s");
  // Status 429 is enough to be shown as rate limited even when the code is Unknown; with no delay
  // given, the ", retry in" part is dropped.
  const auto without = AccountError::from_api_error(ApiError::api(429, ApiErrorCode::Unknown));
  EXPECT_EQ(without.retry_after, std::nullopt);
  EXPECT_EQ(without.message(), "rate limited");
}

TEST(AccountError, DisplayTexts) {
  using K = AccountError::Kind;
  struct Case { AccountError e; std::string display; };
  // Rows with a bare Kind rely on its implicit conversion to AccountError. The store row shows
  // that the lower error's text is kept whole, so "database error: " stays behind the added "local
  // database error: ".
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
  // Pins the enumerator's number, so adding, removing or moving a kind in a way that shifts it
  // fails here.
  EXPECT_EQ(static_cast<int>(K::PairingServerChanged), 14);
}

}  // namespace
}  // namespace zorvane
