#include "core/update/update_error.hpp"

namespace zorvane::update {

std::string_view update_error_message(UpdateError e) noexcept {
  switch (e) {
    case UpdateError::PublicKeyInvalid: return "the update public key is not a minisign public key";
    case UpdateError::SignatureTooLarge: return "the update signature is larger than 4 KiB";
    case UpdateError::SignatureNotBase64: return "the update signature is not valid base64";
    case UpdateError::SignatureNotUtf8: return "the update signature is not valid UTF-8";
    case UpdateError::SignatureMalformed: return "the update signature is not a minisign signature";
    case UpdateError::SignatureKeyMismatch: return "the update signature was made with another key";
    case UpdateError::SignatureInvalid: return "the update signature does not verify";
    case UpdateError::SignedVersionMissing: return "the update signature carries no signed version";
    case UpdateError::SignedVersionMismatch: return "the signed version differs from the announced version";
    case UpdateError::ManifestTooLarge: return "the release manifest is larger than 1 MiB";
    case UpdateError::ManifestInvalid: return "the release manifest is not valid";
    case UpdateError::NoPlatform: return "the release manifest has no package for this platform";
    case UpdateError::PackageTooLarge: return "the update package is larger than 256 MiB";
    case UpdateError::InvalidUrl: return "the update URL is not valid";
    case UpdateError::OutsideOrigin: return "Update download URL is outside the configured HTTPS origin";
  }
  return "unknown update error";
}

bool is_signature_failure(UpdateError e) noexcept {
  switch (e) {
    case UpdateError::SignatureTooLarge:
    case UpdateError::SignatureNotBase64:
    case UpdateError::SignatureNotUtf8:
    case UpdateError::SignatureMalformed:
    case UpdateError::SignatureKeyMismatch:
    case UpdateError::SignatureInvalid:
    case UpdateError::SignedVersionMissing:
    case UpdateError::SignedVersionMismatch:
      return true;
    default:
      return false;
  }
}

}  // namespace zorvane::update
