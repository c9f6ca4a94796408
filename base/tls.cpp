/*
 * Builds TLS client contexts that check a server either by its certificate's fingerprint or by
 * chain and name, and readies single connections for them. A builder returns a shared
 * configuration whose `mode` is set only for the fingerprint kind, and `prepare_tls_connection`
 * branches on it for each SSL object. For a fingerprint configuration it stores a verifier pointer
 * in that object, which OpenSSL's callback fetches during the handshake to accept or refuse the
 * certificate.
 */
#include "base/mutex.hpp"
#include "base/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <boost/asio/ssl/error.hpp>

#include <sodium.h>

#include "base/expected_macros.hpp"
#include "base/hash.hpp"

namespace zorvane::base {
namespace {

namespace ssl = boost::asio::ssl;

// The static local reserves the ex-data slot once per process, so the code that stores the
// verifier and the callback that reads it use the same index.
int verifier_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure isn't described by a stale entry. With an empty queue the text is `what` alone.
std::string openssl_text(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Replaces OpenSSL's chain verification for fingerprint configurations.
int verify_by_fingerprint(X509_STORE_CTX* store, void*) {
  auto* ssl_obj = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verifier = ssl_obj ? static_cast<HostVerifier*>(SSL_get_ex_data(ssl_obj, verifier_index())) : nullptr;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  // A connection readied without a verifier is refused rather than let through unchecked.
  if (verifier == nullptr || cert == nullptr || !verifier->verify_end_entity(cert)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

tl::expected<std::shared_ptr<ssl::context>, std::string> base_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return tl::unexpected(openssl_text("TLS protocol versions"));
  }
  return ctx;
}

}  // namespace

Fingerprint certificate_fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null `der`, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
  // hashing.
  const int len = i2d_X509(cert, &der);
  Fingerprint fp{};
  if (len <= 0 || der == nullptr) return fp;  // all zeros never matches a real certificate's digest
  fp = sha256({Bytes(der, static_cast<std::size_t>(len))});
  OPENSSL_free(der);
  return fp;
}

bool HostVerifier::verify_end_entity(X509* cert) {
  const Fingerprint fp = certificate_fingerprint(cert);
  if (mode_ == Mode::Record) {
    // The lock covers `recorded_` alone: `mode_` and `pinned_` don't change after construction. A
    // further call in Record mode overwrites the earlier fingerprint.
    base::MutexLock lock(mu_);
    recorded_ = fp;
    return true;
  }
  return sodium_memcmp(fp.data(), pinned_.data(), fp.size()) == 0;
}

std::optional<Fingerprint> HostVerifier::recorded() const {
  base::MutexLock lock(mu_);
  return recorded_;
}

tl::expected<TlsClientConfig, std::string> build_tls_client_config(std::uint8_t mode, const Fingerprint& fingerprint) {
  if (mode > 1) return tl::unexpected(std::string("unknown host verifier mode"));
  ZV_ASSIGN_OR_RETURN(auto ctx, base_context());
  SSL_CTX* native = ctx->native_handle();
  // Without SSL_VERIFY_PEER a client handshake would go on even after the callback returned 0.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(native, verify_by_fingerprint, nullptr);
  TlsClientConfig config;
  config.context = std::move(ctx);
  config.mode = static_cast<HostVerifier::Mode>(mode);
  config.fingerprint = fingerprint;
  return config;
}

tl::expected<TlsClientConfig, std::string> build_verified_tls_client_config() {
  ZV_ASSIGN_OR_RETURN(auto ctx, base_context());
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return tl::unexpected("TLS certificate store: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return tl::unexpected("TLS verify mode: " + ec.message());
  TlsClientConfig config;
  config.context = std::move(ctx);
  return config;
}

tl::expected<std::shared_ptr<HostVerifier>, std::string> prepare_tls_connection(SSL* ssl_obj,
                                                                                const TlsClientConfig& config,
                                                                                std::string_view host) {
  // A copy, because the C calls below need a terminating NUL that a string_view doesn't promise.
  // Brackets around an IPv6 literal are dropped, "[::1]" becoming "::1", since inet_pton rejects
  // them.
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  unsigned char addr[16];
  const bool is_ip = inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
  // SNI carries names only, never addresses.
  if (!is_ip && SSL_set_tlsext_host_name(ssl_obj, name.c_str()) != 1) return tl::unexpected(openssl_text("TLS SNI"));
  if (!config.alpn.empty()) {
    // The wire form puts one length byte before each name: "h2" and "http/1.1" give 3 + 9 = 12
    // bytes. Unlike the other calls here, SSL_set_alpn_protos returns 0 on success.
    std::string wire;
    for (const auto& p : config.alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    if (SSL_set_alpn_protos(ssl_obj, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return tl::unexpected(openssl_text("TLS ALPN"));
    }
  }
  if (!config.mode) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_obj);
    const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return tl::unexpected(openssl_text("TLS host name check"));
    // A null verifier inside a successful result: OpenSSL's own chain verification makes the
    // check, using the name or address just set.
    return std::shared_ptr<HostVerifier>();
  }
  auto verifier = std::make_shared<HostVerifier>(*config.mode, config.fingerprint);
  // The SSL object keeps a bare pointer and no share of ownership, so the returned shared_ptr is
  // what keeps the verifier alive.
  if (SSL_set_ex_data(ssl_obj, verifier_index(), verifier.get()) != 1) return tl::unexpected(openssl_text("TLS verifier"));
  return verifier;
}

bool chain_has_invalid_certificate(const boost::system::error_code& ec) noexcept {
  // The category comes first because the same number means something else in another one. Within
  // OpenSSL's, the value packs library and reason, and both must match; a failed chain or name
  // check gives the same reason as a fingerprint refusal.
  if (ec.category() != boost::asio::error::get_ssl_category()) return false;
  const auto code = static_cast<unsigned long>(ec.value());
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace zorvane::base
