// The error enumerations of the cloud side (account and pairing, the sync-server client, the sync
// engine, media downloads, image handling), with their fixed display texts.
//
// Each error is a small value: a `kind` plus whatever that kind carries. `message()` gives the
// display text (lower-case, no final full stop, one line), which is also what reaches the log and,
// through the command errors, the web UI. A wrapped lower error keeps only its display text, so
// its own kind cannot be recovered from the wrapper.
//
// Carried texts are expected to be valid UTF-8: they are shown in the web UI through the JSON
// writer, which refuses invalid UTF-8. Text taken from outside (a server's answer, an OS error)
// should pass through utf8_lossy (core/util/utf8.hpp) first.
//
// Every function here is pure and cannot fail; any thread may use them.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvane {

// Anything with a display text: StoreError, CryptoError and the enumerations below.
template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

// ---------------------------------------------------------------------------------------------
// ApiErrorCode: the error code of a sync-server answer. The numeric order is fixed.

enum class ApiErrorCode : std::uint8_t {
  Unauthorized = 0,
  Forbidden = 1,
  NotFound = 2,
  BadRequest = 3,
  Conflict = 4,
  TooLarge = 5,
  RateLimited = 6,
  BlobMissing = 7,
  QuotaExceeded = 8,
  DeviceLimitReached = 9,
  DevicePaused = 10,
  CloudSpaceFull = 11,
  PairSessionNotFound = 12,
  PairSessionClaimed = 13,
  PairSessionLocked = 14,
  EnrollPermitInvalid = 15,
  Internal = 16,
  Unknown = 17,  // any word the server sends that is none of the above
};

// The name used in messages: "NotFound", "DeviceLimitReached", "Unknown".
[[nodiscard]] std::string_view api_error_code_name(ApiErrorCode code) noexcept;

// The word on the wire: "not_found", "device_limit_reached". Unknown has no word of its own and
// gives "unknown".
[[nodiscard]] std::string_view api_error_code_wire(ApiErrorCode code) noexcept;

// Exact, case-sensitive comparison with the seventeen wire words; anything else (the empty text,
// "unknown" and "NotFound" included) is Unknown. Never fails.
[[nodiscard]] ApiErrorCode api_error_code_from_wire(std::string_view word) noexcept;

// The code implied by an HTTP status when the answer has no readable error body: 400 BadRequest,
// 401 Unauthorized, 403 Forbidden, 404 NotFound, 409 Conflict, 413 TooLarge, 429 RateLimited,
// every other status Internal.
[[nodiscard]] ApiErrorCode api_error_code_for_status(std::uint16_t status) noexcept;

// ---------------------------------------------------------------------------------------------
// ApiError: the error of one sync-server request.

struct ApiError {
  enum class Kind : std::uint8_t {
    Api,        // the server refused: "server returned {status} ({code name})"
    Network,    // no answer that could be judged: "network error: {text}"
    Malformed,  // a successful answer that could not be read: "malformed server response: {text}"
  };

  Kind kind = Kind::Network;
  // Api only.
  std::uint16_t status = 0;
  ApiErrorCode code = ApiErrorCode::Internal;
  std::optional<std::uint64_t> retry_after;  // seconds to wait, when the answer gave them
  // Api only: the monotonic instant at which the request began (the sync engine uses it when the
  // device is reported paused). Not part of the display text.
  std::chrono::steady_clock::time_point started{};
  // Network and Malformed.
  std::string text;

  [[nodiscard]] static ApiError api(std::uint16_t status, ApiErrorCode code,
                                    std::optional<std::uint64_t> retry_after = std::nullopt,
                                    std::chrono::steady_clock::time_point started = {}) {
    ApiError e;
    e.kind = Kind::Api;
    e.status = status;
    e.code = code;
    e.retry_after = retry_after;
    e.started = started;
    return e;
  }
  // A refused request: the code of the answer's error body when it read, else the status's own.
  [[nodiscard]] static ApiError from_status(std::uint16_t status, std::optional<ApiErrorCode> body_code,
                                            std::optional<std::uint64_t> retry_after = std::nullopt,
                                            std::chrono::steady_clock::time_point started = {}) {
    return api(status, body_code ? *body_code : api_error_code_for_status(status), retry_after, started);
  }
  [[nodiscard]] static ApiError network(std::string text) { return with_text(Kind::Network, std::move(text)); }
  [[nodiscard]] static ApiError malformed(std::string text) { return with_text(Kind::Malformed, std::move(text)); }

