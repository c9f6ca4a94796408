// Opening a live-stream connection: TCP, TLS when the URL asks for it, and the WebSocket
// handshake (see stream_beast.hpp).
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/websocket.hpp>

#include "core/sync/stream_beast.hpp"
#include "core/sync/transport.hpp"

namespace zorvane::sync {
namespace stream_beast {

tl::expected<ParsedWsUrl, std::string> parse_ws_url(std::string_view text) {
  ParsedWsUrl out;
  std::string as_http;
  if (text.starts_with("wss://")) {
    out.tls = true;
    as_http = "https://" + std::string(text.substr(6));
  } else if (text.starts_with("ws://")) {
    as_http = "http://" + std::string(text.substr(5));
  } else {
    return tl::unexpected(std::string("URL scheme is not allowed"));
  }
  auto url = validate_server_url(as_http);
  if (!url) return tl::unexpected(url.error());
  out.url = std::move(*url);
  out.target = out.url.path;
  return out;
}

}  // namespace stream_beast

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using stream_beast::BeastConnection;
using stream_beast::ParsedWsUrl;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A plain function, so that coroutines return a finished ConnectOutcome rather than convert a
// temporary in co_return (which GCC 12 destroys twice).
ConnectOutcome failed_outcome(std::string text, bool pinned_refusal = false) {
  return ConnectOutcome(HandshakeFailed{std::move(text), pinned_refusal});
}

// Owns the connection, so a failed handshake frees it on return. `u` is a reference, so the caller
// must keep the parsed URL alive until this finishes; connect does so by awaiting it directly.
Task<ConnectOutcome> handshake(std::unique_ptr<BeastConnection> conn, const ParsedWsUrl& u,
                               std::optional<std::string> auth) {
  // The stream keeps the decorator and runs it when the upgrade request is built, hence the
  // captured copy of `auth`.
  conn->ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    if (auth) req.set(beast::http::field::authorization, *auth);
  }));
  websocket::response_type res;
  auto [ec] = co_await conn->ws.async_handshake(res, u.url.authority(), u.target, kTuple);
  // The server answered over HTTP but declined the upgrade. Status and body are passed on because
  // attempt_connect tells 401 and a paused 403 apart by them.
  if (ec == websocket::error::upgrade_declined) {
    co_return ConnectOutcome(HandshakeRefused{static_cast<std::uint16_t>(res.result_int()), res.body()});
  }
  if (ec) co_return failed_outcome(ec.message(), base::chain_has_invalid_certificate(ec));
  co_return ConnectOutcome(std::unique_ptr<StreamConnection>(std::move(conn)));
}

class BeastConnector final : public StreamConnector {
 public:
  Task<ConnectOutcome> connect(std::string url, std::optional<std::string> authorization,
                               std::shared_ptr<const base::TlsClientConfig> pinned) override {
    auto parsed = stream_beast::parse_ws_url(url);
    if (!parsed) co_return failed_outcome(parsed.error(), false);
    auto ex = co_await asio::this_coro::executor;
    // No deadline of its own: the caller's race ends a connect that hangs.
    const auto never = std::chrono::steady_clock::time_point::max();
    if (!parsed->tls) {
      // Plain TCP presents no certificate to hold against a pin, so this fails before a connection
      // is opened rather than dropping the pin silently.
      if (pinned) co_return failed_outcome(std::string(kFingerprintNeedsHttps), false);
      auto conn = std::make_unique<BeastConnection>(beast::tcp_stream(ex));
      if (auto ec = co_await connect_tcp(beast::get_lowest_layer(conn->ws), parsed->url.host,
                                         parsed->url.effective_port(), never)) {
        co_return failed_outcome(ec.message(), false);
      }
      co_return co_await handshake(std::move(conn), *parsed, std::move(authorization));
    }
    // A pinned configuration replaces chain and host verification; the verified one is built for a
    // connect without a pin.
    std::shared_ptr<const base::TlsClientConfig> config = pinned;
    if (!config) {
      auto verified = base::build_verified_tls_client_config();
      if (!verified) co_return failed_outcome("websocket TLS setup failed", false);
      config = std::make_shared<const base::TlsClientConfig>(std::move(*verified));
    }
    auto conn = std::make_unique<BeastConnection>(beast::tcp_stream(ex), *config->context);
    // The order is fixed by the layers: TCP first, then TLS over it, then the WebSocket upgrade,
    // which carries the Authorization header and so goes out encrypted.
    if (auto ec = co_await connect_tcp(beast::get_lowest_layer(conn->ws), parsed->url.host,
                                       parsed->url.effective_port(), never)) {
      co_return failed_outcome(ec.message(), false);
    }
    // The verifier slot belongs to the connection, so what is stored there lives as long as the
    // stream.
    if (auto ec = co_await tls_handshake(conn->ws.next_layer(), *config, parsed->url.host, conn->verifier)) {
      // Certificate errors are flagged from this step on; failures to reach the host above report
      // false.
      co_return failed_outcome(ec.message(), base::chain_has_invalid_certificate(ec));
    }
    co_return co_await handshake(std::move(conn), *parsed, std::move(authorization));
  }
};

}  // namespace

std::unique_ptr<StreamConnector> ws_connector() { return std::make_unique<BeastConnector>(); }

}  // namespace zorvane::sync
