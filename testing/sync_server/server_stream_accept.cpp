// The test sync server: the live stream's WebSocket handshake.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

net::awaitable<beast::error_code> Server::stream_accept(WsSession& s, Request req) {
  s.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  s.ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "zorvane-test-sync-server"); }));
  auto [ec] = co_await s.ws.async_accept(req, use_tuple);
  co_return ec;
}

}  // namespace zorvane::testing::server_impl
