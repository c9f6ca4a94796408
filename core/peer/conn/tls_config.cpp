/*
 * Builds the TLS contexts of both link roles through one function, which chooses the verification
 * by whether an expected fingerprint is given. With one, the chain check is replaced by a
 * comparison of the leaf's hash; without one, the peer must send a certificate and its identity is
 * read afterwards with peer_fingerprint. Both paths hash through fingerprint_of, so a pinned id
 * and a reported id are computed alike.
 */
#include "core/peer/conn/tls_config.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/peer/conn/device_key.hpp"
#include "core/peer/conn/openssl_handles.hpp"
#include "base/hash.hpp"

namespace zorvane::peer {

namespace {

std::optional<std::array<std::uint8_t, 32>> fingerprint_of(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it must be released with OPENSSL_free.
  // A result of zero or less leaves nothing to hash.
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return std::nullopt;
  auto digest = base::sha256({std::span<const std::uint8_t>(der, static_cast<std::size_t>(len))});
  OPENSSL_free(der);
  return digest;
}

// Replaces chain verification: the leaf must hash to the pinned id, compared in constant time.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  const auto* expected = static_cast<const std::array<std::uint8_t, 32>*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // A missing or unencodable leaf gives no digest and so falls through to the rejection.
  const auto got = leaf != nullptr ? fingerprint_of(leaf) : std::nullopt;
  if (got && CRYPTO_memcmp(got->data(), expected->data(), expected->size()) == 0) return 1;
  // The stored error is what the handshake reports as the reason for the failed verification.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The accepting side takes any client certificate; who it is is decided above TLS.
int verify_any(X509_STORE_CTX*, void*) { return 1; }

ConnError tls_error(std::string_view what) { return ConnError::tls(openssl_error_text(what)); }

}  // namespace

TlsConfig::TlsConfig() : ctx_(boost::asio::ssl::context::tls) {}

tl::expected<std::shared_ptr<TlsConfig>, ConnError> make_tls_config(
    std::span<const std::uint8_t> cert, std::span<const std::uint8_t> key,
    std::optional<std::array<std::uint8_t, 32>> expected) {
  // The constructor is private and open only to this friend, so std::make_shared could not call
  // it.
  std::shared_ptr<TlsConfig> config(new TlsConfig());
  config->expected_ = expected;
  SSL_CTX* ctx = config->ctx_.native_handle();
  // The generic tls method negotiates a range of versions; equal lower and upper bounds leave only
  // 1.3.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return tl::unexpected(tls_error("TLS 1.3 is not available"));
  }
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert.size()), cert.data()) != 1) {
    return tl::unexpected(tls_error("the device certificate cannot be used"));
  }
  // The d2i call advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = key.data();
  ossl::Ptr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key.size())));
  ossl::Ptr<EVP_PKEY> pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  // SSL_CTX_check_private_key compares the key with the certificate loaded above, so the
  // certificate has to go in first. The context takes its own reference to the key, and pkey may
  // release its one on return.
  if (!pkey || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return tl::unexpected(tls_error("the device key cannot be used"));
  }
  if (config->expected_) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // OpenSSL keeps this bare pointer into config, so the TlsConfig must outlive every handshake
    // made with its context.
    SSL_CTX_set_cert_verify_callback(ctx, &verify_pinned, &*config->expected_);
  } else {
    // SSL_VERIFY_PEER makes a server ask for a certificate; without the second flag a client that
    // sends none would still be let in, as verify_any would have nothing to run on.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &verify_any, nullptr);
  }
  return config;
}

tl::expected<std::shared_ptr<TlsConfig>, ConnError> peer_tls_config(std::span<const std::uint8_t> cert,
                                                                    std::span<const std::uint8_t> key,
                                                                    const std::array<std::uint8_t, 32>& expected) {
  return make_tls_config(cert, key, expected);
}

tl::expected<std::shared_ptr<TlsConfig>, ConnError> host_tls_config(std::span<const std::uint8_t> cert,
                                                                    std::span<const std::uint8_t> key) {
  return make_tls_config(cert, key, std::nullopt);
}

std::optional<std::array<std::uint8_t, 32>> peer_fingerprint(SSL* ssl) {
  // The get1 call returns a reference the caller owns; the Ptr drops it.
  ossl::Ptr<X509> leaf(SSL_get1_peer_certificate(ssl));
  if (!leaf) return std::nullopt;
  return fingerprint_of(leaf.get());
}

}  // namespace zorvane::peer
