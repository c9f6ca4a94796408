// The test sync server: one connection, from the TLS handshake to its last answer. Each socket
// operation it awaits is compiled in another unit (server_tls.cpp, server_write.cpp,
// server_faults.cpp, server_read.cpp), which keeps this one small.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

// Answers requests one after another on the same stream until a read or write fails or an answer
// is not keep-alive. A live stream, a hang or a cut takes the connection over and returns without
// the shutdown at the end.
net::awaitable<void> Server::serve(tcp::socket sock) {
  Stream stream(beast::tcp_stream(std::move(sock)), tls_);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  if (!co_await handshake(stream)) co_return;
  beast::flat_buffer buf;
  for (;;) {
    Incoming in;
    Request& req = in.req;
    // One deadline covers the idle wait, the headers and the body together, so a slow sender
    // cannot extend it piece by piece.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    beast::get_lowest_layer(stream).expires_at(deadline);
    const beast::error_code rec = co_await read_request(stream, buf, in, deadline);
    if (rec == http::error::body_limit) {
      // The rest of the body is still unread, so the connection cannot carry another request: the
      // answer says HTTP/1.1 without keep-alive.
      Response res = error_response(refuse(413, ApiErrorCode::TooLarge, "request body too large"), 11, false);
      co_await write_response(stream, res);
      break;
    }
    if (rec) break;
    // Lifts the read deadline, which would otherwise cut off a long delay or file job.
    beast::get_lowest_layer(stream).expires_never();
    const std::string target(req.target());
    const std::string_view path = path_of(target);
    const bool control = path.substr(0, 7) == "/_test/";
    std::optional<Fault> fault;
    // Controls are neither logged nor faulted, so a test can still clear a rule that matches every
    // path.
    if (!control) {
      base::MutexLock lock(mu_);
      log_.requests.push_back(LoggedRequest{std::string(req.method_string()), target, in.body_len});
      fault = take_fault(req.method_string(), path);
    }
    if (fault && fault->delay_ms > 0) co_await delay(fault->delay_ms);
    if (fault && fault->hang) {
      co_await hang(stream);
      co_return;
    }
    Response res;
    std::optional<BlobWork> work;
    // A fault with a status answers without calling handle, so the request changes nothing. One
    // with only a delay or cut_after lets it take full effect.
    if (fault && fault->status) {
      res = fault_response(*fault, req);
    } else if (websocket::is_upgrade(req) && path == "/v0/stream") {
      tl::expected<Caller, Response> caller;
      {
        base::MutexLock lock(mu_);
        caller = stream_caller(req);
      }
      if (caller) {
        co_await run_stream(std::move(stream), std::move(req), std::move(*caller));
        co_return;
      }
      res = std::move(caller).error();
    } else {
      {
        base::MutexLock lock(mu_);
        res = handle(req, in.body_len, work);
      }
      // handle leaves either a finished answer in res or file work, which runs here after mu_ is
      // released.
      if (work) res = co_await blob_io(in, std::move(*work));
    }
    if (fault && fault->cut_after) {
      co_await cut(stream, res, *fault->cut_after);
      co_return;
    }
    if (!co_await write_response(stream, res) || !res.keep_alive()) break;
  }
  co_await shutdown(stream);
}

// The first matching rule wins, and it is copied before it may be erased. With a count of 2, the
// first match leaves 1 and the second reaches 0 and removes the rule.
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
