// The one error enumeration of the updater's rules, with its fixed texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvane::update {

enum class UpdateError : std::uint8_t {
  PublicKeyInvalid,       // "the update public key is not a minisign public key"
  SignatureTooLarge,      // "the update signature is larger than 4 KiB"
  SignatureNotBase64,     // "the update signature is not valid base64"
  SignatureNotUtf8,       // "the update signature is not valid UTF-8"
  SignatureMalformed,     // "the update signature is not a minisign signature"
  SignatureKeyMismatch,   // "the update signature was made with another key"
  SignatureInvalid,       // "the update signature does not verify"
  SignedVersionMissing,   // "the update signature carries no signed version"
  SignedVersionMismatch,  // "the signed version differs from the announced version"
  ManifestTooLarge,       // "the release manifest is larger than 1 MiB"
  ManifestInvalid,        // "the release manifest is not valid: …" (see ManifestError)
  NoPlatform,             // "the release manifest has no package for this platform"
  PackageTooLarge,        // "the update package is larger than 256 MiB"
  InvalidUrl,             // "the update URL is not valid"
  OutsideOrigin,          // "Update download URL is outside the configured HTTPS origin"
};

[[nodiscard]] std::string_view update_error_message(UpdateError e) noexcept;

// The failures that set the signature latch: no further check runs in this process.
[[nodiscard]] bool is_signature_failure(UpdateError e) noexcept;

// Bounds on what the update server sends, checked before a body is read whole.
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
inline constexpr std::uint64_t kMaxSignatureBytes = 4u << 10;
inline constexpr std::uint64_t kMaxPackageBytes = 256u << 20;

}  // namespace zorvane::update
