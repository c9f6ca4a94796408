/*
 * Moves one session's frames in both directions with coroutines on a shared executor. Inbound, a
 * detached task reads length-prefixed bodies, parses them and passes each frame or the final end
 * over a channel, publishing the end on a status watch first; given a pool, it splits into a
 * reading and a parsing step joined by a second channel. Outbound, frames are encoded into one
 * buffer that a detached task writes, while the caller waits for completion, a stall deadline or
 * the shutdown token. What a task and its starter both use is held by shared_ptr, so the task may
 * outlive the call that spawned it.
 */
#include "core/peer/session_io.hpp"

#include <array>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/peer/conn/link_hub.hpp"
#include "core/peer/wire/frame_stream.hpp"

namespace zorvane::peer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr Clock::duration kShutdownWriteGrace = std::chrono::seconds(1);

// as_tuple turns the timer's error code into a value that is dropped, so a wait cancelled by the
// other side of an `||` ends normally instead of throwing. A time already past completes at once.
base::Task<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

SessionEnd disconnected(std::string text) { return SessionEnd::with_text(SessionEnd::Kind::Disconnected, std::move(text)); }

// One frame's body; bodies above 1 MiB only once the gate is open.
base::Task<tl::expected<std::vector<std::uint8_t>, SessionEnd>> read_gated_body(LinkStream& stream,
                                                                                 base::Watch<bool>& established) {
  std::array<std::uint8_t, 4> prefix{};
  boost::system::error_code ec;
  (void)co_await stream.read_exact(asio::buffer(prefix), ec);
  if (ec) co_return tl::unexpected(disconnected(io_error_of(ec).message));
  const std::uint32_t n = frame_length(prefix);
  // Checked before the gate and before the buffer is made: a length of 67108865 ends the session
  // with nothing of the body read.
  if (n > kMaxFrameBody) co_return tl::unexpected(SessionEnd::protocol("frame of " + std::to_string(n) + " bytes"));
  // 1048576 bytes pass straight through, 1048577 wait here. The value is looked at again after
  // each change, and a wait without a result means the gate was closed, which ends the reader.
  if (n > kUngatedFrameBody) {
    auto seen = established.snapshot();
    while (!seen.value) {
      auto next = co_await base::wait_changed(established, seen.version);
      if (!next) co_return tl::unexpected(disconnected("unexpected end of file"));
      seen = std::move(*next);
    }
  }
  // Made only after the gate, so until then a large announced length costs no more than the four
  // prefix bytes.
  std::vector<std::uint8_t> body(n);
  // A zero length skips the read and yields an empty body; refusing it is left to the parser.
  if (n > 0) {
    (void)co_await stream.read_exact(asio::buffer(body), ec);
    if (ec) co_return tl::unexpected(disconnected(io_error_of(ec).message));
  }
  co_return body;
}

tl::expected<Frame, SessionEnd> parse_frame_body(const std::vector<std::uint8_t>& body) {
  ZV_ASSIGN_OR_RETURN(auto parsed, detail::parse_body(body), SessionEnd::protocol(error.text()));
  return std::move(parsed.frame);
}

// Ends the reader's publications however the task stops (also when it is aborted or its
// io_context goes away).
struct ReaderClosing {
  std::shared_ptr<ReaderChannel> frames;
  std::shared_ptr<ReaderStatus> status;
  // The status closes before the channel, so a session that sees the channel end finds the watch
  // closed already.
  ~ReaderClosing() {
    status->close();
    frames->close();
  }
};

}  // namespace

