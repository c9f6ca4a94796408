// The test sync server's insides, shared by its units: the Server class, the types its
// connections pass around and the small helpers of routing. Each unit defines one group of
// the class's members (see CMakeLists.txt), so no one unit instantiates every coroutine.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/expected_macros.hpp"
#include "base/mutex.hpp"
#include "core/sync/stream_messages.hpp"
#include "base/async.hpp"
#include "base/encoding.hpp"
#include "testing/sync_server/pki.hpp"
#include "testing/sync_server/state.hpp"
#include "base/tls_link.hpp"

namespace zorvane::testing::server_impl {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Stream = base::TlsLink;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Larger bodies are refused before they are read; smaller ones over the chunk limit are read and
// then refused with 413, so that the client sees the answer.
constexpr std::uint64_t kMaxRequestBody = 64ull * 1024 * 1024;

// One fault rule of /_test/fault.
struct Fault {
  std::string method;  // empty: any
  std::string path;    // exact, or a prefix when it ends in '*'
  std::uint64_t remaining = 1;
  std::optional<std::uint16_t> status;
  std::optional<std::string> code;
  std::optional<std::string> retry_after;
  bool bare = false;
  std::optional<std::string> body;  // with `status`: this JSON body in place of an error body
  std::uint64_t delay_ms = 0;
  bool hang = false;
  std::optional<std::uint64_t> cut_after;

  [[nodiscard]] bool matches(std::string_view m, std::string_view p) const {
    if (!method.empty() && method != m) return false;
    if (!path.empty() && path.back() == '*') return p.substr(0, path.size() - 1) == std::string_view(path).substr(0, path.size() - 1);
    return p == path;
  }
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::uint64_t body_len = 0;
};
template <json::SelfOf<LoggedRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("method", v.method), json::field("path", v.path), json::field("body_len", v.body_len));
}
struct RequestLog {
  std::vector<LoggedRequest> requests;
};
template <json::SelfOf<RequestLog> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("requests", v.requests));
}

// One live stream. Written only by its writer task, which drains `out` and then sends the close.
// Its connection's strand runs both of its tasks; send and close, called from other connections,
// post their work there.
struct WsSession : std::enable_shared_from_this<WsSession> {
  WsSession(Stream&& s, std::string account, std::string device)
      : ws(std::move(s)), wake(ws.get_executor()), account_id(std::move(account)), device_id(std::move(device)) {}
  websocket::stream<Stream> ws;
  net::steady_timer wake;
  const std::string account_id;
  const std::string device_id;
  std::deque<std::string> out;                 // on the strand only
  std::optional<std::uint16_t> close_code;     // on the strand only
  std::atomic<bool> done = false;

  void send(std::string text) {
    net::post(ws.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->out.push_back(std::move(text));
      self->wake.cancel();
    });
  }
  void close(std::uint16_t code) {
    net::post(ws.get_executor(), [self = shared_from_this(), code] {
      if (!self->close_code) self->close_code = code;
      self->wake.cancel();
    });
  }
};

std::string_view path_of(std::string_view target);
std::string_view query_of(std::string_view target);
std::vector<std::string_view> split_path(std::string_view path);
std::optional<std::string> percent_decode(std::string_view s);
std::optional<std::uint64_t> decimal(std::string_view s);
bool valid_blob_id(std::string_view id);

// A blob PUT's body on its way to a temporary file, written segment by segment while the rest of the
// body arrives. The file goes with this object unless put_blob has renamed it into place.
struct Spool {
  explicit Spool(std::filesystem::path p) : path(std::move(p)) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() {
    fd.reset();
    ::unlink(path.c_str());
  }
  const std::filesystem::path path;
  base::UniqueFd fd;             // used by one file job at a time
  std::optional<Refusal> error;  // a write failed: the rest of the body was read and dropped
};

// One request as read: the body is in `req`, or (a blob PUT of known length) in `spool`.
struct Incoming {
  Request req;
  std::uint64_t body_len = 0;
  std::unique_ptr<Spool> spool;
};

// A blob's bytes to move between the request and the blob folder, outside the lock.
struct BlobWork {
  bool put = false;
  Caller caller;
  std::string id;
  std::filesystem::path file;  // for a GET
};

// Every connection runs on a strand of its own; what they share (the State, the fault rules, the
// request log and the list of live streams) is behind `mu_`, held only between co_awaits. Blob
// files are read and written on `files_`.
class Server {
 public:
  Server(net::io_context& ioc, ssl::context& tls, State& state, base::BlockingPool& files)
      : ioc_(ioc), tls_(tls), files_(files), blob_dir_(state.blob_dir()), state_(state) {}

  net::awaitable<void> accept_loop(tcp::acceptor& acceptor);

 private:
  // ---- one connection (server_read.cpp, server_connection.cpp) -----------------------------

  static net::awaitable<beast::error_code> fill(Stream& stream, beast::flat_buffer& buf, net::mutable_buffer out,
                                                std::chrono::steady_clock::time_point deadline);
  static bool spools(const http::request_parser<http::empty_body>& head);
  net::awaitable<beast::error_code> spool_body(Stream& stream, beast::flat_buffer& buf, Spool& sp, std::uint64_t len,
                                              std::chrono::steady_clock::time_point deadline);
  net::awaitable<beast::error_code> read_request(Stream& stream, beast::flat_buffer& buf, Incoming& in,
                                                std::chrono::steady_clock::time_point deadline);
  net::awaitable<void> serve(tcp::socket sock);
  std::optional<Fault> take_fault(std::string_view method, std::string_view path) REQUIRES(mu_);

