// The test sync server: what an injected fault does to the connection (see /_test/fault).
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

// The timer suspends only this coroutine, so the thread goes on serving other connections.
net::awaitable<void> Server::delay(std::uint64_t ms) {
  net::steady_timer t(co_await net::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(use_tuple);
}

net::awaitable<void> Server::hang(Stream& stream) {
  // Bounds the wait: a client that never closes is dropped after an hour, when the read fails.
  beast::get_lowest_layer(stream).expires_after(std::chrono::hours(1));
  char sink[256];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), use_tuple);
    if (ec) break;
  }
}

net::awaitable<void> Server::cut(Stream& stream, const Response& res, std::uint64_t after) {
  std::ostringstream os;
  os << res;
  const std::string wire = os.str();
  const std::size_t n = std::min<std::uint64_t>(after, wire.size());
  co_await net::async_write(stream, net::buffer(wire.data(), n), use_tuple);
  beast::get_lowest_layer(stream).close();
}

}  // namespace zorvane::testing::server_impl