namespace {

// Hands one frame or end over; false when the reader stops there.
base::Task<bool> publish_frame(ReaderChannel& frames, ReaderStatus& status, tl::expected<Frame, SessionEnd> got) {
  // There are two kinds of end. An error is an end by itself; a close frame is still handed over
  // as a frame, but also sets a PeerClosed end, so the reader stops after it.
  std::optional<SessionEnd> end;
  if (!got) {
    end = got.error().clone();
  } else if (const auto* close = got->get_if<Frame::Close>()) {
    end = SessionEnd::peer_closed(close->reason);
  }
  // Published before the hand-over, so a session busy elsewhere learns it at once.
  if (end) status.set(end->clone());
  // `close` points into `got`, and the status needs its own clone of an error, so both uses come
  // before this move.
  ReaderItem item = got ? ReaderItem(std::move(*got)) : ReaderItem(tl::unexpected(std::move(got.error())));
  const bool taken = co_await frames.send(std::move(item));
  co_return taken && !end;
}

// The next read starts only after the hand-over, so a session that stops receiving also stops the
// reading from the stream.
base::Task<void> read_frames(std::shared_ptr<LinkStream> stream, std::shared_ptr<base::Watch<bool>> established,
                             std::shared_ptr<ReaderChannel> frames, std::shared_ptr<ReaderStatus> status) {
  for (;;) {
    auto reading = read_gated_body(*stream, *established);
    auto body = co_await std::move(reading);
    auto got = body ? parse_frame_body(*body) : tl::expected<Frame, SessionEnd>(tl::unexpected(std::move(body.error())));
    auto handing = publish_frame(*frames, *status, std::move(got));
    if (!co_await std::move(handing)) co_return;
  }
}

// With a pool the reading and the parsing are two steps: bodies from kPoolParseBytes on are parsed
// on the pool while the next body is read, so that decoding a blob chunk's data keeps off the
// thread that reads the link. Bodies pass from one step to the other in order, one at a time.
constexpr std::size_t kPoolParseBytes = 64 * 1024;
using BodyRead = tl::expected<std::vector<std::uint8_t>, SessionEnd>;
using BodyChannel = base::AsyncChannel<BodyRead>;

// A failed read is passed on as the last item. The loop also stops when the parsing step has
// closed `bodies`.
base::Task<void> read_bodies(std::shared_ptr<LinkStream> stream, std::shared_ptr<base::Watch<bool>> established,
                             std::shared_ptr<BodyChannel> bodies) {
  for (;;) {
    auto reading = read_gated_body(*stream, *established);
    auto body = co_await std::move(reading);
    const bool end = !body;
    if (!co_await bodies->send(std::move(body)) || end) break;
  }
  // Returning would stop the parsing step before it has handed the last body on: this step waits
  // to be stopped with it instead.
  base::AsyncNotify never(co_await asio::this_coro::executor);
  co_await never.wait();
}

// Order holds because one body is finished and handed over before the next is received: a small
// ping behind a 100000-byte body is parsed inline, but only after that body's frame has gone out.
base::Task<void> parse_bodies(std::shared_ptr<BodyChannel> bodies, std::shared_ptr<ReaderChannel> frames,
                              std::shared_ptr<ReaderStatus> status, base::BlockingPool* pool) {
  for (;;) {
    auto next = co_await bodies->recv();
    if (!next) co_return;
    // A starting value only; each of the three branches below replaces it.
    tl::expected<Frame, SessionEnd> got = tl::unexpected(SessionEnd::of(SessionEnd::Kind::Shutdown));
    if (!*next) {
      got = tl::unexpected(std::move(next->error()));
    } else if ((*next)->size() >= kPoolParseBytes) {
      // The job shares ownership of the bytes, so they stay valid on the pool even if this
      // coroutine is stopped while the job still runs. 65536 bytes go to the pool, 65535 are
      // parsed here.
      auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(**next));
      auto parse = [held] { return parse_frame_body(*held); };
      auto parsing = run_store_job(*pool, std::move(parse));
      got = co_await std::move(parsing);
    } else {
      got = parse_frame_body(**next);
    }
    auto handing = publish_frame(*frames, *status, std::move(got));
    if (!co_await std::move(handing)) {
      // Makes a pending or later send in read_bodies fail, so that step reads no further.
      bodies->close();
      co_return;
    }
  }
}

}  // namespace

