#include "core/sync/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/sync/server_records.hpp"
#include "core/sync/stream_messages.hpp"
#include "core/sync/transport.hpp"

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class NextLayer>
class BeastConnection final : public StreamConnection {
 public:
  template <class... Args>
  explicit BeastConnection(Args&&... args) : ws(std::forward<Args>(args)...) {}

  Task<StreamItem> read() override {
    for (;;) {
      if (!controls_.empty()) {
        controls_.pop_back();
        co_return StreamItem{StreamItem::Kind::Control, {}, {}};
      }
      if (!control_hooked_) {
        control_hooked_ = true;
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
          if (kind != websocket::frame_type::close) controls_.push_back(1);
        });
      }
      const std::size_t before = controls_.size();
      auto [ec, n] = co_await ws.async_read(buffer_, kTuple);
      if (ec == websocket::error::closed) {
        StreamItem item{StreamItem::Kind::Close, {}, {}};
        if (ws.reason().code != websocket::close_code::none) item.code = static_cast<std::uint16_t>(ws.reason().code);
        co_return item;
      }
      if (ec == asio::error::eof) co_return StreamItem{StreamItem::Kind::End, {}, {}};
      if (ec) co_return StreamItem{StreamItem::Kind::Error, ec.message(), {}};
      (void)before;
      StreamItem item{ws.got_text() ? StreamItem::Kind::Text : StreamItem::Kind::Control,
                      beast::buffers_to_string(buffer_.data()), {}};
      buffer_.consume(buffer_.size());
      if (item.kind == StreamItem::Kind::Control) item.text.clear();
      co_return item;
    }
  }

  Task<std::optional<std::string>> send_text(std::string text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  Task<void> close() override {
    auto [ec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::none), kTuple);
    (void)ec;  // a failed close leaves nothing to do
  }

  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<NextLayer> ws;
  std::shared_ptr<util::HostVerifier> verifier;

 private:
  beast::flat_buffer buffer_;
  std::vector<int> controls_;  // protocol ping and pong frames seen inside a read
  bool control_hooked_ = false;
};

struct ParsedWsUrl {
  ServerUrl url;
  bool tls = false;
  std::string target;
};

// The stream URL by the server URL rules, read with the http(s) scheme it stands for.
tl::expected<ParsedWsUrl, std::string> parse_ws_url(std::string_view text) {
  ParsedWsUrl out;
  std::string as_http;
  if (text.starts_with("wss://")) {
    out.tls = true;
    as_http = "https://" + std::string(text.substr(6));
  } else if (text.starts_with("ws://")) {
    as_http = "http://" + std::string(text.substr(5));
  } else {
    return tl::unexpected(std::string("URL scheme is not allowed"));
  }
  auto url = validate_server_url(as_http);
  if (!url) return tl::unexpected(url.error());
  out.url = std::move(*url);
  out.target = out.url.path;
  return out;
}

// A plain function, so that coroutines return a finished ConnectOutcome rather than convert a
// temporary in co_return (which GCC 12 destroys twice).
ConnectOutcome failed_outcome(std::string text, bool pinned_refusal = false) {
  return ConnectOutcome(HandshakeFailed{std::move(text), pinned_refusal});
}

template <class Conn>
Task<ConnectOutcome> handshake(std::unique_ptr<Conn> conn, const ParsedWsUrl& u, std::optional<std::string> auth) {
  conn->ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    if (auth) req.set(beast::http::field::authorization, *auth);
  }));
  websocket::response_type res;
  auto [ec] = co_await conn->ws.async_handshake(res, u.url.authority(), u.target, kTuple);
  if (ec == websocket::error::upgrade_declined) {
    co_return ConnectOutcome(HandshakeRefused{static_cast<std::uint16_t>(res.result_int()), res.body()});
  }
  if (ec) co_return failed_outcome(ec.message(), util::chain_has_invalid_certificate(ec));
  co_return ConnectOutcome(std::unique_ptr<StreamConnection>(std::move(conn)));
}

