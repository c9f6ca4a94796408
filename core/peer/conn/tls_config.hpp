// The TLS configurations of LAN links. Both sides present their own self-signed device
// certificate and speak TLS 1.3 only, without ALPN. No certificate authority, name or validity
// period counts:
// - a dialling side pins the device id it means to reach: the server's leaf certificate must hash
//   (SHA-256 over its DER, compared in constant time) to the expected 32 bytes;
// - the accepting side demands a client certificate and accepts any; the layer above compares its
//   fingerprint with the roster and the hello. TLS still makes each side prove it holds its key.
//
// A configuration is immutable once built and may be shared by any number of connections.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <tl/expected.hpp>

#include "core/peer/wire/peer_error.hpp"

struct ssl_st;

namespace zorvane::peer {

// The server name every outbound LAN connection presents; it plays no part in verification.
inline constexpr const char* kPeerServerName = "zorvane-peer";

class TlsConfig {
 public:
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  [[nodiscard]] boost::asio::ssl::context& context() noexcept { return ctx_; }
  // The fingerprint a client configuration pins; none for the server's.
  [[nodiscard]] const std::optional<std::array<std::uint8_t, 32>>& expected() const noexcept { return expected_; }

 private:
  friend tl::expected<std::shared_ptr<TlsConfig>, ConnError> make_tls_config(
      std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::optional<std::array<std::uint8_t, 32>>);
  TlsConfig();
  boost::asio::ssl::context ctx_;
  std::optional<std::array<std::uint8_t, 32>> expected_;
};

// The client configuration of one outgoing link, pinned to `expected`. Fails with ConnError::Tls
// when the certificate or key cannot be used (or do not belong together).
[[nodiscard]] tl::expected<std::shared_ptr<TlsConfig>, ConnError> peer_tls_config(
    std::span<const std::uint8_t> cert, std::span<const std::uint8_t> key, const std::array<std::uint8_t, 32>& expected);

// The listener's server configuration.
[[nodiscard]] tl::expected<std::shared_ptr<TlsConfig>, ConnError> host_tls_config(std::span<const std::uint8_t> cert,
                                                                                 std::span<const std::uint8_t> key);

// The SHA-256 of the peer's leaf certificate on a connection whose handshake completed (on the
// server side too, where the chain call leaves the leaf out); none when there is no certificate.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> peer_fingerprint(ssl_st* ssl);

}  // namespace zorvane::peer
