// An open live-stream connection: its reads, text writes, close and abort (see stream_beast.hpp).
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "core/sync/stream_beast.hpp"

namespace zorvane::sync::stream_beast {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {
// Errors come back as values in the tuple instead of being thrown, so the callers can turn them
// into items or texts.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

Task<StreamItem> BeastConnection::read() {
  for (;;) {
    // Pings and pongs noted during an earlier async_read are handed out one per call, before more
    // is read.
    if (!controls_.empty()) {
      controls_.pop_back();
      co_return StreamItem{StreamItem::Kind::Control, {}, {}};
    }
    if (!control_hooked_) {
      control_hooked_ = true;
      // Runs inside async_read and captures `this`. Close frames are left out because the read
      // itself reports them as error::closed.
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) controls_.push_back(1);
      });
    }
    auto [ec, n] = co_await ws.async_read(buffer_, kTuple);
    if (ec == websocket::error::closed) {
      StreamItem item{StreamItem::Kind::Close, {}, {}};
      if (ws.reason().code != websocket::close_code::none) item.code = static_cast<std::uint16_t>(ws.reason().code);
      co_return item;
    }
    if (ec == asio::error::eof) co_return StreamItem{StreamItem::Kind::End, {}, {}};
    if (ec) co_return StreamItem{StreamItem::Kind::Error, ec.message(), {}};
    StreamItem item{ws.got_text() ? StreamItem::Kind::Text : StreamItem::Kind::Control,
                    beast::buffers_to_string(buffer_.data()), {}};
    // async_read appends to the buffer, so without this the next message would begin with the
    // bytes of this one.
    buffer_.consume(buffer_.size());
    if (item.kind == StreamItem::Kind::Control) item.text.clear();
    co_return item;
  }
}

// `text` is taken by value so that the coroutine owns the bytes until the write completes.
Task<std::optional<std::string>> BeastConnection::send_text(std::string text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

Task<void> BeastConnection::close() {
  auto [ec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::none), kTuple);
  (void)ec;  // a failed close leaves nothing to do
}

// Closes the TCP socket underneath, with no close frame or TLS shutdown to wait for.
void BeastConnection::abort() {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace zorvane::sync::stream_beast
