// The test sync server: the live stream over WebSocket, its handshake and what the client sends.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

tl::expected<Caller, Response> Server::stream_caller(const Request& req) {
  auto c = auth(req);
  if (!c) return tl::unexpected(error_response(c.error(), req));
  if (c->paused)
    return tl::unexpected(error_response(refuse(403, ApiErrorCode::DevicePaused, "this device is paused"), req));
  return std::move(*c);
}

net::awaitable<void> Server::run_stream(Stream stream, Request req, Caller caller) {
  auto s = std::make_shared<WsSession>(std::move(stream), caller.account_id, caller.device_id);
  s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  s->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "zorvane-test-sync-server"); }));
  // The stream hears of new heads from before its handshake answer goes out: a client that
  // reads the log once it is told it is connected misses nothing committed after that read.
  // What is announced meanwhile waits in its queue for the writer.
  {
    store::MutexLock lock(mu_);
    streams_.push_back(s);
  }
  if (auto [ec] = co_await s->ws.async_accept(req, use_tuple); ec) {
    s->done = true;
    co_return;
  }
  net::co_spawn(s->ws.get_executor(), stream_writer(s), net::detached);
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await s->ws.async_read(buf, use_tuple);
    if (ec) break;
    if (s->ws.got_text()) {
      const std::string text = beast::buffers_to_string(buf.data());
      auto msg = json::from_json<sync::ClientMsg>(text);
      if (msg && std::holds_alternative<sync::ClientMsg::Ping>(msg->msg)) {
        s->send(json::to_json(sync::ServerMsg{sync::ServerMsg::Pong{}}).value_or("{\"t\":\"pong\"}"));
      }
    }
    buf.consume(buf.size());
  }
  s->done = true;
  s->wake.cancel();
}

void Server::announce_head(const std::string& account_id, std::uint64_t head) {
  const std::string text =
      json::to_json(sync::ServerMsg{sync::ServerMsg::Head{head}}).value_or(std::string{});
  for_streams([&](WsSession& s) {
    if (s.account_id == account_id) s.send(text);
  });
}

}  // namespace zorvane::testing::server_impl
