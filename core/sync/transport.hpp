// Opening one TCP (and TLS) connection to a server under a deadline; shared by the HTTP requests
// and the WebSocket stream.
#pragma once

#include <memory>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <tl/expected.hpp>

#include "base/async.hpp"
#include "base/tls.hpp"
#include "base/tls_link.hpp"

namespace zorvane::sync {

// Resolves `host` (a name, dotted IPv4 or "[...]" IPv6) and connects, all before `deadline`; the
// stream's expiry is left at the deadline. The lookup is base::lookup_host's: a cancel or the
// deadline ends the wait for it at once.
[[nodiscard]] base::Task<boost::system::error_code> connect_tcp(boost::beast::tcp_stream& stream, std::string_view host,
                                                                std::uint16_t port,
                                                                std::chrono::steady_clock::time_point deadline);

// Readies the link's TLS stream for `host` (SNI, name check or verifier, ALPN) and runs the client
// handshake. The verifier, when the configuration has one, is stored in `verifier` and must
// outlive the connection.
[[nodiscard]] base::Task<boost::system::error_code> tls_handshake(base::TlsLink& stream, const base::TlsClientConfig& config,
                                                                  std::string_view host,
                                                                  std::shared_ptr<base::HostVerifier>& verifier);

}  // namespace zorvane::sync
