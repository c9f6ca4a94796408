#include "proto/pairing_code.hpp"

#include "proto/text.hpp"

namespace zorvane::proto {

PairingCodeDisplay format_pairing_code(const PairingCode& code) noexcept {
  PairingCodeDisplay out;
  std::size_t o = 0;
  for (std::size_t i = 0; i < kPairingCodeLength; ++i) {
    if (i == 4 || i == 8) out[o++] = '-';
    out[o++] = code[i];
  }
  return out;
}

tl::expected<PairingCode, ProtoError> check_pairing_code(std::string_view text) {
  PairingCode code;
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::next_utf8(text, pos);
    if (!c) return tl::unexpected(ProtoError::invalid("pairing code character"));
    if (base::is_unicode_white_space(*c) || *c == U'-') continue;
    if (*c >= U'a' && *c <= U'z') *c -= U'a' - U'A';
    if (*c > 0x7F || kPairingAlphabet.find(static_cast<char>(*c)) == std::string_view::npos) {
      return tl::unexpected(ProtoError::invalid("pairing code character"));
    }
    if (n == kPairingCodeLength) return tl::unexpected(ProtoError::invalid("pairing code length"));
    code[n++] = static_cast<std::uint8_t>(*c);
  }
  if (n < kPairingCodeLength) return tl::unexpected(ProtoError::invalid("pairing code length"));
  return code;
}

}  // namespace zorvane::proto
