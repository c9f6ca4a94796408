/*
 * Wires the near end of a connected TCP pair as a session and plays the peer by hand on the far
 * end. The reader tests send raw bytes and compare the items drained from the frame channel; the
 * writer tests check results, timing and the `last_sent` stamp. The test thread runs one
 * io_context in stretches through run_task, so a session's tasks advance only during such a run
 * and stay suspended between runs.
 */
#include "core/peer/session_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "core/peer/conn/link_hub.hpp"
#include "core/peer/conn/link_test_support.hpp"
#include "core/peer/wire/frame_stream.hpp"

namespace zp = zorvane::peer;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using zp::testing::encoded;
using zp::testing::raw_frame;
using namespace std::chrono_literals;
using End = zp::SessionEnd;
using K = End::Kind;

namespace {

// Runs the io_context until `task` is done (the reader task may still wait when it is).
template <class T>
T run_task(asio::io_context& io, zu::Task<T> task) {
  // Optional, so that T is stored only on success; on an exception it stays empty and the error is
  // rethrown below.
  std::optional<T> out;
  std::exception_ptr error;
  zu::spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
    // Without the stop, run() would go on for as long as a reader waits on its socket.
    io.stop();
  });
  // The io_context is still marked stopped from the previous call, and run() would return at once
  // without this.
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

zu::Task<void> pause(zp::Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A ping whose body is padded with blanks to exactly n bytes.
std::string padded_ping(std::size_t n) {
  // The opening is 11 characters and the closing brace one, hence 12: for n = 1048576 there are
  // 1048564 blanks. n must be at least 12, or the unsigned subtraction wraps.
  std::string body = "{\"t\":\"ping\"" + std::string(n - 12, ' ') + "}";
  return raw_frame(static_cast<std::uint32_t>(body.size()), body);
}

class SessionStream : public ::testing::Test {
 protected:
  // Also called by tests themselves, once per case, to get a new socket pair, tracker and stream
  // on the same io_context.
  void SetUp() override {
    hub_ = zp::LinkHub::make(zp::LinkConfig{}, {});
    auto pair = zp::testing::tcp_pair(io_);
    far_.emplace(std::move(pair.far));
    auto tracked = zp::track_stream(std::move(pair.near), nullptr);
    // Taken before the tracked stream is moved into the type-erased one; writers need this same
    // tracker to see progress.
    activity_ = tracked.tracker();
    stream_ = zp::erase_stream(std::move(tracked));
  }
  zp::SessionWiring wire(std::optional<zp::ReaderItem> first = std::nullopt, zu::BlockingPool* parse_pool = nullptr) {
    return zp::spawn_session_tasks(io_.get_executor(), hub_, stream_, activity_, zp::Digest{}, std::move(first),
                                   parse_pool);
  }
  // Blocks until everything is written, while nobody runs the io_context to read, so it suits only
  // what the socket buffers can hold.
  void peer_sends(const std::string& bytes) { asio::write(*far_, asio::buffer(bytes)); }
  // For more than the socket buffers hold: written while the test's io_context runs.
  void peer_sends_later(std::string bytes) {
    // The handler holds a reference to the string, which keeps the buffer alive until the write
    // completes.
    auto kept = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(*far_, asio::buffer(*kept), [kept](boost::system::error_code, std::size_t) {});
  }
  // Closes only the sending half: the reader sees the end of the stream, while the far socket can
  // still receive.
  void peer_ends() { far_->shutdown(tcp::socket::shutdown_send); }

  // Every item until the channel closes.
  std::vector<zp::ReaderItem> all_items(zp::SessionWiring& w) {
    // The coroutine uses the lambda's captures. The lambda is a temporary that lives to the end of
    // this full expression, and run_task finishes within it.
    return run_task(io_, [&]() -> zu::Task<std::vector<zp::ReaderItem>> {
      std::vector<zp::ReaderItem> out;
      while (auto item = co_await w.frames->recv()) out.push_back(std::move(*item));
      co_return out;
    }());
  }
  // The next item if one comes within `limit`.
  std::optional<zp::ReaderItem> item_within(zp::SessionWiring& w, zp::Clock::duration limit) {
    auto r = run_task(io_, zp::recv_reader_within(*w.frames, limit));
    return r.item;
  }

  asio::io_context io_;
  std::shared_ptr<zp::LinkHub> hub_;
  std::optional<tcp::socket> far_;
  std::shared_ptr<zp::ActivityTracker> activity_;
  std::shared_ptr<zp::LinkStream> stream_;
  std::shared_ptr<std::string> w_bytes_;  // what an asynchronous write of the peer is sending
};

}  // namespace

