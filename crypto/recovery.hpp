// Recovery codes: a 20-byte random secret shown to the user as 8 groups of 4 base32 characters,
// from which a locator (which recovery record), an authenticator (proof of the code, for the
// server) and a key-encryption key (never leaves the device) are derived. The server keeps the
// data key wrapped under the key-encryption key.
#pragma once

#include <tl/expected.hpp>

#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/error.hpp"
#include "crypto/keys.hpp"
#include "proto/secret.hpp"

namespace zorvane::crypto {

inline constexpr std::size_t kRecoverySecretBytes = 20;
inline constexpr std::size_t kRecoveryCodeChars = 32;          // base32 characters
inline constexpr std::size_t kRecoveryCodeDisplayChars = 39;   // with the seven dashes

using RecoverySecret = Secret<kRecoverySecretBytes>;
using RecoveryCodeText = Secret<kRecoveryCodeDisplayChars>;

struct RecoveryKeys {
  Key32 recovery_auth;
  Key32 kek;
};

struct NewRecovery {
  Envelope wrapped_dk_recovery;  // 73 bytes as bytes
  Key32 recovery_auth;
  RecoverySecret secret;
};

// Draws the secret and wraps the data key under its key-encryption key (purpose 4).
[[nodiscard]] tl::expected<NewRecovery, CryptoError> create_recovery(const DataKey& data_key);

[[nodiscard]] RecoveryKeys derive_recovery_keys(const RecoverySecret& secret);
[[nodiscard]] Key32 derive_recovery_locator(const RecoverySecret& secret);

// XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX from the RFC 4648 alphabet A-Z 2-7.
[[nodiscard]] RecoveryCodeText format_recovery_code(const RecoverySecret& secret);

// Consecutive groups of `size` characters (views into `text`); the last may be shorter.
[[nodiscard]] std::vector<std::string_view> chunk_recovery_code(std::string_view text,
                                                                std::size_t size);

// Drops white space and "-", upper-cases a to z, keeps everything else.
[[nodiscard]] SecretText normalize_recovery_code(std::string_view typed);

// InvalidRecoveryCode unless the normalised text is 32 characters of the alphabet.
[[nodiscard]] tl::expected<RecoverySecret, CryptoError> parse_recovery_code(std::string_view typed);

// Parses the received wrapped key (Format on failure) and opens it under the kek with purpose 4.
[[nodiscard]] tl::expected<DataKey, CryptoError> unwrap_recovery_data_key(const Key32& kek,
                                                                          Bytes wrapped);

}  // namespace zorvane::crypto
