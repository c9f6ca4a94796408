/*
 * Draws fresh pairing codes from the random source and reads typed ones, handing failures back as
 * CryptoError values.
 */
#include "crypto/pairing_code.hpp"

#include "crypto/primitives.hpp"

namespace zorvane::crypto {

tl::expected<proto::PairingCode, CryptoError> generate_pairing_code() {
  Secret<proto::kPairingCodeLength> random;
  if (!fill_random(random.mut())) return tl::unexpected(CryptoError::Kind::RandomnessUnavailable);
  proto::PairingCode code;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Keeps the low five bits: 0xE3 gives index 3. Eight byte values lead to each index, so none
    // is favoured.
    code[i] = static_cast<std::uint8_t>(proto::kPairingAlphabet[random[i] & 0x1F]);
  }
  return code;  // `random` wipes itself
}

tl::expected<proto::PairingCode, CryptoError> parse_pairing_code(std::string_view text) {
  auto code = proto::check_pairing_code(text);
  if (!code) return tl::unexpected(CryptoError::Kind::InvalidPairingCode);
  return std::move(*code);
}

}  // namespace zorvane::crypto