// Each case fixes the full list of items. Two of the four length bytes, or four of 20 announced
// body bytes, both end as "early eof". 67108865 is 64 MiB plus one and fails on the length alone.
// The ping behind the close frame must not show up.
TEST_F(SessionStream, ReaderEndsAndWhatItHandsOver) {
  const zp::Frame ping{zp::Frame::Ping{}};
  const zp::Frame close{zp::Frame::Close{zp::CloseReason::Busy}};
  // Asked of the parser itself, so the test does not depend on its wording.
  const std::string empty_body_error = zp::detail::parse_body({}).error().text();
  struct Case {
    const char* name;
    std::string bytes;
    bool peer_ends;
    std::vector<zp::ReaderItem> want;  // every item, the last being the reader's end
  } cases[] = {
      {"clean end between frames", encoded(ping), true,
       {ping, tl::unexpected(End::with_text(K::Disconnected, "early eof"))}},
      {"end inside the length", encoded(ping) + std::string(2, '\0'), true,
       {ping, tl::unexpected(End::with_text(K::Disconnected, "early eof"))}},
      {"end inside the body", raw_frame(20, "{\"t\""), true,
       {tl::unexpected(End::with_text(K::Disconnected, "early eof"))}},
      {"close frame", encoded(close) + encoded(ping), false, {close}},
      {"over 64 MiB", raw_frame(67108865, ""), false, {tl::unexpected(End::protocol("frame of 67108865 bytes"))}},
      {"empty body", raw_frame(0, ""), false, {tl::unexpected(End::protocol(empty_body_error))}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    peer_sends(c.bytes);
    if (c.peer_ends) peer_ends();
    auto w = wire();
    auto got = all_items(w);
    EXPECT_EQ(got, c.want);
    // The end is also published on the status watch, which is closed afterwards.
    const auto& last = c.want.back();
    // A close frame arrives as an ordinary item, not as an error, so its end has to be built here;
    // for the other cases the last item is the end.
    const End want_status = last ? End::peer_closed(zp::CloseReason::Busy) : last.error();
    EXPECT_EQ(w.reader_end->get(), std::optional<End>(want_status));
    EXPECT_TRUE(w.reader_end->is_closed());
  }
}

// 100000 and 70000 bytes are both above the 65536 limit and go to the pool, while the ping is
// parsed inline between them; it would overtake the first chunk if order were not kept.
TEST_F(SessionStream, AReaderWithAPoolHandsOverTheSameItemsInOrder) {
  // Bodies from 64 KiB on are parsed on the pool while the next one is read.
  zu::BlockingPool pool{2};
  const zp::Frame big{zp::Frame::BlobChunk{std::vector<std::uint8_t>(100'000, 0x5a)}};
  const zp::Frame other{zp::Frame::BlobChunk{std::vector<std::uint8_t>(70'000, 0x01)}};
  const zp::Frame ping{zp::Frame::Ping{}};
  const zp::Frame close{zp::Frame::Close{zp::CloseReason::Busy}};
  const std::string junk(100'000, 'x');
  const std::string junk_error = zp::detail::parse_body(std::vector<std::uint8_t>(junk.begin(), junk.end())).error().text();
  const auto eof = tl::unexpected(End::with_text(K::Disconnected, "early eof"));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<zp::ReaderItem> want;  // every item, the last being the reader's end
  } cases[] = {
      {"large and small frames", encoded(big) + encoded(ping) + encoded(other) + encoded(big), {big, ping, other, big, eof}},
      {"close after a large frame", encoded(big) + encoded(close) + encoded(other), {big, close}},
      {"large body that is no frame", encoded(ping) + raw_frame(static_cast<std::uint32_t>(junk.size()), junk) + encoded(big),
       {ping, tl::unexpected(End::protocol(junk_error))}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    w_bytes_ = std::make_shared<std::string>(c.bytes);
    asio::async_write(*far_, asio::buffer(*w_bytes_),
                      [this](boost::system::error_code, std::size_t) { far_->shutdown(tcp::socket::shutdown_send); });
    auto w = wire(std::nullopt, &pool);
    EXPECT_EQ(all_items(w), c.want);
    EXPECT_TRUE(w.reader_end->is_closed());
  }

  // A large frame is handed over while the reader waits for the next one.
  SetUp();
  // Nothing follows this frame and the far side stays open, so the item can come only if parsing
  // does not wait for another body.
  peer_sends_later(encoded(big));
  auto w = wire(std::nullopt, &pool);
  auto got = item_within(w, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, zp::ReaderItem(big));
  // The reading step is now waiting for the next length prefix, and the abort has to end both
  // steps.
  w.reader.abort();
  EXPECT_TRUE(all_items(w).empty()) << "returns only because the channel closed";
}

// The third item is the end of the stream, which follows the ping because the peer half-closes
// after it.
TEST_F(SessionStream, ReadAheadFrameComesFirst) {
  const zp::Frame first{zp::Frame::Listening{4242}};
  peer_sends(encoded(zp::Frame(zp::Frame::Ping{})));
  peer_ends();
  auto w = wire(zp::ReaderItem(first));
  auto got = all_items(w);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], zp::ReaderItem(first));
  EXPECT_EQ(got[1], zp::ReaderItem(zp::Frame(zp::Frame::Ping{})));
}

// Checks both sides of the limit: 1048576 bytes are not above it and pass, 1048577 must wait.
TEST_F(SessionStream, LargeBodiesWaitForTheEstablishedGate) {
  // Exactly 1 MiB is read before the handshake.
  peer_sends_later(padded_ping(1048576));
  auto w = wire();
  auto got = item_within(w, 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, zp::ReaderItem(zp::Frame(zp::Frame::Ping{})));

  // One byte more waits until the gate opens.
  peer_sends_later(padded_ping(1048577));
  // The time limit ends only this receive; the reader stays suspended at the gate and goes on in a
  // later run.
  EXPECT_FALSE(item_within(w, 200ms));
  // Called between runs, so the waiting reader resumes only when the next item_within runs the
  // io_context.
  w.established.open();
  got = item_within(w, 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, zp::ReaderItem(zp::Frame(zp::Frame::Ping{})));
}

TEST_F(SessionStream, GateDroppedWhileTheReaderWaits) {
  peer_sends_later(padded_ping(1048577));
  auto w = wire();
  // This run is needed to bring the reader to the gate, so that the drop below meets a waiting
  // reader and not one that has yet to start.
  EXPECT_FALSE(item_within(w, 100ms));
  { zp::EstablishedGate gone = std::move(w.established); }
  auto got = all_items(w);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], zp::ReaderItem(tl::unexpected(End::with_text(K::Disconnected, "unexpected end of file"))));
}

TEST_F(SessionStream, AbortStopsAReaderThatWaitsOnASilentPeer) {
  // The peer sends nothing, so the reader waits in its first prefix read.
  auto w = wire();
  EXPECT_FALSE(item_within(w, 50ms));
  w.reader.abort();
  auto got = all_items(w);  // returns only because the channel closed
  // An aborted reader publishes no end item; its closing guard only closes the status and the
  // channel.
  EXPECT_TRUE(got.empty());
}

TEST_F(SessionStream, FramesOfOneCallArriveInOrderAndStampTheSend) {
  // The last field sets `last_sent` to the clock's epoch instead of the default now(), so any
  // stamp shows up as a later time.
  zp::SessionWriter writer{stream_, activity_, hub_->shutdown_token(), 1s, zp::Clock::time_point{}};
  const std::vector<zp::Frame> frames{zp::Frame(zp::Frame::Listening{7}), zp::Frame(zp::Frame::Ping{})};
  auto r = run_task(io_, zp::send_session_frames(writer, frames));
  ASSERT_TRUE(r);
  EXPECT_GT(writer.last_sent, zp::Clock::time_point{});
  for (const auto& f : frames) {
    // A plain blocking read works here because the call above has already written all the bytes.
    auto got = zp::read_frame(*far_, zp::kMaxFrameBody);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame, f);
  }
}

// The ping would encode on its own. It must still not reach the peer, since the failure of the
// second frame ends the call before any write is started.
TEST_F(SessionStream, AFrameTooLargeWritesNothingOfItsCall) {
  zp::SessionWriter writer{stream_, activity_, hub_->shutdown_token(), 1s, zp::Clock::time_point{}};
  // 52428800 bytes of data lie below the 67108864-byte limit, so it is the encoded size that has
  // to be refused.
  const zp::Frame huge{zp::Frame::BlobChunk{std::vector<std::uint8_t>(50u << 20, 0x5a)}};
  const std::vector<zp::Frame> frames{zp::Frame(zp::Frame::Ping{}), huge};
  auto r = run_task(io_, zp::send_session_frames(writer, frames));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Protocol);
  // rfind with position 0 finds the text only at the very start, so this is a prefix check.
  EXPECT_EQ(r.error().text.rfind("frame of ", 0), 0u) << r.error().text;
  EXPECT_EQ(writer.last_sent, zp::Clock::time_point{});
  // Both references must go for the near socket to close; only then does the read below reach the
  // end of the stream and return everything that was ever sent.
  writer.stream.reset();
  stream_.reset();  // the last holder: the near side closes
  std::string rest;
  boost::system::error_code ec;
  asio::read(*far_, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "");
}

namespace {

// The peer reads `chunk` bytes every `every` until it has `total`.
zu::Task<void> slow_reader(tcp::socket& s, std::size_t total, std::size_t chunk, zp::Clock::duration every) {
  std::vector<char> buf(chunk);
  std::size_t got = 0;
  while (got < total) {
    // The pause comes first, so the writer faces a peer that takes nothing for one whole interval
    // before each chunk.
    co_await pause(every);
    boost::system::error_code ec;
    // The last read asks only for what is left, because async_read waits for its full buffer and
    // would hang on bytes that never come.
    got += co_await asio::async_read(s, asio::buffer(buf.data(), std::min(chunk, total - got)),
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

// The peer takes nothing, so the write gets stuck once the socket buffers are full. Bytes accepted
// at the start move the deadline, so the call may take longer than 300 ms; the upper bound is
// therefore loose.
TEST_F(SessionStream, AStalledWriteTimesOutAfterItsLastProgress) {
  zp::SessionWriter writer{stream_, activity_, hub_->shutdown_token(), 300ms, zp::Clock::time_point{}};
  const zp::Frame big{zp::Frame::BlobChunk{std::vector<std::uint8_t>(24u << 20, 0x11)}};
  const auto started = zp::Clock::now();
  auto r = run_task(io_, zp::send_session_frame(writer, big));  // the peer never reads
  const auto took = zp::Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), End::of(K::Timeout));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(writer.last_sent, zp::Clock::time_point{});
}

// The peer takes at most 2 MiB every 100 ms, so more than 24 MiB needs over twelve rounds, above
// 1.2 s in all. Each gap is well below the 300 ms stall time, so the deadline keeps moving ahead
// of the timer.
TEST_F(SessionStream, AMovingWriteIsNeverCutOff) {
  zp::SessionWriter writer{stream_, activity_, hub_->shutdown_token(), 300ms, zp::Clock::time_point{}};
  const zp::Frame big{zp::Frame::BlobChunk{std::vector<std::uint8_t>(24u << 20, 0x22)}};
  const std::size_t total = encoded(big).size();
  const auto started = zp::Clock::now();
  auto r = run_task(io_, [&]() -> zu::Task<tl::expected<void, End>> {
    using namespace asio::experimental::awaitable_operators;
    // `&&` waits for both sides; the reader returns void, so `both` is just the result of the
    // send.
    auto both = co_await (zp::send_session_frame(writer, big) && slow_reader(*far_, total, 2u << 20, 100ms));
    co_return both;
  }());
  EXPECT_TRUE(r) << r.error().debug();
  EXPECT_GT(zp::Clock::now() - started, 600ms);  // well past the stall time
}

TEST_F(SessionStream, ShutdownDuringAWriteEndsWithShutdownEvenWhenItCompletes) {
  // A stall time of 10 s keeps Timeout from getting in before the cancel at 100 ms.
  zp::SessionWriter writer{stream_, activity_, hub_->shutdown_token(), 10s, zp::Clock::time_point{}};
  const zp::Frame big{zp::Frame::BlobChunk{std::vector<std::uint8_t>(24u << 20, 0x33)}};
  const std::size_t total = encoded(big).size();
  auto r = run_task(io_, [&]() -> zu::Task<tl::expected<void, End>> {
    using namespace asio::experimental::awaitable_operators;
    auto stop_then_read = [&]() -> zu::Task<void> {
      co_await pause(100ms);
      // The peer has read nothing so far, so the write is still stuck when the token fires. The
      // fast reading afterwards gives it the chance to complete within the one second of grace.
      hub_->stop_token().cancel();
      co_await slow_reader(*far_, total, 8u << 20, 1ms);
    };
    auto both = co_await (zp::send_session_frame(writer, big) && stop_then_read());
    co_return both;
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), End::of(K::Shutdown));
  // The stamp stays unset even if all bytes went out, because the shutdown path does not count the
  // write as sent.
  EXPECT_EQ(writer.last_sent, zp::Clock::time_point{});
}
