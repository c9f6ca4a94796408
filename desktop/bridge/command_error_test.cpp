/*
 * Checks the mapping from account errors to command errors, and the list of known codes. Each
 * error is mapped, its code looked up in that list, and its JSON compared as whole text. A mapped
 * code that is missing from the list therefore fails here as well as a wrong word or message.
 */
#include "desktop/bridge/command_error.hpp"

#include <gtest/gtest.h>

namespace zorvane::desktop::ipc {
namespace {

using K = AccountError::Kind;

TEST(CommandError, FromAccountErrorByKind) {
  struct Case {
    AccountError error;
    // The exact text, so key order counts, and so does the absence of optional keys: a wait of 30
    // adds "retryAfter":30, an unknown wait adds nothing.
    std::string json;
  };
  const Case cases[] = {
      {AccountError(K::NotLoggedIn), R"({"code":"not_logged_in","message":"not logged in"})"},
      {AccountError::invalid_server_url("plain http:// is only allowed for localhost; use https://"),
       R"({"code":"http_not_allowed","message":"plain http:// is only allowed for localhost; use https://"})"},
      // Shorter than the 13-byte opening: never http_not_allowed.
      {AccountError::invalid_server_url("plain http:/"), R"({"code":"invalid_server_url","message":"plain http:/"})"},
      {AccountError::invalid_server_url("empty"), R"({"code":"invalid_server_url","message":"empty"})"},
      {AccountError::invalid_input("bad code"), R"({"code":"bad_request","message":"bad code"})"},
      {AccountError::too_large("list"), R"({"code":"too_large","message":"list"})"},
      {AccountError(K::RegistrationClosed),
       R"({"code":"forbidden","message":"registration is closed on this server"})"},
      {AccountError::rate_limited(std::nullopt), R"({"code":"rate_limited","message":"rate limited"})"},
      {AccountError::rate_limited(30),
       R"({"code":"rate_limited","message":"rate limited, retry in 30s","retryAfter":30})"},
      {AccountError::server("the account has no free device seat"),
       R"({"code":"device_limit_reached","message":"server error: the account has no free device seat"})"},
      {AccountError::server("boom"), R"({"code":"server","message":"server error: boom"})"},
      {AccountError::network("reset"), R"({"code":"network","message":"network error: reset"})"},
      {AccountError::secret_store("locked"), R"({"code":"secret","message":"secret store error: locked"})"},
      {AccountError::local_db("full"), R"({"code":"local","message":"local database error: full"})"},
      {AccountError(K::PairingServerChanged),
       R"({"code":"pairing_server_changed","message":"the pairing server changed"})"},
  };
  for (const auto& c : cases) {
    const CommandError e = CommandError::from_account_error(c.error);
    // Ties the two functions together: a new code in the mapping fails here until the sorted list
    // has it.
    EXPECT_TRUE(is_command_error_code(e.code)) << e.code;
    EXPECT_EQ(json::to_json(e).value(), c.json) << c.error.message();
  }
}

TEST(CommandError, CodeListIsExact) {
  EXPECT_TRUE(is_command_error_code("app_closing"));
  // The last entry of the list, so the search must reach its far end.
  EXPECT_TRUE(is_command_error_code("unsupported"));
  // Matching is by exact bytes; a capital 'A' sorts before all the entries and equals none.
  EXPECT_FALSE(is_command_error_code("App_closing"));
  // An empty code is no code. It would be found if the array were declared longer than its
  // entries, since the spare slots would be empty strings.
  EXPECT_FALSE(is_command_error_code(""));
}

}  // namespace
}  // namespace zorvane::desktop::ipc
