// This device's LAN identity: a P-384 key, a self-signed certificate for it, and the
// certificate's SHA-256, whose 64 lowercase hex digits are the device id in the group.
//
// The private key lives only in the credential store entry "peer/device-key" (PKCS#8 DER); the
// certificate in `peer_self`. Every buffer of ours that held the key is wiped when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.hpp"
#include "platform/credential_store.hpp"
#include "proto/secret.hpp"

namespace zorvane::peer {

inline constexpr std::string_view kDeviceKeyEntry = "peer/device-key";
inline constexpr std::string_view kDeviceHostName = "zorvane-host.local";

struct PeerIdentity {
  SecretBytes key;                         // PKCS#8 DER
  std::vector<std::uint8_t> cert;          // X.509 DER
  std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 of cert
  [[nodiscard]] std::string device_id() const;
};

// A new key and self-signed certificate, not stored anywhere. Fails with "certificate: " and the
// TLS library's text.
[[nodiscard]] tl::expected<PeerIdentity, std::string> generate_peer_identity();

// Returns the stored identity after checking that its key signs for its certificate, or makes,
// stores and returns a new one. A new identity on a device that never had one claims the
// operations logged so far; one that replaces another device id starts a new epoch and forgets the
// group. Only "no such entry" (or a key that fails the check) makes a new identity: a credential
// store call that fails ends the load and changes nothing.
//
// Three steps, and no store lock across the keyring: read the certificate (a pooled connection),
// ask the keyring with nothing held, then take the writer only to record a new identity (when the
// certificate changed meanwhile, the load fails instead). Loads in one process run one at a time.
// The keyring may take up to its deadline, so run it from a blocking context, when LAN sync opens.
//
// Errors: the store's own; invalid argument "identity unavailable: <text>" when the credential
// store fails (nothing is changed then); invalid argument "certificate: <text>".
[[nodiscard]] store::StoreResult<PeerIdentity> load_peer_identity(store::Store& store,
                                                                  platform::CredentialStore& keychain);

}  // namespace zorvane::peer