class BeastConnector final : public StreamConnector {
 public:
  Task<ConnectOutcome> connect(std::string url, std::optional<std::string> authorization,
                               std::shared_ptr<const util::TlsClientConfig> pinned) override {
    auto parsed = parse_ws_url(url);
    if (!parsed) co_return failed_outcome(parsed.error(), false);
    auto ex = co_await asio::this_coro::executor;
    const auto never = std::chrono::steady_clock::time_point::max();
    if (!parsed->tls) {
      if (pinned) co_return failed_outcome(std::string(kFingerprintNeedsHttps), false);
      auto conn = std::make_unique<BeastConnection<beast::tcp_stream>>(ex);
      if (auto ec = co_await connect_tcp(beast::get_lowest_layer(conn->ws), parsed->url.host,
                                         parsed->url.effective_port(), never)) {
        co_return failed_outcome(ec.message(), false);
      }
      co_return co_await handshake(std::move(conn), *parsed, std::move(authorization));
    }
    std::shared_ptr<const util::TlsClientConfig> config = pinned;
    if (!config) {
      auto verified = util::build_verified_tls_client_config();
      if (!verified) co_return failed_outcome("websocket TLS setup failed", false);
      config = std::make_shared<const util::TlsClientConfig>(std::move(*verified));
    }
    auto conn = std::make_unique<BeastConnection<TlsStream>>(ex, *config->context);
    if (auto ec = co_await connect_tcp(beast::get_lowest_layer(conn->ws), parsed->url.host,
                                       parsed->url.effective_port(), never)) {
      co_return failed_outcome(ec.message(), false);
    }
    if (auto ec = co_await tls_handshake(conn->ws.next_layer(), *config, parsed->url.host, conn->verifier)) {
      co_return failed_outcome(ec.message(), util::chain_has_invalid_certificate(ec));
    }
    co_return co_await handshake(std::move(conn), *parsed, std::move(authorization));
  }
};

// How one attempt or connection ended.
struct End {
  enum class Kind : std::uint8_t { Unauthorized, Paused, Failed, Stopped, Closed, Silent };
  Kind kind = Kind::Failed;
  std::string text;
  std::optional<std::uint16_t> code;
};

Task<void> clock_sleep(StreamServices& e, Duration d) { co_await e.sleep_until(e.now() + d); }

// The outcome goes into a slot and the race itself carries nothing: racing a value-carrying
// variant of move-only types trips GCC 12's coroutine code generation.
Task<void> connect_into(StreamConnector& c, std::string url, std::string value,
                        std::shared_ptr<const util::TlsClientConfig> pinned, std::shared_ptr<std::optional<ConnectOutcome>> slot) {
  slot->emplace(co_await c.connect(std::move(url), std::move(value), std::move(pinned)));
}

Task<End> attempt_connect(StreamServices& e, StreamConnector& c, const std::string& url,
                          std::unique_ptr<StreamConnection>& conn) {
  if (auto parsed = parse_ws_url(url); !parsed) co_return End{End::Kind::Failed, parsed.error(), {}};
  const std::string value = "Bearer " + e.bearer_token();
  if (!is_valid_header_value(value)) co_return End{End::Kind::Failed, "token is not a valid header value", {}};
  const auto settings = e.settings();
  auto slot = std::make_shared<std::optional<ConnectOutcome>>();
  auto r = co_await (connect_into(c, url, value, e.pinned_tls(), slot) || clock_sleep(e, settings.handshake_timeout) || util::wait_cancelled(e.stop_token()));
  if (r.index() == 1) co_return End{End::Kind::Failed, "websocket handshake timed out", {}};
  if (r.index() == 2) co_return End{End::Kind::Failed, "cancelled", {}};
  ConnectOutcome& outcome = **slot;
  if (auto* refused = std::get_if<HandshakeRefused>(&outcome)) {
    if (refused->status == 401) co_return End{End::Kind::Unauthorized, {}, {}};
    if (refused->status == 403) {
      auto body = ErrorBody::from_json(refused->body);
      if (body && body->error.code == ApiErrorCode::DevicePaused) co_return End{End::Kind::Paused, {}, {}};
    }
    co_return End{End::Kind::Failed, "websocket handshake failed", {}};
  }
  if (std::holds_alternative<HandshakeFailed>(outcome)) co_return End{End::Kind::Failed, "websocket handshake failed", {}};
  conn = std::move(std::get<std::unique_ptr<StreamConnection>>(outcome));
  co_return End{End::Kind::Closed, {}, {}};
}

