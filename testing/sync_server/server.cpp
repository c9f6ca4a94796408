#include "testing/sync_server/server.hpp"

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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/store/thread_safety.hpp"
#include "core/sync/stream_messages.hpp"
#include "base/async.hpp"
#include "base/encoding.hpp"
#include "base/socket_wait.hpp"
#include "testing/sync_server/pki.hpp"
#include "testing/sync_server/state.hpp"

namespace zorvane::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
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

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }
std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 1;
  while (i <= path.size()) {
    const auto j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = util::hex_decode(s.substr(i + 1, 2));
    if (!hex || hex->size() != 1) return std::nullopt;
    out.push_back(static_cast<char>((*hex)[0]));
    i += 2;
  }
  return out;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool valid_blob_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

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
  util::UniqueFd fd;             // used by one file job at a time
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
  Server(net::io_context& ioc, ssl::context& tls, State& state, util::BlockingPool& files)
      : ioc_(ioc), tls_(tls), files_(files), state_(state) {}

  net::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ioc_), use_tuple);
      if (ec) {
        if (ec == net::error::operation_aborted) co_return;
        continue;
      }
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      const auto strand = sock.get_executor();
      net::co_spawn(strand, serve(std::move(sock)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "connection ended: %s\n", x.what());
        }
      });
    }
  }

 private:
  // ---- one connection ----------------------------------------------------------------------

  // Copies what `buf` already holds, then reads the rest of `out` from the stream. What has arrived
  // is read at once, record after record, without a round through the io_context for each; the
  // task waits only while the socket is empty, until `deadline`, which ends the connection as
  // timed out.
  static net::awaitable<beast::error_code> fill(Stream& stream, beast::flat_buffer& buf, net::mutable_buffer out,
                                                std::chrono::steady_clock::time_point deadline) {
    const std::size_t have = net::buffer_copy(out, buf.data());
    buf.consume(have);
    out += have;
    if (out.size() == 0) co_return beast::error_code{};
    auto& lowest = beast::get_lowest_layer(stream);
    auto non_blocking = util::NonBlocking::enter(lowest.socket());
    if (!non_blocking) co_return non_blocking.error();
    net::steady_timer timer(co_await net::this_coro::executor, deadline);
    beast::error_code ec;
    while (out.size() > 0) {
      out += stream.read_some(out, ec);
      if (!ec) continue;
      if (ec != net::error::would_block && ec != net::error::try_again) co_return ec;
      if (auto wec = co_await util::wait_readable(lowest, timer)) co_return wec;
    }
    co_return beast::error_code{};
  }

  // Whether a request's body goes to a blob file as it arrives: a PUT of a blob with a bearer and
  // a length. Whatever the checks after the whole request decide, the file is removed unless the
  // blob is stored.
  static bool spools(const http::request_parser<http::empty_body>& head) {
    const auto& h = head.get();
    if (h.method() != http::verb::put || head.chunked() || head.content_length().value_or(0) == 0) return false;
    if (h.find(http::field::authorization) == h.end()) return false;
    const auto seg = split_path(path_of(h.target()));
    return seg.size() == 3 && seg[0] == "v0" && seg[1] == "blobs" && valid_blob_id(seg[2]);
  }

  // Reads a spooled body in segments: while one segment is read from the stream, the one before is
  // written to the file on the file pool.
  net::awaitable<beast::error_code> spool_body(Stream& stream, beast::flat_buffer& buf, Spool& sp, std::uint64_t len,
                                              std::chrono::steady_clock::time_point deadline) {
    constexpr std::size_t kSegment = 512 * 1024;
    std::array<std::string, 2> segment;
    for (auto& p : segment) p.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, kSegment)));
    const auto write_job = [this, &sp](std::string_view bytes, std::uint64_t offset) {
      auto write = [&sp, bytes, offset] {
        if (!sp.fd) {
          auto fd = create_blob_file(sp.path);
          if (!fd) return Answer<void>(tl::unexpected(fd.error()));
          sp.fd = std::move(*fd);
        }
        return write_blob_part(sp.fd.get(), sp.path, offset, bytes);
      };
      return files_.run(write);
    };
    const auto took = [&sp](const tl::expected<Answer<void>, util::BlockingError>& r) {
      if (sp.error) return;
      if (!r) {
        sp.error = refuse(503, ApiErrorCode::Internal, "the server is stopping");
      } else if (!*r) {
        sp.error = r->error();
      }
    };
    std::size_t cur = 0;
    std::size_t cur_len = segment[0].size();
    if (auto ec = co_await fill(stream, buf, net::buffer(segment[0].data(), cur_len), deadline); ec) co_return ec;
    std::uint64_t written = 0;
    std::uint64_t received = cur_len;
    while (received < len) {
      const std::size_t next = 1 - cur;
      const auto next_len = static_cast<std::size_t>(std::min<std::uint64_t>(len - received, kSegment));
      auto read = fill(stream, buf, net::buffer(segment[next].data(), next_len), deadline);
      if (sp.error) {
        if (auto ec = co_await std::move(read); ec) co_return ec;
      } else {
        using namespace net::experimental::awaitable_operators;
        auto write = write_job(std::string_view(segment[cur].data(), cur_len), written);
        auto [ec, wrote] = co_await (std::move(read) && std::move(write));
        took(wrote);
        if (ec) co_return ec;
      }
      written += cur_len;
      received += next_len;
      cur = next;
      cur_len = next_len;
    }
    if (!sp.error) {
      auto write = write_job(std::string_view(segment[cur].data(), cur_len), written);
      took(co_await std::move(write));
    }
    if (!sp.error) {
      if (const int err = sp.fd.close(); err != 0) sp.error = refuse(500, ApiErrorCode::Internal, std::strerror(err));
    }
    co_return beast::error_code{};
  }

  // Reads one request: the header, then a blob PUT's body into its file as it arrives, another
  // body of known length straight into the request's string (sized once), or a chunked one through
  // the parser. A declared length over kMaxRequestBody is http::error::body_limit before any of
  // the body is read.
  net::awaitable<beast::error_code> read_request(Stream& stream, beast::flat_buffer& buf, Incoming& in,
                                                std::chrono::steady_clock::time_point deadline) {
    http::request_parser<http::empty_body> head;
    head.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read_header(stream, buf, head, use_tuple);
    if (ec) co_return ec;
    if (head.chunked()) {
      http::request_parser<http::string_body> parser(std::move(head));
      auto [bec, bn] = co_await http::async_read(stream, buf, parser, use_tuple);
      if (bec) co_return bec;
      in.req = parser.release();
      in.body_len = in.req.body().size();
      co_return beast::error_code{};
    }
    const std::uint64_t len = head.content_length().value_or(0);
    in.body_len = len;
    const bool to_file = spools(head);
    in.req = Request(std::move(head.release().base()));
    if (to_file) {
      in.spool = std::make_unique<Spool>(state_.temp_blob_file());
      co_return co_await spool_body(stream, buf, *in.spool, len, deadline);
    }
    std::string& body = in.req.body();
    body.resize(static_cast<std::size_t>(len));
    co_return co_await fill(stream, buf, net::buffer(body), deadline);
  }

  net::awaitable<void> serve(tcp::socket sock) {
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

  // The part of a blob PUT or GET that touches its file: on the file pool, without the lock.
  net::awaitable<Response> blob_io(Incoming& in, BlobWork work) {
    const Request& req = in.req;
    if (work.put && in.spool) {
      if (in.spool->error) co_return error_response(*in.spool->error, req);
      store::MutexLock lock(mu_);
      co_return answer(req, state_.put_blob(work.caller, work.id, in.body_len, in.spool->path));
    }
    if (work.put) {
      const auto temp = state_.temp_blob_file();
      const std::string_view bytes = req.body();
      auto write = [&temp, bytes] { return write_blob_file(temp, bytes); };
      auto wrote = co_await files_.run(write);
      if (!wrote) co_return error_response(refuse(503, ApiErrorCode::Internal, "the server is stopping"), req);
      if (!*wrote) co_return error_response(wrote->error(), req);
      store::MutexLock lock(mu_);
      co_return answer(req, state_.put_blob(work.caller, work.id, bytes.size(), temp));
    }
    auto read = [file = work.file] { return read_blob_file(file); };
    auto bytes = co_await files_.run(read);
    if (!bytes) co_return error_response(refuse(503, ApiErrorCode::Internal, "the server is stopping"), req);
    if (!*bytes) co_return error_response(bytes->error(), req);
    co_return body_response(200, req, std::move(**bytes), "application/octet-stream");
  }

  std::optional<Fault> take_fault(std::string_view method, std::string_view path) REQUIRES(mu_) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->matches(method, path)) continue;
      Fault f = *it;
      if (--it->remaining == 0) faults_.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // ---- answers -----------------------------------------------------------------------------

  static Response make(unsigned status, unsigned version, bool keep_alive) {
    Response res{static_cast<http::status>(status), version};
    res.set(http::field::server, "zorvane-test-sync-server");
    res.keep_alive(keep_alive);
    return res;
  }
  static Response body_response(unsigned status, const Request& req, std::string body, std::string_view type) {
    Response res = make(status, req.version(), req.keep_alive());
    if (!type.empty()) res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }
  static Response json_response(const Request& req, std::string body, unsigned status = 200) {
    return body_response(status, req, std::move(body), "application/json");
  }
  template <class T>
  static Response record_response(const Request& req, const T& record, unsigned status = 200) {
    auto text = json::to_json(record);
    if (!text) return error_response(refuse(500, ApiErrorCode::Internal, text.error().message), req);
    return json_response(req, std::move(*text), status);
  }
  static std::string error_text(const Refusal& r) {
    if (r.code_text) {
      json::Value v(json::Value::Object{
          {"error", json::Value(json::Value::Object{{"code", json::Value(*r.code_text)}, {"message", json::Value(r.message)}})}});
      return json::to_json(v).value_or("{}");
    }
    sync::ErrorBody body{sync::ErrorDetail{r.code, r.message}};
    return json::to_json(body).value_or("{}");
  }
  static Response error_response(const Refusal& r, unsigned version, bool keep_alive) {
    Response res = make(r.status, version, keep_alive);
    res.set(http::field::content_type, "application/json");
    res.body() = error_text(r);
    res.prepare_payload();
    return res;
  }
  static Response error_response(const Refusal& r, const Request& req) {
    Response res = error_response(r, req.version(), req.keep_alive());
    if (req.method() == http::verb::head) {
      res.body().clear();
      res.content_length(0);
    }
    return res;
  }
  static Response no_content(const Request& req) {
    Response res = make(204, req.version(), req.keep_alive());
    return res;
  }

  Response fault_response(const Fault& f, const Request& req) {
    Response res = make(*f.status, req.version(), req.keep_alive());
    if (f.retry_after) res.set(http::field::retry_after, *f.retry_after);
    if (!f.bare && req.method() != http::verb::head) {
      Refusal r = refuse(*f.status, api_error_code_for_status(*f.status), "injected failure");
      if (f.code) {
        r.code = api_error_code_from_wire(*f.code);
        if (r.code == ApiErrorCode::Unknown) r.code_text = *f.code;
      }
      res.set(http::field::content_type, "application/json");
      res.body() = error_text(r);
    }
    res.prepare_payload();
    return res;
  }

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
    auto r = json::from_json<T>(req.body());
    if (!r) return tl::unexpected(refuse(400, ApiErrorCode::BadRequest, r.error().message));
    return std::move(*r);
  }

  static std::optional<std::string_view> bearer(const Request& req) {
    const auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    const std::string_view v = it->value();
    if (v.substr(0, 7) != "Bearer ") return std::string_view{};
    return v.substr(7);
  }
  Answer<Caller> auth(const Request& req) REQUIRES(mu_) { return state_.authenticate(bearer(req).value_or("")); }

  // ---- routing -----------------------------------------------------------------------------

  // The answer, or (a blob's PUT or GET that passed its checks) `work` to finish outside the lock.
  Response handle(const Request& req, std::uint64_t body_len, std::optional<BlobWork>& work) REQUIRES(mu_) {
    const std::string_view target = req.target();
    const std::string_view path = path_of(target);
    const auto seg = split_path(path);
    const http::verb m = req.method();
    const auto not_found = [&] { return error_response(refuse(404, ApiErrorCode::NotFound, "no such endpoint"), req); };
    const auto bad_method = [&] {
      return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
    };
    const InfoSettings info = state_.info();

    if (seg.size() >= 2 && seg[0] == "_test") return control(req, seg[1]);
    if (path == "/healthz") {
      if (m != http::verb::get) return bad_method();
      if (info.mode == "foreign") return body_response(404, req, "404 page not found\n", "text/plain");
      return body_response(200, req, "ok", "text/plain");
    }
    if (seg.empty() || seg[0] != "v0") return not_found();
    if (path == "/v0/info") {
      if (m != http::verb::get) return bad_method();
      if (info.mode == "foreign") return body_response(404, req, "404 page not found\n", "text/plain");
      if (info.mode == "legacy") return error_response(refuse(404, ApiErrorCode::NotFound, "no such endpoint"), req);
      sync::MediaServerInfo mi;
      mi.max_chunk_bytes = info.max_chunk_bytes;
      mi.max_item_media_bytes = info.max_item_media_bytes;
      mi.info = sync::ServerInfo{info.server_version, info.protocol, info.allow_register, info.features};
      return record_response(req, mi);
    }
    if (path == "/v0/auth/device-token") {
      if (m != http::verb::post) return bad_method();
      auto r = read_record<crypto::DeviceTokenRequest>(req);
      if (!r) return error_response(r.error(), req);
      return answer(req, state_.device_token(*r));
    }
    if (path == "/v0/accounts") {
      if (m != http::verb::post) return bad_method();
      auto r = read_record<crypto::CreateAccountRequest>(req);
      if (!r) return error_response(r.error(), req);
      return answer(req, state_.create_account(*r), 201);
    }
    if (path == "/v0/recovery/join") {
      if (m != http::verb::post) return bad_method();
      auto r = read_record<crypto::RecoveryJoinRequest>(req);
      if (!r) return error_response(r.error(), req);
      return answer(req, state_.recovery_join(*r));
    }
    if (seg.size() >= 2 && seg[1] == "pair") return pair_route(req, seg);

    // Everything below needs the bearer.
    auto caller = auth(req);
    if (!caller) return error_response(caller.error(), req);
    const Caller& c = *caller;

    if (path == "/v0/recovery") {
      if (m != http::verb::put) return bad_method();
      auto r = read_record<crypto::RecoverySetRequest>(req);
      if (!r) return error_response(r.error(), req);
      return answer(req, state_.set_recovery(c, *r));
    }
    if (path == "/v0/devices") {
      if (m != http::verb::get) return bad_method();
      return answer(req, state_.list_devices(c));
    }
    if (seg.size() == 3 && seg[1] == "devices") {
      auto id = percent_decode(seg[2]);
      if (!id) return error_response(refuse(400, ApiErrorCode::BadRequest, "bad device id"), req);
      if (m == http::verb::patch) {
        auto body = json::parse(req.body());
        const json::Value* name = body ? body->find("name") : nullptr;
        if (name == nullptr || name->as_string() == nullptr)
          return error_response(refuse(400, ApiErrorCode::BadRequest, "name is required"), req);
        return answer(req, state_.rename_device(c, *id, *name->as_string()));
      }
      if (m == http::verb::delete_) {
        auto r = state_.delete_device(c, *id);
        if (r) close_streams([&](const WsSession& s) { return s.device_id == *id; }, 4401);
        return answer(req, std::move(r));
      }
      return bad_method();
    }
    if (path == "/v0/usage") {
      if (m != http::verb::get) return bad_method();
      return answer(req, state_.usage(c));
    }
    if (path == "/v0/ops") {
      if (m == http::verb::post) {
        auto r = read_record<sync::PostOpsRequest>(req);
        if (!r) return error_response(r.error(), req);
        auto pushed = state_.push_ops(c, *r);
        if (pushed) announce_head(c.account_id, pushed->head_seq);
        return answer(req, std::move(pushed));
      }
      if (m == http::verb::get) {
        auto q = pull_query(query_of(target));
        if (!q) return error_response(q.error(), req);
        return answer(req, state_.pull_ops(c, *q));
      }
      return bad_method();
    }
    if (seg.size() == 3 && seg[1] == "blobs") {
      const std::string_view id = seg[2];
      if (!valid_blob_id(id)) return error_response(refuse(400, ApiErrorCode::BadRequest, "bad blob id"), req);
      switch (m) {
        case http::verb::put: {
          if (auto ok = state_.check_put(c, id, body_len); !ok) return error_response(ok.error(), req);
          work = BlobWork{true, c, std::string(id), {}};
          return Response{};
        }
        case http::verb::head: {
          auto b = state_.blob_state(c, id);
          if (!b) return error_response(b.error(), req);
          if (!b->present || b->expired) {
            Response res = make(404, req.version(), req.keep_alive());
            res.content_length(0);
            return res;
          }
          Response res = make(200, req.version(), req.keep_alive());
          res.set(http::field::content_length, std::to_string(b->size));
          return res;
        }
        case http::verb::get: {
          auto file = state_.blob_file(c, id);
          if (!file) return error_response(file.error(), req);
          work = BlobWork{false, c, std::string(id), std::move(*file)};
          return Response{};
        }
        case http::verb::delete_: return answer(req, state_.delete_blob(c, id));
        default: return bad_method();
      }
    }
    if (path == "/v0/stream") {
      return error_response(refuse(400, ApiErrorCode::BadRequest, "the stream needs a WebSocket upgrade"), req);
    }
    return not_found();
  }

  template <class T>
  static Response answer(const Request& req, Answer<T>&& a, unsigned status) {
    if (!a) return error_response(a.error(), req);
    return record_response(req, *a, status);
  }

  static Answer<PullQuery> pull_query(std::string_view query) {
    PullQuery q;
    bool have_after = false;
    const auto bad = [](std::string m) { return tl::unexpected(refuse(400, ApiErrorCode::BadRequest, std::move(m))); };
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      const auto eq = pair.find('=');
      const std::string_view k = pair.substr(0, eq);
      const std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      if (k == "history") {
        if (v != "true" && v != "false") return bad("history must be true or false");
        q.history = v == "true";
        continue;
      }
      const auto n = decimal(v);
      if (k == "after" || k == "limit" || k == "through") {
        if (!n) return bad(std::string(k) + " must be a decimal number");
        if (k == "after") {
          q.after = *n;
          have_after = true;
        } else if (k == "limit") {
          q.limit = *n;
        } else {
          q.through = *n;
        }
      }
    }
    if (!have_after) return bad("after is required");
    return q;
  }

  Response pair_route(const Request& req, const std::vector<std::string_view>& seg) REQUIRES(mu_) {
    // /v0/pair/sessions[/{id}[/{action}]]; the bearer is optional, but one given must be known.
    if (seg.size() < 3 || seg[2] != "sessions" || seg.size() > 5)
      return error_response(refuse(404, ApiErrorCode::NotFound, "no such endpoint"), req);
    std::optional<Caller> caller;
    if (bearer(req)) {
      auto c = auth(req);
      if (!c) return error_response(c.error(), req);
      caller = std::move(*c);
    }
    const Caller* c = caller ? &*caller : nullptr;
    const http::verb m = req.method();
    if (seg.size() == 3) {
      if (m != http::verb::post) return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
      auto r = read_record<crypto::CreatePairSessionRequest>(req);
      if (!r) return error_response(r.error(), req);
      return answer(req, state_.create_pair_session(c, *r));
    }
    const std::string_view id = seg[3];
    if (seg.size() == 4) {
      if (m == http::verb::get) return answer(req, state_.poll_pair_session(c, id));
      if (m == http::verb::delete_) return answer(req, state_.delete_pair_session(c, id));
      return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
    }
    if (m != http::verb::post) return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
    auto r = state_.pair_action(c, id, seg[4], req.body());
    if (!r) return error_response(r.error(), req);
    if (*r) return record_response(req, **r);
    return no_content(req);
  }

  // ---- the live stream ---------------------------------------------------------------------

  tl::expected<Caller, Response> stream_caller(const Request& req) REQUIRES(mu_) {
    auto c = auth(req);
    if (!c) return tl::unexpected(error_response(c.error(), req));
    if (c->paused)
      return tl::unexpected(error_response(refuse(403, ApiErrorCode::DevicePaused, "this device is paused"), req));
    return std::move(*c);
  }

  net::awaitable<void> run_stream(Stream stream, Request req, Caller caller) {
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

  static net::awaitable<void> stream_writer(std::shared_ptr<WsSession> s) {
    while (!s->done) {
      if (!s->out.empty()) {
        const std::string msg = std::move(s->out.front());
        s->out.pop_front();
        s->ws.text(true);
        auto [ec, n] = co_await s->ws.async_write(net::buffer(msg), use_tuple);
        if (ec) break;
        continue;
      }
      if (s->close_code) {
        co_await s->ws.async_close(websocket::close_reason(*s->close_code), use_tuple);
        break;
      }
      s->wake.expires_at(net::steady_timer::time_point::max());
      co_await s->wake.async_wait(use_tuple);
    }
    s->done = true;
  }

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

  void announce_head(const std::string& account_id, std::uint64_t head) REQUIRES(mu_) {
    const std::string text =
        json::to_json(sync::ServerMsg{sync::ServerMsg::Head{head}}).value_or(std::string{});
    for_streams([&](WsSession& s) {
      if (s.account_id == account_id) s.send(text);
    });
  }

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

  // ---- test controls -----------------------------------------------------------------------

  Response control(const Request& req, std::string_view what) REQUIRES(mu_) {
    const http::verb m = req.method();
    const auto ok = [&](std::string body = "{}") { return json_response(req, std::move(body)); };
    const auto bad = [&](std::string message) {
      return error_response(refuse(400, ApiErrorCode::BadRequest, std::move(message)), req);
    };
    if (what == "log") {
      if (m == http::verb::delete_) {
        log_.requests.clear();
        return ok();
      }
      return record_response(req, log_);
    }
    if (what == "fault" && m == http::verb::delete_) {
      faults_.clear();
      return ok();
    }
    if (what == "stream" && m == http::verb::get) {
      const std::size_t n = for_streams([](WsSession&) {});
      return ok("{\"open\":" + std::to_string(n) + "}");
    }
    if (m != http::verb::post) return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
    auto parsed = json::parse(req.body());
    if (!parsed || !parsed->as_object()) return bad("the control body must be a JSON object");
    const json::Value& v = *parsed;
    const auto str = [&](std::string_view k) -> std::optional<std::string> {
      const json::Value* x = v.find(k);
      if (x == nullptr || x->as_string() == nullptr) return std::nullopt;
      return *x->as_string();
    };
    const auto u64 = [&](std::string_view k) -> std::optional<std::uint64_t> {
      const json::Value* x = v.find(k);
      return x == nullptr ? std::nullopt : x->as_u64();
    };
    const auto boolean = [&](std::string_view k) -> std::optional<bool> {
      const json::Value* x = v.find(k);
      return x == nullptr ? std::nullopt : x->as_bool();
    };
    const auto has = [&](std::string_view k) { return v.find(k) != nullptr; };
    const auto done = [&](auto&& r) {
      if (!r) return error_response(r.error(), req);
      return ok();
    };

    if (what == "info") {
      InfoSettings s = state_.info();
      if (auto x = str("mode")) {
        if (*x != "current" && *x != "legacy" && *x != "foreign") return bad("mode: current, legacy or foreign");
        s.mode = *x;
      }
      if (auto x = str("server_version")) s.server_version = *x;
      if (auto x = str("protocol")) s.protocol = *x;
      if (auto x = boolean("allow_register")) s.allow_register = *x;
      if (const json::Value* f = v.find("features")) {
        if (f->as_array() == nullptr) return bad("features must be an array of texts");
        s.features.clear();
        for (const auto& e : *f->as_array()) {
          if (e.as_string() == nullptr) return bad("features must be an array of texts");
          s.features.push_back(*e.as_string());
        }
      }
      if (has("max_chunk_bytes")) s.max_chunk_bytes = u64("max_chunk_bytes");
      if (has("max_item_media_bytes")) s.max_item_media_bytes = u64("max_item_media_bytes");
      return done(state_.set_info(s));
    }
    if (what == "device") {
      const auto id = str("device_id");
      const auto paused = boolean("paused");
      if (!id || !paused) return bad("device_id and paused are required");
      auto r = state_.set_device_paused(*id, *paused);
      if (r && *paused) close_streams([&](const WsSession& s) { return s.device_id == *id; }, 4403);
      return done(std::move(r));
    }
    if (what == "account") {
      const auto id = str("account_id");
      if (!id) return bad("account_id is required");
      if (has("max_devices")) {
        if (auto r = state_.set_max_devices(*id, u64("max_devices")); !r) return error_response(r.error(), req);
      }
      if (has("quota_bytes") || has("cloud_full")) {
        if (auto r = state_.set_quota(*id, u64("quota_bytes"), boolean("cloud_full").value_or(false)); !r)
          return error_response(r.error(), req);
      }
      return ok();
    }
    if (what == "compact") {
      const auto id = str("account_id");
      if (!id) return bad("account_id is required");
      auto r = state_.compact(*id, u64("through"));
      if (!r) return error_response(r.error(), req);
      return ok("{\"floor\":" + std::to_string(*r) + "}");
    }
    if (what == "blob") {
      const auto account = str("account_id");
      const auto id = str("id");
      const auto st = str("state");
      if (!account || !id || !st || (*st != "lost" && *st != "expired"))
        return bad("account_id, id and state (lost or expired) are required");
      return done(state_.damage_blob(*account, *id, *st == "expired"));
    }
    if (what == "fault") {
      Fault f;
      const auto p = str("path");
      if (!p || p->empty() || (*p)[0] != '/') return bad("path is required and begins with /");
      f.path = *p;
      f.method = str("method").value_or("");
      f.remaining = u64("count").value_or(1);
      if (f.remaining == 0) return bad("count must be at least 1");
      if (auto s = u64("status")) {
        if (*s < 100 || *s > 999) return bad("status must be 100 to 999");
        f.status = static_cast<std::uint16_t>(*s);
      }
      f.code = str("code");
      f.retry_after = str("retry_after");
      f.bare = boolean("bare").value_or(false);
      f.delay_ms = u64("delay_ms").value_or(0);
      f.hang = boolean("hang").value_or(false);
      f.cut_after = u64("cut_after");
      faults_.push_back(std::move(f));
      return ok();
    }
    if (what == "stream") {
      const auto code = u64("code");
      if (!code || *code > 4999) return bad("code is required");
      const auto account = str("account_id");
      const auto device = str("device_id");
      if (!account && !device) return bad("account_id or device_id is required");
      const std::size_t n = close_streams(
          [&](const WsSession& s) { return account ? s.account_id == *account : s.device_id == *device; },
          static_cast<std::uint16_t>(*code));
      return ok("{\"closed\":" + std::to_string(n) + "}");
    }
    return error_response(refuse(404, ApiErrorCode::NotFound, "no such control"), req);
  }

  net::io_context& ioc_;
  ssl::context& tls_;
  util::BlockingPool& files_;
  store::Mutex mu_;
  State& state_ GUARDED_BY(mu_);
  std::vector<Fault> faults_ GUARDED_BY(mu_);
  RequestLog log_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<WsSession>> streams_ GUARDED_BY(mu_);
};

}  // namespace

