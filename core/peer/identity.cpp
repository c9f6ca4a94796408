#include "core/peer/identity.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/expected_macros.hpp"
#include "core/peer/conn/device_key.hpp"
#include "core/peer/conn/openssl_handles.hpp"
#include "core/store/lan/operations.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/mutex.hpp"
#include "base/random.hpp"

namespace zorvane::peer {

namespace {

// The label and payload of the check that a stored key belongs to the stored certificate. The
// signature is made and verified at once and never kept.
constexpr std::string_view kSelfCheckLabel = "identity-check";
constexpr std::string_view kSelfCheckPayload = "the device key signs for its certificate";

tl::unexpected<std::string> cert_failure(std::string_view what) {
  return tl::unexpected("certificate: " + openssl_error_text(what));
}

std::array<std::uint8_t, 32> fingerprint_of(std::span<const std::uint8_t> cert) { return base::sha256({cert}); }

bool key_signs_for(std::span<const std::uint8_t> key, std::span<const std::uint8_t> cert) {
  const auto payload = base::text_bytes(kSelfCheckPayload);
  auto sig = DeviceKey::sign(key, kSelfCheckLabel, payload);
  return sig && verify_device_signature(cert, kSelfCheckLabel, payload, *sig).has_value();
}

store::StoreError unavailable(const std::string& text) {
  return store::StoreError::invalid_argument("identity unavailable: " + text);
}

}  // namespace

std::string PeerIdentity::device_id() const { return base::hex_encode(fingerprint); }

tl::expected<PeerIdentity, std::string> generate_peer_identity() {
  ossl::Ptr<EVP_PKEY> key(EVP_EC_gen("P-384"));
  if (!key) return cert_failure("key generation failed");
  ossl::Ptr<X509> x(X509_new());
  if (!x) return cert_failure("out of memory");
  std::array<std::uint8_t, 16> serial{};
  base::random_bytes(serial);
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x.get());
  // Peers compare fingerprints only; the subject and validity are plain defaults.
  const bool ok =
      serial_ok && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zorvane peer"), -1,
                                 -1, 0) == 1 &&
      X509_set_issuer_name(x.get(), name) == 1 && ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "19750101000000Z") == 1 &&
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "40960101000000Z") == 1 &&
      X509_set_pubkey(x.get(), key.get()) == 1;
  if (!ok) return cert_failure("certificate parameters failed");
  const std::string san = "DNS:" + std::string(kDeviceHostName);
  ossl::Ptr<X509_EXTENSION> ext(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return cert_failure("certificate parameters failed");
  if (X509_sign(x.get(), key.get(), EVP_sha384()) <= 0) return cert_failure("signing failed");

  PeerIdentity id;
  const int cert_len = i2d_X509(x.get(), nullptr);
  if (cert_len <= 0) return cert_failure("certificate encoding failed");
  id.cert.resize(static_cast<std::size_t>(cert_len));
  unsigned char* out = id.cert.data();
  i2d_X509(x.get(), &out);

  ossl::Ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
  const int key_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : -1;
  if (key_len <= 0) return cert_failure("key encoding failed");
  id.key.resize(static_cast<std::size_t>(key_len));
  out = id.key.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  id.fingerprint = fingerprint_of(id.cert);
  return id;
}

store::StoreResult<PeerIdentity> load_peer_identity(store::Store& store, platform::CredentialStore& keychain) {
  // One load at a time for this store: a second caller waits for the first one's keyring answer
  // instead of asking (and perhaps writing a key) beside it. No store lock is held across the
  // keyring: the certificate is read on a pooled connection, released before the keyring is asked,
  // and the writer is taken only to record a new identity.
  base::MutexLock one_load(store.peer_identity_loading());

  ZV_ASSIGN_OR_RETURN(auto stored_cert, store::read_peer_self_cert(store));
  if (stored_cert) {
    auto entry = keychain.read(kDeviceKeyEntry);
    if (!entry) return store::fail(unavailable(entry.error().message()));
    // A key that does not sign for the certificate (another curve, another certificate, or a
    // commit that failed after the key was written) is replaced below without a message. Only a
    // definite "no such entry" gets here without a key; a keyring that could not answer ended above.
    if (*entry && key_signs_for(**entry, *stored_cert)) {
      PeerIdentity id;
      id.key = std::move(**entry);
      id.fingerprint = fingerprint_of(*stored_cert);
      id.cert = std::move(*stored_cert);
      return id;
    }
  }

  auto fresh = generate_peer_identity();
  if (!fresh) return store::fail(store::StoreError::invalid_argument(fresh.error()));
  if (auto w = keychain.write(kDeviceKeyEntry, fresh->key); !w) return store::fail(unavailable(w.error().message()));
  const std::string device = fresh->device_id();
  // The certificate this load started from must still be the stored one; anything else wrote
  // peer_self meanwhile, and its identity is not replaced on the strength of an older reading.
  ZV_ASSIGN_OR_RETURN(auto replaced, store::replace_peer_identity(store, stored_cert, device, fresh->cert));
  if (!replaced) return store::fail(unavailable("the stored identity changed while it was loaded"));
  return std::move(*fresh);
}

}  // namespace zorvane::peer
