// The error of the account layer (account and cloud pairing), with its fixed display texts. It sits
// here, beside the sync client's errors it wraps, so that the store and cloud sync, which report in
// it too, need not include the account layer that includes them.
//
// The conventions of every layer's error type are in base/has_message.hpp. Every function
// here is pure and cannot fail; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/sync/api_error.hpp"
#include "base/has_message.hpp"

namespace zorvane {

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

}  // namespace zorvane
