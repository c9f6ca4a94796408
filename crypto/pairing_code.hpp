// Making and reading pairing codes where the cryptography layer needs them: a fresh code from the
// system random source, and a typed code read with a single failure kind.
#pragma once

#include <tl/expected.hpp>

#include <string_view>

#include "crypto/error.hpp"
#include "proto/pairing_code.hpp"

namespace zorvane::crypto {

// Twelve characters, each the alphabet's character at (random byte AND 0x1F).
[[nodiscard]] tl::expected<proto::PairingCode, CryptoError> generate_pairing_code();

// check_pairing_code, with every failure turned into InvalidPairingCode.
[[nodiscard]] tl::expected<proto::PairingCode, CryptoError> parse_pairing_code(std::string_view text);

}  // namespace zorvane::crypto
