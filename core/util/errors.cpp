#include "core/util/errors.hpp"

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

std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string s;
  s.reserve(prefix.size() + text.size());
  s.append(prefix).append(text);
  return s;
}

// "{status} ({code name})", as in "server returned 404 (NotFound)".
std::string status_and_code(const ApiError& e) {
  return std::to_string(e.status) + " (" + std::string(api_error_code_name(e.code)) + ")";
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

std::string ApiError::message() const {
  switch (kind) {
    case Kind::Api:
      return "server returned " + status_and_code(*this);
    case Kind::Network: return prefixed("network error: ", text);
    case Kind::Malformed: return prefixed("malformed server response: ", text);
  }
  return prefixed("network error: ", text);
}

AccountError AccountError::from_api_error(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::Network: return network(e.text);
    case ApiError::Kind::Malformed: return server(e.text);
    case ApiError::Kind::Api: break;
  }
  // These two codes tell the user more than their status would.
  if (e.code == ApiErrorCode::DeviceLimitReached) return server("the account has no free device seat");
  if (e.code == ApiErrorCode::DevicePaused) return server("this device is paused");
  switch (e.status) {
    case 400: return invalid_input("server answered " + status_and_code(e));
    case 401: return Kind::Unauthorized;
    case 403: return Kind::RegistrationClosed;
    case 409: return Kind::Conflict;
    case 413: return too_large("server answered " + status_and_code(e));
    case 429: return rate_limited(e.retry_after);
    default: break;
  }
  if (e.code == ApiErrorCode::Internal || e.code == ApiErrorCode::Unknown) {
    return server("server answered " + std::to_string(e.status));
  }
  return server("server answered " + status_and_code(e));
}

std::string AccountError::message() const {
  switch (kind) {
    case Kind::NotLoggedIn: return "not logged in";
    case Kind::AlreadyLoggedIn: return "already logged in to another account; log out first";
    case Kind::InvalidServerUrl: return prefixed("invalid server url: ", text);
    case Kind::InvalidInput: return prefixed("invalid input: ", text);
    case Kind::TooLarge: return prefixed("request too large: ", text);
    case Kind::Unauthorized: return "unauthorized";
    case Kind::Conflict: return "conflict";
    case Kind::RegistrationClosed: return "registration is closed on this server";
    case Kind::RateLimited:
      if (retry_after) return "rate limited, retry in " + std::to_string(*retry_after) + "s";
      return "rate limited";
    case Kind::Server: return prefixed("server error: ", text);
    case Kind::Network: return prefixed("network error: ", text);
    case Kind::Crypto: return prefixed("crypto error: ", text);
    case Kind::SecretStore: return prefixed("secret store error: ", text);
    case Kind::LocalDb: return prefixed("local database error: ", text);
    case Kind::PairingServerChanged: return "the pairing server changed";
  }
  return prefixed("server error: ", text);
}

std::string SyncError::message() const {
  switch (kind) {
    case Kind::NotLoggedIn: return "not logged in to sync";
    case Kind::MissingSecret: return prefixed("missing secret in the keychain: ", text);
    case Kind::SecretStore: return prefixed("secret store error: ", text);
    case Kind::InvalidServerUrl: return prefixed("invalid server url: ", text);
    case Kind::Store: return text;
    case Kind::Api: return api.message();
  }
  return text;
}

std::string SyncDownloadError::message() const {
  switch (kind) {
    case Kind::Cancelled: return "download cancelled";
    case Kind::OriginalUnavailable: return "original unavailable";
    case Kind::IntegrityFailed: return "media integrity check failed";
    case Kind::DiskSpace: return "not enough disk space";
    case Kind::StoreFailed: return "could not store or mark downloaded files";
    case Kind::InProgress: return "download already in progress";
    case Kind::Sync: return sync.message();
    case Kind::Store: return store_text;
  }
  return store_text;
}

std::string_view ImageError::code() const noexcept {
  switch (kind) {
    case Kind::TooLarge: return "too_large";
    case Kind::InvalidImage: return "invalid_image";
    case Kind::UnsupportedFormat: return "unsupported_format";
  }
  return "invalid_image";
}

}  // namespace zorvane
