// Opening one TCP (and TLS) connection to a server under a deadline (see transport.hpp).
#include "core/sync/transport.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/name_lookup.hpp"

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Makes an awaited operation return its error code as a value; plain use_awaitable would throw it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

base::Task<error_code> connect_tcp(beast::tcp_stream& stream, std::string_view host, std::uint16_t port,
                                   std::chrono::steady_clock::time_point deadline) {
  auto found = co_await base::lookup_host(std::string(host), std::to_string(port), deadline);
  if (!found) co_return found.error();
  // A lookup can succeed with no addresses; the caller then gets an error that says so, and no
  // connect is tried.
  if (found->empty()) co_return error_code(asio::error::host_not_found);
  std::vector<asio::ip::tcp::endpoint> endpoints;
  endpoints.reserve(found->size());
  for (const auto& address : *found) endpoints.emplace_back(address, port);
  // One absolute expiry covers the attempts on all endpoints together, so several dead addresses
  // cannot add up past the deadline.
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  if (!cec) {
    // Turning off Nagle's delay only affects latency, so a failure to set it does not fail the
    // connection.
    error_code ignored;
    stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return cec;
}

base::Task<error_code> tls_handshake(base::TlsLink& stream, const base::TlsClientConfig& config, std::string_view host,
                                     std::shared_ptr<base::HostVerifier>& verifier) {
  // Must come before the handshake, whose first message already carries the server name and ALPN
  // list.
  auto prepared = base::prepare_tls_connection(stream.tls().native_handle(), config, host);
  if (!prepared) co_return error_code(asio::error::invalid_argument);
  // Handed to the caller before the handshake, so it outlives this coroutine, even when the
  // handshake fails.
  verifier = std::move(*prepared);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  co_return ec;
}

}  // namespace zorvane::sync
