// The test sync server: the live stream's writer task.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

net::awaitable<void> Server::stream_writer(std::shared_ptr<WsSession> s) {
  while (!s->done) {
    if (!s->out.empty()) {
      // The message is moved out first so its bytes stay in place during the write, while new ones
      // may join the queue.
      const std::string msg = std::move(s->out.front());
      s->out.pop_front();
      s->ws.text(true);
      auto [ec, n] = co_await s->ws.async_write(net::buffer(msg), use_tuple);
      if (ec) break;
      continue;
    }
    // Reached with an empty queue, so what was queued goes out before the close.
    if (s->close_code) {
      co_await stream_close(*s, *s->close_code);
      break;
    }
    s->wake.expires_at(net::steady_timer::time_point::max());
    co_await s->wake.async_wait(use_tuple);
  }
  s->done = true;
}

}  // namespace zorvane::testing::server_impl
