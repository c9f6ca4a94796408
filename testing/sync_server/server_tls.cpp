// The test sync server: a connection's TLS handshake and its closing shutdown.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

net::awaitable<bool> Server::handshake(Stream& stream) {
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  co_return !ec;
}

net::awaitable<void> Server::shutdown(Stream& stream) {
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(use_tuple);
}

}  // namespace zorvane::testing::server_impl
