#include "core/sync/api_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/text.hpp"
#include "core/sync/connection_pool.hpp"
#include "core/sync/head_fields.hpp"
#include "core/sync/server_records.hpp"
#include "core/sync/transport.hpp"
#include "base/cancel.hpp"
#include "base/flight.hpp"
#include "base/socket_wait.hpp"

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tl::unexpected;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The parser's own limit for a response header, kept for a HEAD's header read as text.
constexpr std::size_t kHeadHeaderLimit = 8 * 1024;

bool is_form_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void append_form(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (is_form_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The URL Standard's path percent-encode set; "%" is kept, so encoded segments stay as they are.
std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                        c == '`' || c == '{' || c == '}';
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_timeout(const error_code& ec) noexcept {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

}  // namespace

struct ApiResponse::Conn {
  std::shared_ptr<ConnectionPool> pool;    // where a cleanly finished connection goes back
  std::unique_ptr<PooledConnection> link;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  bool head = false;                       // a HEAD: Content-Length is read from head_length
  std::optional<std::string> head_length;  // as the server sent it
  bool head_extra = false;                 // bytes past the header in a HEAD's text read
  bool answer_started = false;             // some byte of the answer arrived
  bool reusable = false;                   // the answer was read to its end cleanly
  std::chrono::steady_clock::time_point deadline;

  // The whole answer is in and the connection may carry another request: the parser is done, the
  // server keeps the connection (HTTP/1.1 without "Connection: close", no body ended by the close)
  // and nothing was read past the answer.
  [[nodiscard]] bool finished_cleanly() const {
    return parser.is_done() && parser.get().keep_alive() && !parser.need_eof() && buffer.size() == 0 && !head_extra;
  }
};

ApiResponse::ApiResponse(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
ApiResponse::ApiResponse(ApiResponse&&) noexcept = default;
ApiResponse& ApiResponse::operator=(ApiResponse&&) noexcept = default;
ApiResponse::~ApiResponse() {
  if (!conn_ || !conn_->link) return;
  if (conn_->reusable && conn_->pool) {
    conn_->pool->give_back(std::move(conn_->link));
  } else {
    conn_->link->close();
  }
}

std::uint16_t ApiResponse::status() const noexcept {
  return static_cast<std::uint16_t>(conn_->parser.get().result_int());
}

std::optional<std::string> ApiResponse::header(std::string_view name) const {
  if (conn_->head && base::iequals_ascii(name, "content-length")) {
    return conn_->head_length;
  }
  const auto& h = conn_->parser.get();
  auto it = h.find(beast::string_view(name.data(), name.size()));
  if (it == h.end()) return std::nullopt;
  return std::string(it->value());
}

// ---- Requests ------------------------------------------------------------------------------------

bool is_valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

ApiRequest& ApiRequest::query(std::string_view name, std::string_view value) {
  if (!query_.empty()) query_ += '&';
  append_form(query_, name);
  query_ += '=';
  append_form(query_, value);
  return *this;
}

ApiRequest& ApiRequest::raw_json_body(std::string json) {
  bool has_type = false;
  for (const auto& [n, v] : headers_) has_type = has_type || base::iequals_ascii(n, "content-type");
  if (!has_type) headers_.emplace_back("Content-Type", "application/json");
  body_ = std::move(json);
  has_body_ = true;
  return *this;
}

ApiRequest& ApiRequest::bytes_body(std::string bytes) {
  body_ = std::move(bytes);
  has_body_ = true;
  return *this;
}

ApiRequest& ApiRequest::header(std::string_view name, std::string_view value) {
  if (!is_valid_header_value(value) || name.empty()) build_failed_ = true;
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

std::string ApiRequest::target() const { return query_.empty() ? path_ : path_ + "?" + query_; }

tl::expected<ApiClient, ApiError> ApiClient::create(std::string_view url,
                                                    const std::optional<base::Fingerprint>& fingerprint,
                                                    std::chrono::nanoseconds request_timeout) {
  auto parsed = validate_server_url(url);
  if (!parsed) return unexpected(ApiError::network(parsed.error()));
  return build(*parsed, fingerprint, request_timeout);
}

tl::expected<ApiClient, ApiError> ApiClient::build(const ServerUrl& url, const std::optional<base::Fingerprint>& fingerprint,
                                                   std::chrono::nanoseconds request_timeout) {
  ApiClient c;
  c.base_url_ = url;
  c.request_timeout_ = request_timeout;
  c.pool_ = std::make_shared<ConnectionPool>();
  if (fingerprint) {
    if (url.scheme != "https") return unexpected(ApiError::network(std::string(kFingerprintNeedsHttps)));
    auto pinned = base::build_tls_client_config(0, *fingerprint);
    if (!pinned) return unexpected(ApiError::network(pinned.error()));
    auto for_http = std::make_shared<base::TlsClientConfig>(*pinned);
    for_http->alpn = {"http/1.1"};
    c.http_tls_ = std::move(for_http);
    c.pinned_tls_ = std::make_shared<const base::TlsClientConfig>(std::move(*pinned));
  } else if (url.scheme == "https") {
    auto verified = base::build_verified_tls_client_config();
    if (!verified) return unexpected(ApiError::network(verified.error()));
    c.http_tls_ = std::make_shared<const base::TlsClientConfig>(std::move(*verified));
  }
  return c;
}

ApiClient ApiClient::stopped_by(base::CancelToken stop) const {
  ApiClient c = *this;
  c.stop_ = std::move(stop);
  return c;
}

ApiRequest ApiClient::request(Verb method, std::string_view api_path, std::optional<std::string_view> token) const {
  ApiRequest r;
  r.method_ = method;
  r.path_ = encode_path(std::string(trim_trailing_slashes(base_url_.path)) + std::string(api_path));
  if (token) r.header("Authorization", "Bearer " + std::string(*token));
  return r;
}

struct RequestAccess {
  // Takes the body over: a sealed block goes to the socket without another copy.
  static http::request<http::string_body> to_beast(const ApiClient& client, ApiRequest& r) {
    http::request<http::string_body> req{r.method_, r.target(), 11};
    req.set(http::field::host, client.base_url().authority());
    req.set(http::field::user_agent, std::string(kUserAgent));
    for (const auto& [n, v] : r.headers_) req.insert(beast::string_view(n), beast::string_view(v));
    if (r.has_body_) {
      req.body() = std::move(r.body_);
      req.prepare_payload();
    }
    return req;
  }
};

namespace {

using BeastRequest = http::request<http::string_body>;

// The operations on a connection; each runs as a coroutine of its own on the connection's strand.

Task<error_code> open_link(std::shared_ptr<ApiResponse::Conn> conn, std::string host, std::uint16_t port,
                           std::shared_ptr<const base::TlsClientConfig> tls) {
  PooledConnection& link = *conn->link;
  if (auto ec = co_await connect_tcp(*link.tcp, host, port, conn->deadline)) co_return ec;
  if (!tls) {
    link.stream = std::make_unique<base::TlsLink>(std::move(*link.tcp));
    link.tcp.reset();
    co_return error_code{};
  }
  link.stream = std::make_unique<base::TlsLink>(std::move(*link.tcp), *tls->context);
  link.tcp.reset();
  link.tls_config = tls;
  link.lowest().expires_at(conn->deadline);
  co_return co_await tls_handshake(*link.stream, *tls, host, link.verifier);
}

Task<error_code> write_and_read_header(base::TlsLink& s, ApiResponse::Conn& conn, BeastRequest& req) {
  auto [wec, n] = co_await http::async_write(s, req, kTuple);
  if (wec) co_return wec;
  if (conn.head) {  // see head_fields.hpp
    std::string raw;
    auto [rec, end] = co_await asio::async_read_until(s, asio::dynamic_buffer(raw, kHeadHeaderLimit), "\r\n\r\n", kTuple);
    conn.answer_started = !raw.empty();
    if (rec) co_return rec;
    conn.head_extra = raw.size() > end;
    auto split = split_head_header(std::string_view(raw).substr(0, end));
    conn.head_length = std::move(split.content_length);
    error_code pec;
    conn.parser.put(asio::buffer(split.rest), pec);
    if (!pec && !conn.parser.is_header_done()) pec = http::error::partial_message;
    co_return pec;
  }
  auto [rec, m] = co_await http::async_read_header(s, conn.buffer, conn.parser, kTuple);
  conn.answer_started = conn.parser.got_some() || conn.buffer.size() > 0;
  co_return rec;
}

// Sends the request and reads the answer's head under the request's deadline. One timer holds the
// deadline for the whole exchange: the stream's own timer would be armed and cancelled again for
// every TLS record of a large body, and every such cancellation wakes another thread of the
// io_context. On expiry the timer closes the connection, which ends whatever operation is
// waiting, and the exchange fails with the stream's own timeout error. The timer's handler runs
// on the connection's strand, as this does, so it sees the exchange either still going or over.
Task<error_code> exchange(std::shared_ptr<ApiResponse::Conn> conn, std::shared_ptr<BeastRequest> req) {
  PooledConnection& link = *conn->link;
  link.lowest().expires_never();
  struct Deadline {
    bool over = false;
    bool fired = false;
  };
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(co_await asio::this_coro::executor, conn->deadline);
  timer.async_wait([conn, deadline](error_code ec) {
    if (ec || deadline->over) return;
    deadline->fired = true;
    conn->link->close();
  });
  const error_code ec = co_await write_and_read_header(*link.stream, *conn, *req);
  deadline->over = true;
  timer.cancel();
  if (deadline->fired) co_return error_code(beast::error::timeout);
  co_return ec;
}

// How much of a body is read in one go before other work on the thread gets its turn.
constexpr std::size_t kBodyBurst = std::size_t{1} << 20;

// Reads the rest of the answer into the parser. What has arrived is read at once, record after
// record, without a round through the io_context for each; the task waits only when the socket is
// empty. One timer holds the request's deadline for the whole read, which on expiry closes the
// connection and fails with the stream's own timeout error.
Task<error_code> drain_answer(base::TlsLink& s, beast::tcp_stream& lowest, ApiResponse::Conn& conn) {
  lowest.expires_never();
  auto non_blocking = base::NonBlocking::enter(lowest.socket());
  if (!non_blocking) co_return non_blocking.error();
  // A cancel that comes while a burst is read is seen after it, as a cancelled wait would be.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, conn.deadline);
  error_code ec;
  for (;;) {
    std::size_t burst = 0;
    while (!conn.parser.is_done() && burst < kBodyBurst) {
      burst += http::read_some(s, conn.buffer, conn.parser, ec);
      if (ec) break;
    }
    if (!ec && conn.parser.is_done()) co_return error_code{};
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return error_code(asio::error::operation_aborted);
    if (!ec) {
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    if (auto wec = co_await base::wait_readable(lowest, timer)) co_return wec;
  }
}

Task<error_code> read_rest(std::shared_ptr<ApiResponse::Conn> conn) {
  PooledConnection& link = *conn->link;
  co_return co_await drain_answer(*link.stream, link.lowest(), *conn);
}

// Runs `op` on the connection's strand and waits for its end. A cancel of the caller's, or `also`
// when given, drops `op` where it stands, there, through a token, and the caller goes on once `op`
// has ended.
Task<error_code> on_link(const PooledConnection& link, Task<error_code> op,
                         std::optional<base::CancelToken> also = std::nullopt) {
  base::CancelToken stop = also ? also->child() : base::CancelToken();
  auto flight = base::Flight<error_code>::start(link.strand, stop, std::move(op));
  auto got = co_await base::wait_to_the_end(flight, stop);
  co_return got ? *got : error_code(asio::error::operation_aborted);
}

// An idle connection the server had already closed (or reset) when the request went out.
bool is_stale_failure(const error_code& ec) noexcept {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == asio::ssl::error::stream_truncated;
}

// Only these may go out on an idle connection, and be sent again when it turns out stale.
bool may_reuse(Verb method) noexcept { return method == Verb::get || method == Verb::head || method == Verb::put; }

}  // namespace

Task<tl::expected<ApiResponse, TransportError>> send_request(const ApiClient& client, ApiRequest request) {
  using Phase = TransportError::Phase;
  if (request.build_failed()) co_return unexpected(TransportError{Phase::Build, {}});
  // Until the request's first byte is written the client's stop ends it: nothing of it has reached
  // the server. From the write on it runs to its answer or its deadline.
  const std::optional<base::CancelToken>& stop = client.stop();
  const auto stopped = [&stop] { return stop && stop->is_cancelled(); };
  const TransportError stopped_error{Phase::Send, asio::error::operation_aborted};
  if (stopped()) co_return unexpected(stopped_error);
  const Verb method = request.method();
  auto req = std::make_shared<BeastRequest>(RequestAccess::to_beast(client, request));
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(client.request_timeout());
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout > std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                                    : now + timeout;
  const auto ex = co_await asio::this_coro::executor;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  const auto& pool = client.connection_pool();
  const auto& url = client.base_url();
  std::unique_ptr<PooledConnection> idle;
  if (pool && may_reuse(method)) idle = pool->take(ctx);
  bool written = false;  // some of the request may have gone out (a stale connection's retry)
  for (;;) {
    auto conn = std::make_shared<ApiResponse::Conn>();
    conn->pool = pool;
    conn->deadline = deadline;
    conn->parser.body_limit(boost::none);
    conn->head = method == Verb::head;
    if (conn->head) conn->parser.skip(true);
    const bool reused = idle != nullptr;
    if (reused) {
      conn->link = std::move(idle);
    } else {
      conn->link = std::make_unique<PooledConnection>(connection_strand(ex), ctx);
      auto open = open_link(conn, std::string(url.host), url.effective_port(), client.connection_tls());
      auto cut = written ? std::nullopt : stop;
      if (auto ec = co_await on_link(*conn->link, std::move(open), std::move(cut))) {
        if (!written && stopped()) co_return unexpected(stopped_error);
        co_return unexpected(TransportError{Phase::Send, ec});
      }
    }
    if (!written && stopped()) co_return unexpected(stopped_error);
    written = true;
    auto sent = exchange(conn, req);
    if (auto ec = co_await on_link(*conn->link, std::move(sent))) {
      // Once, on a fresh connection, under the same deadline.
      if (reused && !conn->answer_started && is_stale_failure(ec)) continue;
      co_return unexpected(TransportError{Phase::Send, ec});
    }
    conn->reusable = conn->finished_cleanly();
    co_return ApiResponse(std::move(conn));
  }
}

Task<tl::expected<std::optional<std::string>, TransportError>> read_body(ApiResponse& response, std::size_t cap) {
  const std::shared_ptr<ApiResponse::Conn> conn = response.conn_;
  auto& parser = conn->parser;
  if (!parser.is_done()) {
    if (auto len = parser.content_length(); len && *len > cap) co_return std::optional<std::string>();
    parser.body_limit(cap);
    auto rest = read_rest(conn);
    auto ec = co_await on_link(*conn->link, std::move(rest));
    if (ec == http::error::body_limit) co_return std::optional<std::string>();
    if (ec) co_return unexpected(TransportError{TransportError::Phase::Body, ec});
    conn->reusable = conn->finished_cleanly();
  }
  std::string body = std::move(parser.get().body());
  if (body.size() > cap) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(body));
}

Task<tl::expected<std::optional<std::string>, ApiError>> read_api_body(ApiResponse& response, std::size_t cap) {
  auto r = co_await read_body(response, cap);
  if (!r) co_return unexpected(ApiError::network(std::string(kErrorDecodingBody)));
  co_return std::move(*r);
}

Task<tl::expected<ApiResponse, ApiError>> send_api_request(const ApiClient& client, Instant started,
                                                           tl::expected<ApiResponse, TransportError> outcome) {
  if (!outcome) co_return unexpected(map_request_error(client, outcome.error()));
  ApiResponse response = std::move(*outcome);
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  std::optional<std::uint64_t> retry_after;
  if (auto v = response.header("retry-after")) retry_after = parse_retry_after(*v);
  auto body = co_await read_api_body(response, kErrorBodyCap);
  if (!body) co_return unexpected(body.error());
  co_return unexpected(api_error_from_status(started, status, retry_after, body->value_or(std::string())));
}

ApiError api_error_from_status(Instant started, std::uint16_t status, std::optional<std::uint64_t> retry_after,
                               std::string_view body) {
  return ApiError::from_status(status, parse_error_body_code(body), retry_after, started);
}

std::optional<std::uint64_t> parse_retry_after(std::string_view v) noexcept {
  if (!is_valid_header_value(v)) return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

std::string_view phase_text(TransportError::Phase p) noexcept {
  switch (p) {
    case TransportError::Phase::Build: return kBuilderError;
    case TransportError::Phase::Send: return kErrorSendingRequest;
    case TransportError::Phase::Body: return kErrorDecodingBody;
  }
  return kErrorSendingRequest;
}

}  // namespace

ApiError map_request_error(const ApiClient& client, const TransportError& failure) {
  if (client.pinned_tls() && base::chain_has_invalid_certificate(failure.ec)) {
    return ApiError::network(std::string(kPinnedRefused));
  }
  return ApiError::network(std::string(phase_text(failure.phase)));
}

ApiError map_probe_error(const ApiClient& client, const TransportError& failure) {
  if (client.pinned_tls() && base::chain_has_invalid_certificate(failure.ec)) {
    return ApiError::network(std::string(kPinnedRefused));
  }
  if (is_timeout(failure.ec)) return ApiError::network(std::string(kProbeTimedOut));
  if (failure.ec == asio::error::host_unreachable) return ApiError::network(std::string(kProbeUnreachable));
  return ApiError::network(std::string(phase_text(failure.phase)));
}

// ---- JSON failures and error bodies --------------------------------------------------------------

std::optional<ApiErrorCode> parse_error_body_code(std::string_view body) {
  auto parsed = ErrorBody::from_json(body);
  if (!parsed) return std::nullopt;
  return parsed->error.code;
}

}  // namespace zorvane::sync