  [[nodiscard]] std::string message() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  [[nodiscard]] static ApiError with_text(Kind k, std::string text) {
    ApiError e;
    e.kind = k;
    e.text = std::move(text);
    return e;
  }
};

// ---------------------------------------------------------------------------------------------
// AccountError: the error of the account layer. The numeric order is fixed.

struct AccountError {
  enum class Kind : std::uint8_t {
    NotLoggedIn = 0,           // "not logged in"
    AlreadyLoggedIn = 1,       // "already logged in to another account; log out first"
    InvalidServerUrl = 2,      // "invalid server url: {text}"
    InvalidInput = 3,          // "invalid input: {text}"
    TooLarge = 4,              // "request too large: {text}"
    Unauthorized = 5,          // "unauthorized"
    Conflict = 6,              // "conflict"
    RegistrationClosed = 7,    // "registration is closed on this server"
    RateLimited = 8,           // "rate limited", then ", retry in {retry_after}s" when known
    Server = 9,                // "server error: {text}"
    Network = 10,              // "network error: {text}"
    Crypto = 11,               // "crypto error: {text}"
    SecretStore = 12,          // "secret store error: {text}"
    LocalDb = 13,              // "local database error: {text}"
    PairingServerChanged = 14, // "the pairing server changed"
  };

  Kind kind = Kind::NotLoggedIn;
  // The carried text of the kinds shown with "{text}" above; empty otherwise.
  std::string text;
  // RateLimited only.
  std::optional<std::uint64_t> retry_after;

  // Kinds that carry nothing: NotLoggedIn, AlreadyLoggedIn, Unauthorized, Conflict,
  // RegistrationClosed, PairingServerChanged (and RateLimited without a delay).
  AccountError() = default;
  AccountError(Kind k) : kind(k) {}  // NOLINT: implicit on purpose, `return AccountError::Kind::Conflict;`
  AccountError(Kind k, std::string carried) : kind(k), text(std::move(carried)) {}

  [[nodiscard]] static AccountError invalid_server_url(std::string t) { return {Kind::InvalidServerUrl, std::move(t)}; }
  [[nodiscard]] static AccountError invalid_input(std::string t) { return {Kind::InvalidInput, std::move(t)}; }
  [[nodiscard]] static AccountError too_large(std::string t) { return {Kind::TooLarge, std::move(t)}; }
  [[nodiscard]] static AccountError rate_limited(std::optional<std::uint64_t> seconds) {
    AccountError e(Kind::RateLimited);
    e.retry_after = seconds;
    return e;
  }
  [[nodiscard]] static AccountError server(std::string t) { return {Kind::Server, std::move(t)}; }
  [[nodiscard]] static AccountError network(std::string t) { return {Kind::Network, std::move(t)}; }
  [[nodiscard]] static AccountError crypto(std::string t) { return {Kind::Crypto, std::move(t)}; }
  [[nodiscard]] static AccountError secret_store(std::string t) { return {Kind::SecretStore, std::move(t)}; }
  [[nodiscard]] static AccountError local_db(std::string t) { return {Kind::LocalDb, std::move(t)}; }

  // Network keeps the transport text; Malformed becomes Server with the reader's text; the codes
  // DeviceLimitReached and DevicePaused become Server with a fixed text whatever the status; any
  // other refusal is decided by its status (400 InvalidInput, 401 Unauthorized, 403
  // RegistrationClosed, 409 Conflict, 413 TooLarge, 429 RateLimited, else Server).
  [[nodiscard]] static AccountError from_api_error(const ApiError& e);
  // Crypto carrying the crypto error's display text.
  template <HasMessage E>
  [[nodiscard]] static AccountError from_crypto_error(const E& e) {
    return crypto(std::string(e.message()));
  }
  // LocalDb carrying the store error's display text.
  template <HasMessage E>
  [[nodiscard]] static AccountError from_store_error(const E& e) {
    return local_db(std::string(e.message()));
  }

  [[nodiscard]] std::string message() const;

