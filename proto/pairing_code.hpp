// The 12-character pairing code that one device shows and the user types on the other.
#pragma once

#include <tl/expected.hpp>

#include <string_view>

#include "proto/error.hpp"
#include "proto/secret.hpp"

namespace zorvane::proto {

// The digits 2 to 9 and the upper-case letters without I and O.
inline constexpr std::string_view kPairingAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kPairingCodeLength = 12;

// Exactly 12 bytes of the pairing alphabet; wiped when dropped.
using PairingCode = Secret<kPairingCodeLength>;
// The display form: three groups of four joined by "-".
using PairingCodeDisplay = Secret<14>;

[[nodiscard]] inline std::string_view pairing_code_str(const PairingCode& code) noexcept {
  return code.as_text();
}

[[nodiscard]] PairingCodeDisplay format_pairing_code(const PairingCode& code) noexcept;

// Normalises typed text: white space and "-" are skipped, a to z upper-cased; the first character
// outside the alphabet fails with "pairing code character", a thirteenth valid character or fewer
// than twelve fail with "pairing code length" (ProtoError::Invalid).
[[nodiscard]] tl::expected<PairingCode, ProtoError> check_pairing_code(std::string_view text);

}  // namespace zorvane::proto
