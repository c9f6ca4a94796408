/*
 * Table tests of the account client's three functions, with no server involved. Each table pairs
 * an input with the exact text or result expected, and the case name is attached to each check so
 * that a failure points to its row.
 */
#include "core/account/account_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::account {
namespace {

using namespace std::chrono_literals;

// A valid id of 26 characters. The bad ids below each differ from it in one respect: the last
// character dropped, a first character of 8, or a U at the end.
constexpr std::string_view kAccount = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST(CheckAccountAnswer, IdAndTokenMustBeOfTheirForm) {
  // The longest token that passes; one more "x" makes the 1,025 bytes that must fail, so both
  // sides of the limit are covered.
  const std::string longest(1024, 'x');
  struct Case {
    const char* name;
    std::string account_id;
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {"valid", std::string(kAccount), "tok-EN_1~", true},
      {"token of exactly 1024 visible bytes", std::string(kAccount), longest, true},
      {"token of 1025 bytes", std::string(kAccount), longest + "x", false},
      {"empty token", std::string(kAccount), "", false},
      {"token with a space", std::string(kAccount), "a b", false},
      {"token with a line break", std::string(kAccount), "a\r\nX-Evil: 1", false},
      {"token with a byte above ASCII", std::string(kAccount), "a\xc3\xa9", false},
      {"short account id", "01ARZ3NDEKTSV4RRFFQ69G5FA", "t", false},
      {"account id starting above 7", "81ARZ3NDEKTSV4RRFFQ69G5FAV", "t", false},
      {"account id with a letter outside the alphabet", "01ARZ3NDEKTSV4RRFFQ69G5FAU", "t", false},
  };
  for (const Case& c : cases) {
    auto got = check_account_answer(c.account_id, c.token);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message(), "server error: malformed account answer") << c.name;
    }
  }
}

// Three rows share status 409 and only the code tells them apart: a full account keeps its own
// message, while a conflict and an unknown code both mean the id is taken. The other rows show
// that different errors go through unchanged.
TEST(MapRegisterConflict, ATakenDeviceIdIsItsOwnConflict) {
  struct Case {
    const char* name;
    ApiError in;
    std::string display;
  };
  const Case cases[] = {
      {"409 conflict", ApiError::api(409, ApiErrorCode::Conflict), "server error: device id already registered; try again"},
      {"409 without a known code", ApiError::api(409, ApiErrorCode::Unknown),
       "server error: device id already registered; try again"},
      {"409 no free seat", ApiError::api(409, ApiErrorCode::DeviceLimitReached),
       "server error: the account has no free device seat"},
      {"403 is not a conflict", ApiError::api(403, ApiErrorCode::Forbidden), "registration is closed on this server"},
      {"network", ApiError::network("error sending request"), "network error: error sending request"},
  };
  for (const Case& c : cases) EXPECT_EQ(map_register_conflict(c.in).message(), c.display) << c.name;
}

TEST(WithHostFingerprint, BuildsAccountClientsOrSaysWhyNot) {
  // Seven seconds differs from the default of 30, so the check at the end proves that the
  // context's timeout reached the client.
  const AccountContext context{7s};
  const base::Fingerprint fp{};
  struct Case {
    const char* name;
    std::string url;
    bool pinned;
    std::string base_or_error;
  };
  // The first row covers the normalising in one go: outer blanks are trimmed, scheme and host
  // become lower case, and the default port 443 and the last slash go, while the path stays.
  const Case cases[] = {
      {"unpinned https", " HTTPS://Example.com:443/sync/ ", false, "https://example.com/sync"},
      {"plain http on a private address", "http://192.168.1.20:8080/", false, "http://192.168.1.20:8080"},
      {"pinned https", "https://192.168.1.2:8443", true, "https://192.168.1.2:8443"},
      {"pinned plain http", "http://192.168.1.2", true, "invalid server url: a LAN host fingerprint needs an https:// server"},
      {"no scheme", "example.com", false, "invalid server url: server URL must start with https://"},
      {"public plain http", "http://192.0.2.7", false,
       "invalid server url: plain http:// is only allowed for localhost, private/link-local addresses and *.local hosts; "
       "use https://"},
  };
  for (const Case& c : cases) {
    // base_or_error serves both outcomes. A URL that is accepted against expectation still fails,
    // because its base URL then differs from the error text.
    auto got = with_host_fingerprint(context, c.url, c.pinned ? std::optional(fp) : std::nullopt);
    if (!got) {
      EXPECT_EQ(got.error().message(), c.base_or_error) << c.name;
      continue;
    }
    EXPECT_EQ(got->base_url, c.base_or_error) << c.name;
    EXPECT_EQ(got->client.request_timeout(), 7s) << c.name;
    EXPECT_EQ(got->client.pinned_tls() != nullptr, c.pinned) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::account