base::Task<void> frame_reader_task(std::shared_ptr<LinkStream> stream, std::shared_ptr<base::Watch<bool>> established,
                                   std::shared_ptr<ReaderChannel> frames, std::shared_ptr<ReaderStatus> status,
                                   std::shared_ptr<base::AsyncNotify> stop, base::BlockingPool* parse_pool) {
  // A local of the coroutine with its own references: its destructor runs on return, on an
  // exception and when the suspended coroutine is destroyed.
  ReaderClosing closing{frames, status};
  if (!parse_pool) {
    auto reading = read_frames(std::move(stream), std::move(established), frames, status);
    (void)co_await (std::move(reading) || stop->wait());
    co_return;
  }
  // The first of the three awaited below to finish cancels the rest. As read_bodies parks itself
  // after its last item, it is parse_bodies or the stop signal that ends the wait.
  auto bodies = std::make_shared<BodyChannel>(co_await asio::this_coro::executor);
  auto reading = read_bodies(std::move(stream), std::move(established), bodies);
  auto parsing = parse_bodies(bodies, frames, status, parse_pool);
  (void)co_await (std::move(reading) || std::move(parsing) || stop->wait());
}

SessionWiring spawn_session_tasks(const asio::any_io_executor& ex, std::shared_ptr<LinkHub> hub,
                                  std::shared_ptr<LinkStream> stream, std::shared_ptr<ActivityTracker> activity,
                                  const Digest& peer, std::optional<ReaderItem> first,
                                  base::BlockingPool* parse_pool) {
  SessionWiring w;
  w.frames = std::make_shared<ReaderChannel>(ex);
  // Put in before the reader is spawned, so it takes the channel's one slot and arrives ahead of
  // anything read from the stream.
  if (first) (void)w.frames->try_send(std::move(*first));
  w.reader_end = std::make_shared<ReaderStatus>();
  // Recorded before the reader starts, so an end published at once still differs from the version
  // seen.
  w.reader_end_seen = w.reader_end->version();
  auto stop = std::make_shared<base::AsyncNotify>(ex);
  base::spawn(ex, frame_reader_task(stream, w.established.watch(), w.frames, w.reader_end, stop, parse_pool), asio::detached);
  w.reader = ReaderHandle(stop);
  w.control = std::make_shared<ControlChannel>(ex);
  // The token is taken before `hub` is moved from; likewise the reader gets its copy of `stream`
  // before the writer takes the original.
  w.shutdown = hub->shutdown_token();
  w.hub = std::move(hub);
  w.writer = std::move(stream);
  w.activity = std::move(activity);
  w.peer = peer;
  w.started_at = Clock::now();
  return w;
}

