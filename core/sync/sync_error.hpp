// The errors of the cloud sync engine (and of the desktop's sync control) and of media downloads,
// with their fixed display texts.
//
// The conventions of every layer's error type are in base/has_message.hpp. Every function
// here is pure and cannot fail; any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/sync/api_error.hpp"
#include "base/has_message.hpp"

namespace zorvane {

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

}  // namespace zorvane
