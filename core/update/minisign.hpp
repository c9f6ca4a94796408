// Minisign signatures, verified with libsodium (Ed25519).
//
// The public key text is the base64 (standard, padded) of a minisign public key file; a signature
// text is the base64 of a minisign signature file. Both forms are accepted: the pre-hashed "ED"
// (the signature covers the BLAKE2b-512 digest of the data) and the legacy "Ed" (the data itself).
// The key id in the signature must be the key's; the global signature covers the signature and the
// trusted comment. The signed version is the trusted comment's tab-separated field
// "version:<semver>".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/update/update_error.hpp"

namespace zorvane::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

[[nodiscard]] tl::expected<PublicKey, UpdateError> parse_public_key(std::string_view base64_text);

// What a signature that verified says about the data.
struct VerifiedSignature {
  std::string trusted_comment;
  std::string signed_version;  // "" when the trusted comment has no "version:" field
};

// Checks `signature_text` over `data`. Any thread; no state.
[[nodiscard]] tl::expected<VerifiedSignature, UpdateError> verify_signature(
    const PublicKey& key, std::string_view signature_text, std::span<const std::uint8_t> data);

// verify_signature, then the signed version must be present and equal `announced_version`.
[[nodiscard]] tl::expected<void, UpdateError> verify_release_bytes(const PublicKey& key,
                                                                  std::string_view signature_text,
                                                                  std::span<const std::uint8_t> data,
                                                                  std::string_view announced_version);

}  // namespace zorvane::update