  // The connection's TLS handshake (false: it failed, the connection ends) and its closing
  // shutdown (server_tls.cpp).
  static net::awaitable<bool> handshake(Stream& stream);
  static net::awaitable<void> shutdown(Stream& stream);
  // Writes one answer; false when the write failed (server_write.cpp).
  static net::awaitable<bool> write_response(Stream& stream, Response& res);

  // ---- injected faults (server_faults.cpp) -------------------------------------------------

  static net::awaitable<void> delay(std::uint64_t ms);
  // Never answers: reads until the client gives up and closes.
  static net::awaitable<void> hang(Stream& stream);
  // Writes the first `after` bytes of the answer as it would go on the wire, then closes.
  static net::awaitable<void> cut(Stream& stream, const Response& res, std::uint64_t after);

  // ---- blob files (server_blobs.cpp) -------------------------------------------------------

  net::awaitable<Response> blob_io(Incoming& in, BlobWork work);

  // ---- answers (server_answers.cpp) --------------------------------------------------------

  static Response make(unsigned status, unsigned version, bool keep_alive);
  static Response body_response(unsigned status, const Request& req, std::string body, std::string_view type);
  static Response json_response(const Request& req, std::string body, unsigned status = 200);
  template <class T>
  static Response record_response(const Request& req, const T& record, unsigned status = 200) {
    auto text = json::to_json(record);
    if (!text) return error_response(refuse(500, ApiErrorCode::Internal, text.error().message), req);
    return json_response(req, std::move(*text), status);
  }
  static std::string error_text(const Refusal& r);
  static Response error_response(const Refusal& r, unsigned version, bool keep_alive);
  static Response error_response(const Refusal& r, const Request& req);
  static Response no_content(const Request& req);
  Response fault_response(const Fault& f, const Request& req);

  template <class T>
  static Response answer(const Request& req, Answer<T>&& a) {
    if (!a) return error_response(a.error(), req);
    if constexpr (std::is_void_v<T>) {
      return no_content(req);
    } else {
      return record_response(req, *a);
    }
  }

  template <class T>
  static Answer<T> read_record(const Request& req) {
    ZV_ASSIGN_OR_RETURN(auto r, json::from_json<T>(req.body()), refuse(400, ApiErrorCode::BadRequest, error.message));
    return r;
  }

  static std::optional<std::string_view> bearer(const Request& req);
  Answer<Caller> auth(const Request& req) REQUIRES(mu_);

  template <class T>
  static Response answer(const Request& req, Answer<T>&& a, unsigned status) {
    if (!a) return error_response(a.error(), req);
    return record_response(req, *a, status);
  }

  static Answer<PullQuery> pull_query(std::string_view query);

  // ---- routing (server_routes.cpp) ---------------------------------------------------------

  // The answer, or (a blob's PUT or GET that passed its checks) `work` to finish outside the lock.
  Response handle(const Request& req, std::uint64_t body_len, std::optional<BlobWork>& work) REQUIRES(mu_);
  Response pair_route(const Request& req, const std::vector<std::string_view>& seg) REQUIRES(mu_);

  // ---- the live stream ---------------------------------------------------------------------
  // Each of its socket operations is compiled in a unit of its own: the handshake
  // (server_stream_accept.cpp), reading (server_stream_read.cpp), writing
  // (server_stream_writer.cpp) and the close (server_stream_close.cpp); server_stream.cpp has
  // the rest.

  tl::expected<Caller, Response> stream_caller(const Request& req) REQUIRES(mu_);
  net::awaitable<void> run_stream(Stream stream, Request req, Caller caller);
  static net::awaitable<beast::error_code> stream_accept(WsSession& s, Request req);
  static net::awaitable<void> stream_writer(std::shared_ptr<WsSession> s);
  static net::awaitable<void> stream_close(WsSession& s, std::uint16_t code);
  // What to answer a text message from the client, if anything.
  static std::optional<std::string> stream_reply(std::string_view text);

  template <class Pred>
  std::size_t for_streams(Pred&& each) REQUIRES(mu_) {
    std::size_t n = 0;
    std::erase_if(streams_, [](const std::weak_ptr<WsSession>& w) {
      auto s = w.lock();
      return !s || s->done;
    });
    for (const auto& w : streams_) {
      if (auto s = w.lock()) {
        each(*s);
        ++n;
      }
    }
    return n;
  }

  void announce_head(const std::string& account_id, std::uint64_t head) REQUIRES(mu_);

  template <class Pred>
  std::size_t close_streams(Pred&& which, std::uint16_t code) REQUIRES(mu_) {
    std::size_t n = 0;
    for_streams([&](WsSession& s) {
      if (which(s)) {
        s.close(code);
        ++n;
      }
    });
    return n;
  }

  // ---- test controls (server_controls.cpp) -------------------------------------------------

  Response control(const Request& req, std::string_view what) REQUIRES(mu_);

  net::io_context& ioc_;
  ssl::context& tls_;
  base::BlockingPool& files_;
  const std::filesystem::path blob_dir_;  // the State's, fixed: read without mu_
  base::Mutex mu_;
  State& state_ GUARDED_BY(mu_);
  std::vector<Fault> faults_ GUARDED_BY(mu_);
  RequestLog log_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<WsSession>> streams_ GUARDED_BY(mu_);
};

}  // namespace zorvane::testing::server_impl
