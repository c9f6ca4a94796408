/*
 * Maps a failed API call to an account error and renders account errors as display text. The
 * mapping looks first at the kind of failure, then at two special codes, then at the HTTP status,
 * and the first that decides wins. The text stored there is later given its prefix by message().
 */
#include "core/sync/account_error.hpp"

namespace zorvane {

AccountError AccountError::from_api_error(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::Network: return network(e.text);
    case ApiError::Kind::Malformed: return server(e.text);
    case ApiError::Kind::Api: break;
  }
  // These two codes tell the user more than their status would.
  if (e.code == ApiErrorCode::DeviceLimitReached) return server("the account has no free device seat");
  // Both code checks must precede the status switch; otherwise a 403 carrying one of them would be
  // reported as closed registration.
  if (e.code == ApiErrorCode::DevicePaused) return server("this device is paused");
  switch (e.status) {
    case 400: return invalid_input("server answered " + api_status_and_code(e));
    case 401: return Kind::Unauthorized;
    case 403: return Kind::RegistrationClosed;
    case 409: return Kind::Conflict;
    case 413: return too_large("server answered " + api_status_and_code(e));
    case 429: return rate_limited(e.retry_after);
    default: break;
  }
  // For these codes just the number is shown: status 500 with Internal is displayed as "server
  // error: server answered 500".
  if (e.code == ApiErrorCode::Internal || e.code == ApiErrorCode::Unknown) {
    return server("server answered " + std::to_string(e.status));
  }
  return server("server answered " + api_status_and_code(e));
}

std::string AccountError::message() const {
  switch (kind) {
    case Kind::NotLoggedIn: return "not logged in";
    case Kind::AlreadyLoggedIn: return "already logged in to another account; log out first";
    case Kind::InvalidServerUrl: return "invalid server url: " + text;
    case Kind::InvalidInput: return "invalid input: " + text;
    case Kind::TooLarge: return "request too large: " + text;
    case Kind::Unauthorized: return "unauthorized";
    case Kind::Conflict: return "conflict";
    case Kind::RegistrationClosed: return "registration is closed on this server";
    case Kind::RateLimited:
      // Tests whether a delay is present, not its size, so 0 still prints "retry in 0s".
      if (retry_after) return "rate limited, retry in " + std::to_string(*retry_after) + "s";
      return "rate limited";
    case Kind::Server: return "server error: " + text;
    case Kind::Network: return "network error: " + text;
    case Kind::Crypto: return "crypto error: " + text;
    case Kind::SecretStore: return "secret store error: " + text;
    case Kind::LocalDb: return "local database error: " + text;
    case Kind::PairingServerChanged: return "the pairing server changed";
  }
  // Reached only when kind holds a value outside the enumerators, since each of them returns
  // above.
  return "server error: " + text;
}

}  // namespace zorvane