namespace {

// A write that runs on by itself while its caller re-arms its timers.
struct PendingWrite {
  explicit PendingWrite(const asio::any_io_executor& ex) : done(ex) {}
  // Kept here and not with the caller, because the write may still refer to the bytes after the
  // caller has returned.
  std::string bytes;
  boost::system::error_code ec;
  bool finished = false;
  base::AsyncNotify done;
  std::optional<base::AsyncNotify> abort;
};

base::Task<boost::system::error_code> write_bytes(std::shared_ptr<LinkStream> stream, std::shared_ptr<PendingWrite> w) {
  boost::system::error_code ec;
  const std::size_t n = co_await stream->write_all(asio::const_buffer(w->bytes.data(), w->bytes.size()), ec);
  // A short count without an error is turned into one, so a partly written buffer is not taken for
  // success.
  if (!ec && n != w->bytes.size()) ec = asio::error::broken_pipe;
  co_return ec;
}

// Runs the write until it ends or is abandoned; an abandoned write reports nothing.
base::Task<void> drive_write(std::shared_ptr<LinkStream> stream, std::shared_ptr<PendingWrite> w) {
  auto writing = write_bytes(std::move(stream), w);
  auto r = co_await (std::move(writing) || w->abort->wait());
  // Index 1 means the abort won: `finished` stays false and `done` is not notified.
  if (r.index() != 0) co_return;
  w->ec = std::get<0>(r);
  // Both results are stored before the notify, so a woken caller reads complete values.
  w->finished = true;
  w->done.notify();
}

// The later of this write's start and the last progress, plus the stall time. With 90 s, a write
// started at 10 s whose last bytes moved at 40 s expires at 130 s; progress from 5 s, before the
// start, is ignored and gives 100 s. Without a tracker or any recorded write, the start alone
// counts.
Clock::time_point stall_deadline(const SessionWriter& writer, Clock::time_point started) {
  Clock::time_point progress = started;
  if (writer.activity && writer.activity->last_write_ms() > 0) {
    progress = std::max(progress, writer.activity->base() + std::chrono::milliseconds(writer.activity->last_write_ms()));
  }
  return progress + writer.stall_timeout;
}

}  // namespace

base::Task<tl::expected<void, SessionEnd>> send_session_frames(SessionWriter& writer, std::span<const Frame> frames) {
  std::string all;
  for (const Frame& f : frames) {
    // Every frame is encoded before the write begins, so a failure on the second also keeps the
    // first off the stream.
    ZV_CO_ASSIGN_OR_RETURN(auto bytes, encode_frame(f), SessionEnd::protocol(error.message));
    if (all.empty()) {
      all = std::move(bytes);  // a lone frame is not copied
    } else {
      all += bytes;
    }
  }
  co_return co_await send_session_bytes(writer, std::move(all));
}

base::Task<tl::expected<void, SessionEnd>> send_session_bytes(SessionWriter& writer, std::string bytes) {
  const auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<PendingWrite>(ex);
  w->abort.emplace(ex);
  w->bytes = std::move(bytes);
  const auto started = Clock::now();
  // Detached on purpose: `||` cancels its losers, so as an operand below the write would be cut
  // off whenever the timer fired.
  base::spawn(ex, drive_write(writer.stream, w), asio::detached);
  auto finish = [&]() -> tl::expected<void, SessionEnd> {
    if (w->ec) return tl::unexpected(disconnected(io_error_of(w->ec).message));
    writer.last_sent = Clock::now();
    return {};
  };
  for (;;) {
    if (w->finished) co_return finish();
    auto r = co_await (w->done.wait() || sleep_until(stall_deadline(writer, started)) ||
                       base::wait_cancelled(writer.shutdown));
    if (r.index() == 0) co_return finish();
    if (r.index() == 1) {
      if (w->finished) co_return finish();
      // The deadline was computed before the wait. Started at 0 s with bytes accepted at 60 s, the
      // timer fires at 90 s, the new deadline is 150 s and the loop waits again.
      if (stall_deadline(writer, started) > Clock::now()) continue;  // bytes moved meanwhile
      w->abort->notify();
      co_return tl::unexpected(SessionEnd::of(SessionEnd::Kind::Timeout));
    }
    // Shutdown is returned whether or not the write completes in the grace time, and `last_sent`
    // stays as it was because finish() is skipped.
    if (!w->finished) {
      (void)co_await (w->done.wait() || sleep_until(Clock::now() + kShutdownWriteGrace));
      if (!w->finished) w->abort->notify();
    }
    co_return tl::unexpected(SessionEnd::of(SessionEnd::Kind::Shutdown));
  }
}

// `frame` is used through a reference, so it must live until the call has ended.
base::Task<tl::expected<void, SessionEnd>> send_session_frame(SessionWriter& writer, const Frame& frame) {
  co_return co_await send_session_frames(writer, std::span<const Frame>(&frame, 1));
}

}  // namespace zorvane::peer