  friend bool operator==(const AccountError&, const AccountError&) = default;
};

// ---------------------------------------------------------------------------------------------
// SyncError: the error of the cloud sync engine and of the desktop's sync control. The numeric
// order is fixed.

struct SyncError {
  enum class Kind : std::uint8_t {
    NotLoggedIn = 0,       // "not logged in to sync"
    MissingSecret = 1,     // "missing secret in the keychain: {text}" ("data key", "session token")
    SecretStore = 2,       // "secret store error: {text}"
    InvalidServerUrl = 3,  // "invalid server url: {text}"
    Store = 4,             // the store error's own text, unchanged (held in `text`)
    Api = 5,               // the ApiError's own text, unchanged
  };

  Kind kind = Kind::NotLoggedIn;
  // MissingSecret, SecretStore, InvalidServerUrl: the carried text; Store: the store error's
  // display text.
  std::string text;
  // Api only.
  ApiError api;

  SyncError() = default;
  SyncError(Kind k) : kind(k) {}  // NOLINT: implicit on purpose, `return SyncError::Kind::NotLoggedIn;`
  SyncError(ApiError e) : kind(Kind::Api), api(std::move(e)) {}  // NOLINT: implicit on purpose

  [[nodiscard]] static SyncError missing_secret(std::string name) { return with_text(Kind::MissingSecret, std::move(name)); }
  [[nodiscard]] static SyncError secret_store(std::string t) { return with_text(Kind::SecretStore, std::move(t)); }
  [[nodiscard]] static SyncError invalid_server_url(std::string t) { return with_text(Kind::InvalidServerUrl, std::move(t)); }
  template <HasMessage E>
  [[nodiscard]] static SyncError from_store_error(const E& e) {
    return with_text(Kind::Store, std::string(e.message()));
  }

  [[nodiscard]] std::string message() const;

  friend bool operator==(const SyncError&, const SyncError&) = default;

 private:
  [[nodiscard]] static SyncError with_text(Kind k, std::string t) {
    SyncError e(k);
    e.text = std::move(t);
    return e;
  }
};

// ---------------------------------------------------------------------------------------------
// SyncDownloadError: the error of downloading one item's media. The numeric order is fixed.

struct SyncDownloadError {
  enum class Kind : std::uint8_t {
    Cancelled = 0,            // "download cancelled"
    OriginalUnavailable = 1,  // "original unavailable"
    IntegrityFailed = 2,      // "media integrity check failed"
    DiskSpace = 3,            // "not enough disk space"
    StoreFailed = 4,          // "could not store or mark downloaded files"
    InProgress = 5,           // "download already in progress"
    Sync = 6,                 // the SyncError's text, unchanged
    Store = 7,                // the store error's text, unchanged (held in `store_text`)
  };

  Kind kind = Kind::Cancelled;
  SyncError sync;          // Sync only
  std::string store_text;  // Store only: the store error's display text

  SyncDownloadError() = default;
  SyncDownloadError(Kind k) : kind(k) {}  // NOLINT: implicit on purpose
  SyncDownloadError(SyncError e) : kind(Kind::Sync), sync(std::move(e)) {}  // NOLINT: implicit on purpose

  template <HasMessage E>
  [[nodiscard]] static SyncDownloadError from_store_error(const E& e) {
    SyncDownloadError d(Kind::Store);
    d.store_text = std::string(e.message());
    return d;
  }

  [[nodiscard]] std::string message() const;

  friend bool operator==(const SyncDownloadError&, const SyncDownloadError&) = default;
};

// ---------------------------------------------------------------------------------------------
// ImageError: the error of capturing, reading or converting an image. It is reported by its code,
// which is also its display text.

struct ImageError {
  enum class Kind : std::uint8_t {
    TooLarge = 0,           // "too_large"
    InvalidImage = 1,       // "invalid_image"
    UnsupportedFormat = 2,  // "unsupported_format"
  };

  Kind kind = Kind::InvalidImage;

  constexpr ImageError() = default;
  constexpr ImageError(Kind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose

  [[nodiscard]] std::string_view code() const noexcept;
  [[nodiscard]] std::string message() const { return std::string(code()); }

  friend constexpr bool operator==(const ImageError&, const ImageError&) = default;
};

}  // namespace zorvane
