// Opening one TCP (and TLS) connection to a server under a deadline (see transport.hpp).
#include "core/sync/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

base::Task<error_code> connect_tcp(beast::tcp_stream& stream, std::string_view host, std::uint16_t port,
                                   std::chrono::steady_clock::time_point deadline) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  auto raced = co_await (resolver.async_resolve(name, std::to_string(port), asio::ip::resolver_base::numeric_service,
                                                kTuple) ||
                         timer.async_wait(kTuple));
  if (raced.index() == 1) co_return error_code(beast::error::timeout);
  auto [rec, endpoints] = std::get<0>(std::move(raced));
  if (rec) co_return rec;
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  if (!cec) {
    error_code ignored;
    stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return cec;
}

base::Task<error_code> tls_handshake(base::TlsLink& stream, const base::TlsClientConfig& config, std::string_view host,
                                     std::shared_ptr<base::HostVerifier>& verifier) {
  auto prepared = base::prepare_tls_connection(stream.tls().native_handle(), config, host);
  if (!prepared) co_return error_code(asio::error::invalid_argument);
  verifier = std::move(*prepared);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  co_return ec;
}

}  // namespace zorvane::sync