int run_sync_server(const std::filesystem::path& dir, std::uint16_t port, std::size_t threads) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  auto pki = load_or_create_pki(dir);
  if (!pki) {
    std::fprintf(stderr, "%s\n", pki.error().c_str());
    return 1;
  }
  auto state = State::open(dir / "server.db", dir / "blobs");
  if (!state) {
    std::fprintf(stderr, "server.db: %s\n", state.error().c_str());
    return 1;
  }

  if (threads == 0) threads = 1;
  net::io_context ioc(static_cast<int>(threads));
  // Declared after the io_context so that it ends first: a file job that finishes as the pool
  // shuts down still finds the io_context it wakes.
  util::BlockingPool files(threads);
  ssl::context tls(ssl::context::tls_server);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // AES-128-GCM first and by the server's choice: on loopback the record cipher is much of the
  // cost of a blob, on both sides, and this one is the quickest with AES-NI.
  SSL_CTX_set_options(tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_ciphersuites(tls.native_handle(),
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1) {
    std::fprintf(stderr, "TLS setup: cipher suites refused\n");
    return 1;
  }
  boost::system::error_code tec;
  tls.use_certificate_chain(net::buffer(pki->cert_pem), tec);
  if (!tec) tls.use_private_key(net::buffer(pki->key_pem), ssl::context::pem, tec);
  if (tec) {
    std::fprintf(stderr, "TLS setup: %s\n", tec.message().c_str());
    return 1;
  }

  tcp::acceptor acceptor(ioc);
  const tcp::endpoint ep(net::ip::address_v4::loopback(), port);
  acceptor.open(ep.protocol(), tec);
  if (!tec) acceptor.set_option(net::socket_base::reuse_address(true), tec);
  if (!tec) acceptor.bind(ep, tec);
  if (!tec) acceptor.listen(net::socket_base::max_listen_connections, tec);
  if (tec) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", static_cast<unsigned>(port), tec.message().c_str());
    return 1;
  }

  Server server(ioc, tls, **state, files);
  net::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  net::co_spawn(ioc, server.accept_loop(acceptor), net::detached);

  std::printf("listening https://127.0.0.1:%u sha256=%s\n", static_cast<unsigned>(acceptor.local_endpoint().port()),
              util::hex_encode(pki->leaf_sha256).c_str());
  std::fflush(stdout);
  std::vector<std::thread> more;
  for (std::size_t i = 1; i < threads; ++i) more.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : more) t.join();
  files.shutdown();
  return 0;
}

}  // namespace zorvane::testing