Task<End> run_connection(StreamServices& e, StreamConnection& conn, bool& text_arrived) {
  const auto settings = e.settings();
  auto ex = co_await asio::this_coro::executor;
  auto items = std::make_shared<util::UnboundedChannel<StreamItem>>(ex);
  auto reader_done = std::make_shared<util::AsyncNotify>(ex);
  asio::co_spawn(ex, [&conn, items, reader_done]() -> Task<void> {
    for (;;) {
      StreamItem item = co_await conn.read();
      const bool last = item.kind != StreamItem::Kind::Text && item.kind != StreamItem::Kind::Control;
      items->send(std::move(item));
      if (last) break;
    }
    reader_done->notify();
  }, asio::detached);

  // The first tick is due at once and taken here, before the loop.
  auto next_tick = e.now() + settings.ping_interval;
  auto last_message = e.now();
  text_arrived = false;
  const std::string ping = client_ping_text();
  const auto stop = e.stop_token();
  End end;
  for (;;) {
    auto r = co_await (util::wait_cancelled(stop) || e.sleep_until(next_tick) || items->recv());
    if (r.index() == 0) {
      co_await conn.close();
      end = End{End::Kind::Stopped, {}, {}};
      break;
    }
    if (r.index() == 1) {
      // The silence is measured up to the instant the tick was due, not the later one at which it
      // woke: a tick due 90 s after the last message tolerates it, the next one does not.
      const auto due = next_tick;
      next_tick += settings.ping_interval;
      if (due - last_message > settings.silence_limit) {
        end = End{End::Kind::Silent, {}, {}};
        break;
      }
      if (auto err = co_await conn.send_text(ping)) {
        end = End{End::Kind::Failed, *err, {}};
        break;
      }
      continue;
    }
    auto item = std::get<2>(std::move(r));
    if (!item) {
      end = End{End::Kind::Closed, {}, {}};
      break;
    }
    switch (item->kind) {
      case StreamItem::Kind::Text: {
        last_message = e.now();
        text_arrived = true;
        auto msg = ServerMsg::from_json(item->text);
        if (msg) {
          if (const auto* head = std::get_if<ServerMsg::Head>(&msg->msg)) {
            const auto stored = co_await e.stored_last_seq();
            if (!stored || *stored < head->seq) e.wake_catch_up();
          }
        }
        continue;
      }
      case StreamItem::Kind::Control:
        last_message = e.now();
        continue;
      case StreamItem::Kind::Close:
        end = End{End::Kind::Closed, {}, item->code};
        break;
      case StreamItem::Kind::End:
        end = End{End::Kind::Closed, {}, {}};
        break;
      case StreamItem::Kind::Error:
        end = End{End::Kind::Failed, item->text, {}};
        break;
    }
    break;
  }
  // The reader must be gone before the connection is.
  conn.abort();
  co_await reader_done->wait();
  co_return end;
}

}  // namespace

Duration backoff_delay(const StreamSettings& s, std::uint32_t attempt) noexcept {
  const auto base = s.backoff_base.count();
  const int shift = static_cast<int>(std::min<std::uint32_t>(attempt, 20));
  Duration::rep v = base;
  for (int i = 0; i < shift; ++i) {
    if (v > std::numeric_limits<Duration::rep>::max() / 2) {
      v = std::numeric_limits<Duration::rep>::max();
      break;
    }
    v *= 2;
  }
  return std::min(Duration(v), s.backoff_cap);
}

std::unique_ptr<StreamConnector> ws_connector() { return std::make_unique<BeastConnector>(); }

Task<void> ws_session(StreamServices& e, StreamConnector& connector) {
  const std::string url = ws_stream_url(trim_trailing_slashes(e.server_url()));
  std::uint32_t attempt = 0;
  auto grow = [&] {
    if (attempt != UINT32_MAX) ++attempt;
  };
  for (;;) {
    if (!co_await e.wait_unpaused_or_stop()) co_return;
    const auto settings = e.settings();
    std::unique_ptr<StreamConnection> conn;
    End failed = co_await attempt_connect(e, connector, url, conn);
    if (!conn) {
      if (failed.kind == End::Kind::Unauthorized) {
        if (!e.renew_token()) co_return;
      } else if (failed.kind == End::Kind::Paused) {
        e.wake_catch_up();
        if (!co_await e.sleep_or_stop(settings.paused_wait)) co_return;
        continue;
      } else {
        e.set_notice(failed.text);
      }
      const Duration delay = backoff_delay(settings, attempt);
      grow();
      if (!co_await e.sleep_or_stop(delay)) co_return;
      continue;
    }

    e.count_stream_connection();
    e.set_stream_connected(true);
    e.wake_catch_up();
    e.wake_main_loop();
    bool text_arrived = false;
    const End end = co_await run_connection(e, *conn, text_arrived);
    conn.reset();
    e.set_stream_connected(false);
    switch (end.kind) {
      case End::Kind::Stopped:
        co_return;
      case End::Kind::Closed:
        if (end.code == 4401) {
          if (!e.renew_token()) co_return;
        } else if (end.code == 4403) {
          e.wake_catch_up();
          if (!co_await e.sleep_or_stop(settings.paused_wait)) co_return;
          continue;
        }
        break;
      case End::Kind::Silent:
        e.set_notice(std::string("websocket went silent"));
        break;
      default:
        e.set_notice(end.text);
        break;
    }
    Duration delay;
    if (text_arrived) {
      attempt = 0;
      delay = backoff_delay(settings, 0);
    } else {
      const std::uint32_t before = attempt;
      grow();
      delay = backoff_delay(settings, before);
    }
    if (!co_await e.sleep_or_stop(delay)) co_return;
  }
}

}  // namespace zorvane::sync
