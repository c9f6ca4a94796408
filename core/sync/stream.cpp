/*
 * Keeps one live WebSocket to the server going through refusals, drops and silence. ws_session
 * loops: it waits out a pause, lets attempt_connect open a connection, then hands it to
 * run_connection, where a spawned reader fills a channel that watch_connection drains between ping
 * ticks and the stop signal. Both stages reduce their outcome to an End, and ws_session turns that
 * into a token renewal, a paused wait, a notice or a back-off. The reader and the watcher share
 * the connection, so the reader must have ended before ws_session frees it.
 */
#include "core/sync/stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/sync/server_records.hpp"
#include "core/sync/stream_beast.hpp"
#include "core/sync/stream_messages.hpp"
#include "base/overloaded.hpp"

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// How one attempt or connection ended.
struct End {
  enum class Kind : std::uint8_t { Unauthorized, Paused, Failed, Stopped, Closed, Silent };
  Kind kind = Kind::Failed;
  std::string text;
  // Set from a received close frame; an empty code compares unequal to both 4401 and 4403 in
  // ws_session.
  std::optional<std::uint16_t> code;
};

// Sleeps by the services' clock, so a substituted clock also drives the handshake timeout.
Task<void> clock_sleep(StreamServices& e, Duration d) { co_await e.sleep_until(e.now() + d); }

// The outcome goes into a slot and the race itself carries nothing: racing a value-carrying
// variant of move-only types trips GCC 12's coroutine code generation.
Task<void> connect_into(StreamConnector& c, std::string url, std::string value,
                        std::shared_ptr<const base::TlsClientConfig> pinned, std::shared_ptr<std::optional<ConnectOutcome>> slot) {
  slot->emplace(co_await c.connect(std::move(url), std::move(value), std::move(pinned)));
}

Task<End> attempt_connect(StreamServices& e, StreamConnector& c, const std::string& url,
                          std::unique_ptr<StreamConnection>& conn) {
  // The connector parses the URL again. Checking here keeps the specific error text for the
  // notice, since a HandshakeFailed is reduced to a generic one below.
  if (auto parsed = stream_beast::parse_ws_url(url); !parsed) co_return End{End::Kind::Failed, parsed.error(), {}};
  const std::string value = "Bearer " + e.bearer_token();
  if (!is_valid_header_value(value)) co_return End{End::Kind::Failed, "token is not a valid header value", {}};
  const auto settings = e.settings();
  auto slot = std::make_shared<std::optional<ConnectOutcome>>();
  // The connector sets no time limit of its own, so this race supplies it. The index follows the
  // operand order: 0 connected or refused, 1 timed out, 2 stopped. The slot is read after index 0
  // alone, when connect_into has filled it.
  auto r = co_await (connect_into(c, url, value, e.pinned_tls(), slot) || clock_sleep(e, settings.handshake_timeout) || base::wait_cancelled(e.stop_token()));
  if (r.index() == 1) co_return End{End::Kind::Failed, "websocket handshake timed out", {}};
  if (r.index() == 2) co_return End{End::Kind::Failed, "cancelled", {}};
  co_return std::visit(base::Overloaded{
                           [](const HandshakeRefused& refused) {
                             if (refused.status == 401) return End{End::Kind::Unauthorized, {}, {}};
                             // A 403 means Paused only if its body parses and carries
                             // DevicePaused; another 403 falls through to Failed and the ordinary
                             // back-off.
                             if (refused.status == 403) {
                               auto body = ErrorBody::from_json(refused.body);
                               if (body && body->error.code == ApiErrorCode::DevicePaused) return End{End::Kind::Paused, {}, {}};
                             }
                             return End{End::Kind::Failed, "websocket handshake failed", {}};
                           },
                           [](const HandshakeFailed&) { return End{End::Kind::Failed, "websocket handshake failed", {}}; },
                           [&](std::unique_ptr<StreamConnection>& opened) {
                             conn = std::move(opened);
                             // The kind is a filler here: ws_session recognises success by `conn`
                             // being set.
                             return End{End::Kind::Closed, {}, {}};
                           },
                       },
                       **slot);
}

