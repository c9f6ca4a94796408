// Signatures by a device's own key: the key behind its LAN certificate signs, and anyone holding
// the certificate verifies. The signed message is always domain-separated by a label
// (signing_input), so a signature made for one purpose never passes for another.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zorvane::peer {

// "zorvane/" + label + "/v1", a zero byte, then the payload. A label that is empty or holds a zero
// character or "/" fails with "bad signature context".
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> signing_input(std::string_view label,
                                                                                 std::span<const std::uint8_t> payload);

struct DeviceKey {
  // Signs signing_input(label, payload) with a PKCS#8 DER private key: ECDSA P-256 with SHA-256
  // or P-384 with SHA-384, an ASN.1 DER signature. Fails with "device key is not ECDSA P-256 or
  // P-384", or with the TLS library's text for a key that does not parse.
  [[nodiscard]] static tl::expected<std::vector<std::uint8_t>, std::string> sign(std::span<const std::uint8_t> pkcs8,
                                                                                 std::string_view label,
                                                                                 std::span<const std::uint8_t> payload);
};

// Verifies a signature of DeviceKey::sign against the public key of a DER certificate, which must
// be an uncompressed P-256 or P-384 point. Fails with "bad signature", "certificate key is not
// ECDSA P-256 or P-384", "bad signature context" or the certificate reader's text.
[[nodiscard]] tl::expected<void, std::string> verify_device_signature(std::span<const std::uint8_t> cert_der,
                                                                      std::string_view label,
                                                                      std::span<const std::uint8_t> payload,
                                                                      std::span<const std::uint8_t> signature);

// The TLS library's last error as text (its queue is cleared); `fallback` when it holds none.
[[nodiscard]] std::string openssl_error_text(std::string_view fallback);

}  // namespace zorvane::peer
