/*
 * Turns the two error structs into display text: a switch on `kind` picks a fixed text, a prefix
 * with the carried text, or a wrapped error's text unchanged.
 */
#include "core/sync/sync_error.hpp"

namespace zorvane {

std::string SyncError::message() const {
  switch (kind) {
    case Kind::NotLoggedIn: return "not logged in to sync";
    case Kind::MissingSecret: return "missing secret in the keychain: " + text;
    case Kind::SecretStore: return "secret store error: " + text;
    case Kind::InvalidServerUrl: return "invalid server url: " + text;
    case Kind::Store: return text;
    case Kind::Api: return api.message();
  }
  // Reached only when `kind` holds no named enumerator, as after a cast; the switch has no default
  // label.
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
    // A wrapped ApiError passes through two message() calls, neither adding a prefix.
    case Kind::Sync: return sync.message();
    case Kind::Store: return store_text;
  }
  return store_text;
}

}  // namespace zorvane
