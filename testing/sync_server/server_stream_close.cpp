// The test sync server: closing a live stream with a code.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

net::awaitable<void> Server::stream_close(WsSession& s, std::uint16_t code) {
  co_await s.ws.async_close(websocket::close_reason(code), use_tuple);
}

}  // namespace zorvane::testing::server_impl
