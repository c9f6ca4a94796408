// The test sync server: writing one answer.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

net::awaitable<bool> Server::write_response(Stream& stream, Response& res) {
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  co_return !ec;
}

}  // namespace zorvane::testing::server_impl
