// The test sync server: one connection, from the TLS handshake to its last answer.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

net::awaitable<void> Server::serve(tcp::socket sock) {
  Stream stream(beast::tcp_stream(std::move(sock)), tls_);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple); ec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    Incoming in;
    Request& req = in.req;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    beast::get_lowest_layer(stream).expires_at(deadline);
    const beast::error_code rec = co_await read_request(stream, buf, in, deadline);
    if (rec == http::error::body_limit) {
      Response res = error_response(refuse(413, ApiErrorCode::TooLarge, "request body too large"), 11, false);
      co_await http::async_write(stream, res, use_tuple);
      break;
    }
    if (rec) break;
    beast::get_lowest_layer(stream).expires_never();
    const std::string target(req.target());
    const std::string_view path = path_of(target);
    const bool control = path.substr(0, 7) == "/_test/";
    std::optional<Fault> fault;
    if (!control) {
      store::MutexLock lock(mu_);
      log_.requests.push_back(LoggedRequest{std::string(req.method_string()), target, in.body_len});
      fault = take_fault(req.method_string(), path);
    }
    if (fault && fault->delay_ms > 0) {
      net::steady_timer t(co_await net::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(fault->delay_ms));
      co_await t.async_wait(use_tuple);
    }
    if (fault && fault->hang) {
      // Never answered: wait until the client gives up and closes.
      beast::get_lowest_layer(stream).expires_after(std::chrono::hours(1));
      char sink[256];
      for (;;) {
        auto [hec, hn] = co_await stream.async_read_some(net::buffer(sink), use_tuple);
        if (hec) break;
      }
      co_return;
    }
    Response res;
    std::optional<BlobWork> work;
    if (fault && fault->status) {
      res = fault_response(*fault, req);
    } else if (websocket::is_upgrade(req) && path == "/v0/stream") {
      tl::expected<Caller, Response> caller;
      {
        store::MutexLock lock(mu_);
        caller = stream_caller(req);
      }
      if (caller) {
        co_await run_stream(std::move(stream), std::move(req), std::move(*caller));
        co_return;
      }
      res = std::move(caller).error();
    } else {
      {
        store::MutexLock lock(mu_);
        res = handle(req, in.body_len, work);
      }
      if (work) res = co_await blob_io(in, std::move(*work));
    }
    if (fault && fault->cut_after) {
      std::ostringstream os;
      os << res;
      const std::string wire = os.str();
      const std::size_t n = std::min<std::uint64_t>(*fault->cut_after, wire.size());
      co_await net::async_write(stream, net::buffer(wire.data(), n), use_tuple);
      beast::get_lowest_layer(stream).close();
      co_return;
    }
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(use_tuple);
}

std::optional<Fault> Server::take_fault(std::string_view method, std::string_view path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->matches(method, path)) continue;
    Fault f = *it;
    if (--it->remaining == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace zorvane::testing::server_impl
