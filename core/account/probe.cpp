/*
 * Finds out over HTTP what answers at a client's address, and returns each outcome as a value
 * instead of throwing it. One path reads /v0/info and, after a recognised 404, goes on to
 * /healthz; the other reads /healthz and then tries a WebSocket handshake against a timer. A step
 * runs only when the one before it succeeded, so the first failure decides the result. No state is
 * kept between calls, but the coroutines hold the client by reference, so it must outlive the
 * awaited task.
 */
#include "core/account/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/sync/endpoints.hpp"
#include "core/sync/stream.hpp"
#include "base/overloaded.hpp"

namespace zorvane::account {
namespace {

namespace asio = boost::asio;
using sync::ApiClient;
using sync::ApiResponse;
using sync::Verb;
using tl::unexpected;
using base::Task;

// /v0/info, /healthz: error bodies and the health answer.
constexpr std::size_t kProbeBodyCap = 4096;
// The health answer of a LAN host: "ok" and nothing more.
constexpr std::size_t kLanHealthCap = 2;

AccountError not_a_server() { return AccountError::server(std::string(kNotAServer)); }
ApiError lan_failure(std::string_view text) { return ApiError::network(std::string(text)); }

// The 404 test has to come before send_api_request, which takes the outcome by move. It also keeps
// two cases apart: a missing /healthz means a foreign server, while a 500 keeps its own error,
// "server answered 500".
Task<tl::expected<ProbeResult, AccountError>> probe_health(const ApiClient& client) {
  const auto started = sync::now_instant();
  auto outcome = co_await sync::send_request(client, client.request(Verb::get, "/healthz"));
  if (!outcome) co_return unexpected(AccountError::from_api_error(sync::map_probe_error(client, outcome.error())));
  if (outcome->status() == 404) co_return unexpected(not_a_server());
  auto response = co_await sync::send_api_request(client, started, std::move(outcome));
  if (!response) co_return unexpected(AccountError::from_api_error(response.error()));
  auto body = co_await sync::read_api_body(*response, kProbeBodyCap);
  if (!body) co_return unexpected(AccountError::from_api_error(body.error()));
  // The body is an optional, so one comparison turns away both a missing body and a different one;
  // "OK" and "ok\n" fail too.
  if (*body != std::optional<std::string>("ok")) co_return unexpected(not_a_server());
  co_return ProbeResult(LegacyServer{});
}

Task<tl::expected<void, ApiError>> lan_check(const ApiClient& client) {
  // Tested before anything is sent, so a client without a pin causes no connection.
  if (!client.pinned_tls()) co_return unexpected(lan_failure(sync::kFingerprintNeedsHttps));
  auto outcome = co_await sync::send_request(client, client.request(Verb::get, "/healthz"));
  if (!outcome) co_return unexpected(sync::map_probe_error(client, outcome.error()));
  // Stricter than probe_health: a 204 is refused here although it is a success status.
  if (outcome->status() != 200) co_return unexpected(lan_failure(kNotAServer));
  auto body = co_await sync::read_body(*outcome, kLanHealthCap);
  if (!body) co_return unexpected(sync::map_probe_error(client, body.error()));
  if (*body != std::optional<std::string>("ok")) co_return unexpected(lan_failure(kNotAServer));

  const std::string url = sync::ws_stream_url(sync::trim_trailing_slashes(client.base_url().text()));
  auto connector = sync::ws_connector();
  // Carries the result out of connect, which returns void so that it can take part in the race
  // below. The coroutine holds a share of it.
  auto slot = std::make_shared<std::optional<sync::ConnectOutcome>>();
  // Captures nothing on purpose: a lambda coroutine reads captures from the closure object, while
  // its parameters live in the coroutine frame. The connector is still a plain reference and has
  // to stay alive until the connect ends.
  auto connect = [](sync::StreamConnector& c, std::string u, std::shared_ptr<const base::TlsClientConfig> pinned,
                    std::shared_ptr<std::optional<sync::ConnectOutcome>> out) -> Task<void> {
    out->emplace(co_await c.connect(std::move(u), std::nullopt, std::move(pinned)));
  };
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(client.request_timeout());
  const auto now = std::chrono::steady_clock::now();
  // Compares by subtraction because now + timeout could overflow. With 5 s left on the clock's
  // range and a time-out of 6 s, max - now is still 5 s, so the connect runs without a timer.
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    co_await connect(*connector, url, client.pinned_tls(), slot);
  } else {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, now + timeout);
    // The side that finishes first cancels the other, and index 1 means the timer won. as_tuple
    // makes the timer return its error code as a value instead of throwing.
    auto raced = co_await (connect(*connector, url, client.pinned_tls(), slot) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return unexpected(lan_failure("websocket handshake timed out"));
  }
  // Both branches get here only after connect has filled the slot, so the dereference is valid.
  sync::ConnectOutcome& done = **slot;
  // The server answered when it refused the login (401) or let the connection through; the open
  // connection is closed after the visit, which cannot wait on it.
  std::unique_ptr<sync::StreamConnection> opened;
  auto answered = std::visit(base::Overloaded{
                                 [&](std::unique_ptr<sync::StreamConnection>& conn) -> tl::expected<void, ApiError> {
                                   opened = std::move(conn);
                                   return {};
                                 },
                                 [](const sync::HandshakeRefused& refused) -> tl::expected<void, ApiError> {
                                   // No token was offered, so 401 is the expected reply of a
                                   // working stream; another status, such as 500, fails the check.
                                   if (refused.status == 401) return {};
                                   return unexpected(lan_failure("websocket handshake failed"));
                                 },
                                 [](const sync::HandshakeFailed& failed) -> tl::expected<void, ApiError> {
                                   return unexpected(lan_failure(failed.pinned_refusal ? sync::kPinnedRefused
                                                                                       : std::string_view("websocket handshake failed")));
                                 },
                             },
                             done);
  if (opened) co_await opened->close();
  co_return answered;
}

}  // namespace

