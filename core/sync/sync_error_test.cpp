/*
 * Checks the display text of both error types by building each through its constructors or
 * factories and comparing message() with the literal text, so a changed wording fails here.
 */
#include "core/sync/sync_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane {
namespace {

// Stands in for the lower layers' errors, which only need a display text here.
struct FakeLowerError {
  std::string text;
  [[nodiscard]] std::string message() const { return text; }
};

TEST(SyncError, WrappedErrorsKeepTheirOwnText) {
  EXPECT_EQ(SyncError(SyncError::Kind::NotLoggedIn).message(), "not logged in to sync");
  EXPECT_EQ(SyncError::missing_secret("data key").message(), "missing secret in the keychain: data key");
  EXPECT_EQ(SyncError::secret_store("stored token is not UTF-8").message(),
            "secret store error: stored token is not UTF-8");
  EXPECT_EQ(SyncError::invalid_server_url("bad scheme").message(), "invalid server url: bad scheme");
  // The template stores only the lower error's text, not the error itself, and adds no prefix.
  EXPECT_EQ(SyncError::from_store_error(FakeLowerError{"item not found: X"}).message(), "item not found: X");
  // The implicit constructor sets `kind` to Api and leaves `text` empty; message() then reads
  // `api` alone.
  const SyncError api = ApiError::api(401, ApiErrorCode::Unauthorized);
  EXPECT_EQ(api.kind, SyncError::Kind::Api);
  EXPECT_EQ(api.api.status, 401);
  EXPECT_EQ(api.message(), "server returned 401 (Unauthorized)");
}

TEST(SyncDownloadError, DisplayTexts) {
  using K = SyncDownloadError::Kind;
  // A row's first value converts implicitly to SyncDownloadError. C++ allows one such user-defined
  // conversion, so the ApiError row names SyncError itself: ApiError to SyncError is explicit,
  // SyncError to SyncDownloadError implicit, and "network error: reset" comes out unchanged.
  struct Case { SyncDownloadError e; std::string display; };
  const Case cases[] = {
      {K::Cancelled, "download cancelled"},
      {K::OriginalUnavailable, "original unavailable"},
      {K::IntegrityFailed, "media integrity check failed"},
      {K::DiskSpace, "not enough disk space"},
      {K::StoreFailed, "could not store or mark downloaded files"},
      {K::InProgress, "download already in progress"},
      {SyncError(SyncError::Kind::NotLoggedIn), "not logged in to sync"},
      {SyncError(ApiError::network("reset")), "network error: reset"},
      {SyncDownloadError::from_store_error(FakeLowerError{"io error: disk full"}), "io error: disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.display);
}

}  // namespace
}  // namespace zorvane
