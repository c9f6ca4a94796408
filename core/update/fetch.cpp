/*
 * Performs one HTTPS GET as a coroutine and returns the whole body in memory, or a FetchFailure
 * whose kind tells the caller which stage went wrong. The steps run strictly in order: URL check,
 * name lookup, connect, TLS handshake, request, header, body. They share one error code and one
 * deadline, and each step's result is examined before the next starts, because the next one
 * overwrites the code.
 */
#include "core/update/fetch.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/async.hpp"
#include "base/tls_link.hpp"

namespace zorvane::update {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Result = tl::expected<std::vector<std::uint8_t>, FetchFailure>;

tl::unexpected<FetchFailure> fail(FetchFailure::Kind kind, std::string message) {
  return tl::unexpected(FetchFailure{kind, std::move(message)});
}

}  // namespace

// The extra anchor is added to the authorities already in the context and does not replace them;
// an empty text leaves the context as it was built.
tl::expected<base::TlsClientConfig, std::string> build_update_tls_config(std::string_view extra_anchor_pem) {
  auto config = base::build_verified_tls_client_config();
  if (!config) return config;
  if (!extra_anchor_pem.empty()) {
    boost::system::error_code ec;
    config->context->add_certificate_authority(asio::buffer(extra_anchor_pem.data(), extra_anchor_pem.size()), ec);
    if (ec) return tl::unexpected("update trust anchor: " + ec.message());
  }
  return config;
}

// The strings are taken by value so that they live in the coroutine frame across suspensions;
// `parsed` below is only a view into `url`.
asio::awaitable<Result> https_get(const base::TlsClientConfig& tls, std::string url, std::uint64_t max_bytes,
                                  std::chrono::seconds timeout, std::string too_large_text, NameLookup lookup) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->encoded_host().empty() ||
      (parsed->has_port() && parsed->port_number() == 0)) {
    co_return fail(FetchFailure::Kind::Url, "the update URL is not valid");
  }
  const std::string host(parsed->encoded_host());
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "443";
  const std::uint16_t port_number = parsed->has_port() ? parsed->port_number() : 443;
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";

  auto executor = co_await asio::this_coro::executor;
  // Through the link, the TLS and TCP machinery under the HTTP exchange is compiled once, in base.
  base::TlsLink stream(beast::tcp_stream(executor), *tls.context);
  // Has to precede the handshake, which is when the host name settings on the TLS handle take
  // effect.
  auto verifier = base::prepare_tls_connection(stream.tls().native_handle(), tls, host);
  if (!verifier) co_return fail(FetchFailure::Kind::Network, verifier.error());
  // One deadline for the whole exchange: every operation below shares what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The expiry is a point in time, not a span, and stays set for later operations, so arming once
  // before the connect is enough. With a timeout of 30 s and a lookup that took 12 s, connect
  // through body have 18 s left together.
  auto arm = [&] { beast::get_lowest_layer(stream).expires_at(deadline); };

  boost::system::error_code ec;
  // Captures `ec` by reference, so it speaks of the latest operation; ask before the general `ec`
  // test, or a time-out would be reported as a network failure.
  auto timed_out = [&] { return ec == beast::error::timeout; };
  // The wait for the lookup ends at the deadline without the lookup, which may answer later.
  auto found = co_await base::lookup_host(host, port, deadline, std::move(lookup));
  if (!found && found.error() == beast::error::timeout) co_return fail(FetchFailure::Kind::TimedOut, "timed out");
  if (!found) co_return fail(FetchFailure::Kind::Network, "could not resolve " + host + ": " + found.error().message());
  if (found->empty()) co_return fail(FetchFailure::Kind::Network, "could not resolve " + host + ": no address");
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& address : *found) endpoints.emplace_back(address, port_number);
  arm();
  // Tries the addresses in turn until one accepts; a slow one uses up time the others would have
  // had.
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (timed_out()) co_return fail(FetchFailure::Kind::TimedOut, "timed out");
  if (ec) co_return fail(FetchFailure::Kind::Network, "could not connect to " + host + ": " + ec.message());
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (timed_out()) co_return fail(FetchFailure::Kind::TimedOut, "timed out");
  if (ec) co_return fail(FetchFailure::Kind::Network, "TLS handshake with " + host + " failed: " + ec.message());

  http::request<http::empty_body> req(http::verb::get, target, 11);
  // The port is named only when the URL names it, as in "host:8443"; the default 443 is left out.
  req.set(http::field::host, parsed->has_port() ? host + ":" + port : host);
  req.set(http::field::user_agent, "zorvane-updater");
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (timed_out()) co_return fail(FetchFailure::Kind::TimedOut, "timed out");
  if (ec) co_return fail(FetchFailure::Kind::Network, "sending the request failed: " + ec.message());

  // Shared by both reads below: bytes of the body that arrive along with the header wait here for
  // the second read.
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // Must be set before the header is read, since the declared length is compared with it there.
  parser.body_limit(max_bytes);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // Beast refuses a declared length over the bound here already, before any of the body.
  if (ec == http::error::body_limit) co_return fail(FetchFailure::Kind::TooLarge, too_large_text);
  if (timed_out()) co_return fail(FetchFailure::Kind::TimedOut, "timed out");
  if (ec) co_return fail(FetchFailure::Kind::Network, "reading the answer failed: " + ec.message());
  const unsigned status = parser.get().result_int();
  if (status >= 300 && status < 400) {
    co_return fail(FetchFailure::Kind::Redirect, "the update server redirected the request; redirects are not followed");
  }
  // Only 200 counts as success; another 2xx such as 204 or 206 would not bring the complete file.
  if (status != 200) co_return fail(FetchFailure::Kind::Status, "the update server answered HTTP " + std::to_string(status));
  // A declared length over the bound is refused before any of the body is read.
  if (auto len = parser.content_length(); len && *len > max_bytes) co_return fail(FetchFailure::Kind::TooLarge, too_large_text);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // Catches a body that declared no length, such as a chunked one, once it grows past the bound.
  if (ec == http::error::body_limit) co_return fail(FetchFailure::Kind::TooLarge, too_large_text);
  if (timed_out()) co_return fail(FetchFailure::Kind::TimedOut, "timed out");
  // A connection that closes before the declared length has arrived ends here too, so a partial
  // body is not returned as a success.
  if (ec) co_return fail(FetchFailure::Kind::Network, "reading the answer failed: " + ec.message());
  co_return std::move(parser.get().body());
}

}  // namespace zorvane::update