Task<tl::expected<ProbeResult, AccountError>> probe_server(const ApiClient& client) {
  const auto started = sync::now_instant();
  auto outcome = co_await sync::send_request(client, client.request(Verb::get, "/v0/info"));
  if (!outcome) co_return unexpected(AccountError::from_api_error(sync::map_probe_error(client, outcome.error())));
  if (outcome->status() == 404) {
    auto body = co_await sync::read_api_body(*outcome, kProbeBodyCap);
    if (!body) co_return unexpected(AccountError::from_api_error(body.error()));
    // Over the cap counts as no error body at all.
    const bool ours = body->has_value() && [&] {
      // Runs only when a body is present. A plain-text 404 does not parse and a "forbidden" code
      // does not match, so neither leads to a /healthz request.
      auto error = sync::ErrorBody::from_json(**body);
      return error && error->error.code == ApiErrorCode::NotFound;
    }();
    if (!ours) co_return unexpected(not_a_server());
    co_return co_await probe_health(client);
  }
  auto response = co_await sync::send_api_request(client, started, std::move(outcome));
  if (!response) co_return unexpected(AccountError::from_api_error(response.error()));
  // A 200 with an unreadable record is reported as a malformed answer, not as a foreign server.
  auto info = co_await sync::read_record<sync::ServerInfo>(*response, sync::kSmallAnswerCeiling);
  if (!info) co_return unexpected(AccountError::from_api_error(info.error()));
  co_return ProbeResult(std::move(*info));
}

// The outer optional separates a cancelled run from a failed check, which is an engaged optional
// holding an error.
Task<std::optional<tl::expected<void, ApiError>>> probe_and_ws_connect(const ApiClient& client,
                                                                       base::CancelToken cancel) {
  co_return co_await base::until_cancelled(std::move(cancel), lan_check(client));
}

}  // namespace zorvane::account
