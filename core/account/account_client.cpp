/*
 * Prepares the client an account flow uses and turns what can go wrong into an AccountError. The
 * URL is validated first, then a fingerprint is refused unless the scheme is https, and only then
 * is the client built, from the parsed URL rather than the caller's text. The other two functions
 * judge what the server sends back, and hold no state.
 */
#include "core/account/account_client.hpp"

#include "base/expected_macros.hpp"
#include "proto/ids.hpp"

namespace zorvane::account {

tl::expected<AccountClient, AccountError> with_host_fingerprint(const AccountContext& context, std::string_view url,
                                                                const std::optional<base::Fingerprint>& fingerprint) {
  ZV_ASSIGN_OR_RETURN(auto parsed, sync::validate_server_url(url), AccountError::invalid_server_url(error));
  if (fingerprint && parsed.scheme != "https") {
    return tl::unexpected(AccountError::invalid_server_url(std::string(sync::kFingerprintNeedsHttps)));
  }
  ZV_ASSIGN_OR_RETURN(auto client, sync::ApiClient::build(parsed, fingerprint, context.request_timeout),
      AccountError::from_api_error(error));
  AccountClient out{std::move(client), std::string(sync::trim_trailing_slashes(parsed.text()))};
  return out;
}

AccountError map_register_conflict(const ApiError& error) {
  if (error.kind == ApiError::Kind::Api && error.status == 409 && error.code != ApiErrorCode::DeviceLimitReached) {
    return AccountError::server("device id already registered; try again");
  }
  return AccountError::from_api_error(error);
}

tl::expected<void, AccountError> check_account_answer(std::string_view account_id, std::string_view token) {
  bool token_ok = !token.empty() && token.size() <= 1024;
  // The range 0x21 to 0x7E leaves out the space, the control bytes with CR and LF, and DEL.
  for (unsigned char c : token) token_ok = token_ok && c >= 0x21 && c <= 0x7E;
  if (!proto::is_valid_id(account_id) || !token_ok) return tl::unexpected(AccountError::server("malformed account answer"));
  return {};
}

}  // namespace zorvane::account
