// TLS client configurations for hosts known by their certificate's fingerprint (a LAN host that
// stands in for a sync server, a LAN peer), and for ordinary servers verified by chain and name.
//
// A fingerprint is the SHA-256 of the DER encoding of the end-entity certificate (not of its public
// key). Intermediate certificates, names, validity and key usage are not looked at for a pinned or
// recorded host; handshake signatures are still checked by OpenSSL with the certificate's key.
//
// A configuration is shared read-only by any number of connections. Each connection gets its own
// `HostVerifier` (`attach_host_verifier`), so that what one connection records can never be
// mistaken for what another saw.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "base/mutex.hpp"

struct ssl_st;
struct x509_st;

namespace zorvane::base {

using Fingerprint = std::array<std::uint8_t, 32>;

// SHA-256 of the certificate's DER encoding.
[[nodiscard]] Fingerprint certificate_fingerprint(x509_st* cert);

// The check of one connection's server certificate.
class HostVerifier {
 public:
  enum class Mode : std::uint8_t {
    Compare = 0,  // accept only the certificate whose fingerprint is the held one
    Record = 1,   // accept any certificate and remember its fingerprint
  };

  HostVerifier(Mode mode, const Fingerprint& fingerprint) : mode_(mode), pinned_(fingerprint) {}

  // Accepts or refuses the end-entity certificate; in Record mode stores its fingerprint.
  // The comparison takes the same time whatever the bytes.
  [[nodiscard]] bool verify_end_entity(x509_st* cert);

  // Record mode: the fingerprint of the certificate this connection was shown, once it was.
  [[nodiscard]] std::optional<Fingerprint> recorded() const;

  [[nodiscard]] Mode mode() const noexcept { return mode_; }

 private:
  Mode mode_;
  Fingerprint pinned_;
  mutable base::Mutex mu_;
  std::optional<Fingerprint> recorded_ GUARDED_BY(mu_);
};

// A shared TLS client configuration.
struct TlsClientConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  // Fingerprint-checked configurations only; absent for one verified by chain and host name.
  std::optional<HostVerifier::Mode> mode;
  Fingerprint fingerprint{};
  // ALPN protocols offered, in order; empty offers none.
  std::vector<std::string> alpn;
};

// TLS 1.2 and 1.3, no client certificate, and `HostVerifier` in the given mode (0 compare, 1
// record; any other byte is refused) as the only certificate check. Fails with OpenSSL's text.
[[nodiscard]] tl::expected<TlsClientConfig, std::string> build_tls_client_config(std::uint8_t mode,
                                                                               const Fingerprint& fingerprint);

// TLS 1.2 and 1.3 verified against the system's certificate authorities (OpenSSL's default paths,
// so SSL_CERT_FILE and SSL_CERT_DIR apply); `prepare_tls_connection` adds the host name check.
[[nodiscard]] tl::expected<TlsClientConfig, std::string> build_verified_tls_client_config();

// Readies one connection's SSL object before its handshake: SNI and the name (or address) check
// for a verified configuration, the ALPN list, and for a fingerprint configuration a fresh
// `HostVerifier`, which is returned and must outlive the handshake.
[[nodiscard]] tl::expected<std::shared_ptr<HostVerifier>, std::string> prepare_tls_connection(
    ssl_st* ssl, const TlsClientConfig& config, std::string_view host);

// Whether a failure is (or wraps) the TLS library's refusal of the server certificate, which for a
// fingerprint configuration is the verifier's refusal.
[[nodiscard]] bool chain_has_invalid_certificate(const boost::system::error_code& ec) noexcept;

}  // namespace zorvane::base