using Cancelled = base::BlockingError;

Task<tl::expected<End, Cancelled>> watch_connection(StreamServices& e, StreamConnection& conn,
                                                  base::UnboundedChannel<StreamItem>& items, bool& text_arrived) {
  const auto settings = e.settings();

  // The first tick is due at once and taken here, before the loop.
  auto next_tick = e.now() + settings.ping_interval;
  // Counting from the start also catches a server that says nothing at all: with the defaults,
  // ticks at 30, 60 and 90 s send pings and the one at 120 s ends the connection as Silent.
  auto last_message = e.now();
  text_arrived = false;
  const std::string ping = client_ping_text();
  const auto stop = e.stop_token();
  End end;
  // Set when the stored sequence number could not be read: the connection ends Cancelled.
  std::optional<Cancelled> cancelled;
  for (;;) {
    auto r = co_await (base::wait_cancelled(stop) || e.sleep_until(next_tick) || items.recv());
    if (r.index() == 0) {
      // A stop is the one end that sends a close frame; the others leave the teardown to
      // AbortOnExit.
      co_await conn.close();
      end = End{End::Kind::Stopped, {}, {}};
      break;
    }
    if (r.index() == 1) {
      // The silence is measured up to the instant the tick was due, not the later one at which it
      // woke: a tick due 90 s after the last message tolerates it, the next one does not.
      const auto due = next_tick;
      // Advances from the due instant, not from now, so a late wake does not shift the later
      // ticks.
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
        // Text counts as a sign of life before it is parsed, so an unreadable or unknown message
        // still restarts the silence limit and marks the connection as useful.
        last_message = e.now();
        text_arrived = true;
        auto msg = ServerMsg::from_json(item->text);
        if (msg) {
          if (const auto* head = std::get_if<ServerMsg::Head>(&msg->msg)) {
            auto read = co_await e.stored_last_seq();
            if (!read) {
              cancelled = read.error();
              break;
            }
            const auto& stored = *read;
            // With 41 stored, a head of 42 wakes the catch-up and a head of 41 does not; with
            // nothing stored, a head of 0 wakes it too.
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
    // The breaks inside the switch leave just the switch, and this one leaves the loop. Items that
    // keep the connection going use `continue` and do not get here.
    break;
  }
  if (cancelled) co_return tl::unexpected(*cancelled);
  co_return end;
}

// Reads `conn` into `items` until its end. Holds `conn`: run in the connection's task scope.
Task<void> read_connection(StreamConnection& conn, std::shared_ptr<base::UnboundedChannel<StreamItem>> items) {
  for (;;) {
    StreamItem item = co_await conn.read();
    const bool last = item.kind != StreamItem::Kind::Text && item.kind != StreamItem::Kind::Control;
    // The terminal item is sent before the loop ends, because the watcher learns of the
    // connection's end from it.
    items->send(std::move(item));
    if (last) break;
  }
}

// Aborts the connection when the run leaves it, by any way: its reader's pending read then ends.
struct AbortOnExit {
  explicit AbortOnExit(StreamConnection& c) : conn(c) {}
  StreamConnection& conn;
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { conn.abort(); }
};

// The reader is a child of the run, in its task scope: however the run ends (its own end, an
// exception, or its cancellation from outside, as an aborted stale run is), the connection is
// aborted and the reader has ended before the caller frees the connection.
Task<tl::expected<End, Cancelled>> run_connection(StreamServices& e, StreamConnection& conn, bool& text_arrived) {
  auto items = std::make_shared<base::UnboundedChannel<StreamItem>>(co_await asio::this_coro::executor);
  co_return co_await base::with_task_scope([&](base::TaskScope& scope) -> Task<tl::expected<End, Cancelled>> {
    // Constructed before the reader is spawned, so no way out of this body leaves the connection
    // open under a pending read.
    const AbortOnExit abort_on_exit(conn);
    scope.spawn(read_connection(conn, items));
    co_return co_await watch_connection(e, conn, *items, text_arrived);
  });
}

}  // namespace

Duration backoff_delay(const StreamSettings& s, std::uint32_t attempt) noexcept {
  const auto base = s.backoff_base.count();
  // Limiting the exponent bounds the loop even when the attempt counter has reached its maximum.
  const int shift = static_cast<int>(std::min<std::uint32_t>(attempt, 20));
  Duration::rep v = base;
  for (int i = 0; i < shift; ++i) {
    // Checked before doubling, since signed overflow is undefined. With a nanosecond clock, 1 s
    // doubled 20 times is about 1.05e15 and fits; a base of three hours would saturate here and
    // then be cut to the cap.
    if (v > std::numeric_limits<Duration::rep>::max() / 2) {
      v = std::numeric_limits<Duration::rep>::max();
      break;
    }
    v *= 2;
  }
  return std::min(Duration(v), s.backoff_cap);
}

Task<tl::expected<void, Cancelled>> ws_session(StreamServices& e, StreamConnector& connector) {
  // Read once per session, unlike the settings and the token, which are read afresh for new
  // attempts.
  const std::string url = ws_stream_url(trim_trailing_slashes(e.server_url()));
  std::uint32_t attempt = 0;
  auto grow = [&] {
    // Stops at the maximum: wrapping to 0 would drop the delay back to the base.
    if (attempt != UINT32_MAX) ++attempt;
  };
  for (;;) {
    if (!co_await e.wait_unpaused_or_stop()) co_return tl::expected<void, Cancelled>();
    const auto settings = e.settings();
    std::unique_ptr<StreamConnection> conn;
    End failed = co_await attempt_connect(e, connector, url, conn);
    if (!conn) {
      if (failed.kind == End::Kind::Unauthorized) {
        // A renewed token still goes through the back-off below, so repeated refusals do not turn
        // into a tight loop.
        if (!e.renew_token()) co_return tl::expected<void, Cancelled>();
      } else if (failed.kind == End::Kind::Paused) {
        e.wake_catch_up();
        if (!co_await e.sleep_or_stop(settings.paused_wait)) co_return tl::expected<void, Cancelled>();
        // Skips the back-off and leaves `attempt` as it was, so a pause does not lengthen later
        // delays.
        continue;
      } else {
        e.set_notice(failed.text);
      }
      // Computed before growing: by default the first failure waits 1 s and the second 2 s.
      const Duration delay = backoff_delay(settings, attempt);
      grow();
      if (!co_await e.sleep_or_stop(delay)) co_return tl::expected<void, Cancelled>();
      continue;
    }

    e.count_stream_connection();
    e.set_stream_connected(true);
    // Heads announced while no connection was open were missed, so a new connection starts with a
    // catch-up.
    e.wake_catch_up();
    e.wake_main_loop();
    bool text_arrived = false;
    auto ended = co_await run_connection(e, *conn, text_arrived);
    conn.reset();
    // Cleared before the error check, so the Cancelled return also leaves the status as
    // disconnected.
    e.set_stream_connected(false);
    if (!ended) co_return tl::unexpected(ended.error());
    const End end = std::move(*ended);
    switch (end.kind) {
      case End::Kind::Stopped:
        co_return tl::expected<void, Cancelled>();
      case End::Kind::Closed:
        // Close codes 4401 and 4403 get the same treatment as a handshake refused with 401 or as
        // paused. After 4401 the back-off still applies; 4403 goes round without it.
        if (end.code == 4401) {
          if (!e.renew_token()) co_return tl::expected<void, Cancelled>();
        } else if (end.code == 4403) {
          e.wake_catch_up();
          if (!co_await e.sleep_or_stop(settings.paused_wait)) co_return tl::expected<void, Cancelled>();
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
    // Opening alone does not reset the back-off; a text message must have arrived. At attempt 3
    // with the defaults, a connection that brought text is followed by a 1 s wait, one without by
    // 8 s and then 16 s.
    if (text_arrived) {
      attempt = 0;
      delay = backoff_delay(settings, 0);
    } else {
      const std::uint32_t before = attempt;
      grow();
      delay = backoff_delay(settings, before);
    }
    if (!co_await e.sleep_or_stop(delay)) co_return tl::expected<void, Cancelled>();
  }
}

}  // namespace zorvane::sync
