// The test sync server: a live stream from its handshake on, reading what the client sends.
#include "base/async.hpp"
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

net::awaitable<void> Server::run_stream(Stream stream, Request req, Caller caller) {
  auto s = std::make_shared<WsSession>(std::move(stream), caller.account_id, caller.device_id);
  // The stream hears of new heads from before its handshake answer goes out: a client that
  // reads the log once it is told it is connected misses nothing committed after that read.
  // What is announced meanwhile waits in its queue for the writer.
  {
    base::MutexLock lock(mu_);
    streams_.push_back(s);
  }
  if (auto ec = co_await stream_accept(*s, std::move(req)); ec) {
    s->done = true;
    co_return;
  }
  base::spawn(s->ws.get_executor(), stream_writer(s), net::detached);
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await s->ws.async_read(buf, use_tuple);
    if (ec) break;
    if (s->ws.got_text()) {
      if (auto reply = stream_reply(beast::buffers_to_string(buf.data()))) s->send(std::move(*reply));
    }
    buf.consume(buf.size());
  }
  s->done = true;
  s->wake.cancel();
}

}  // namespace zorvane::testing::server_impl
