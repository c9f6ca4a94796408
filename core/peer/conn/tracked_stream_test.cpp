/*
 * Checks the tracked stream first on a plain socket pair and then underneath TLS. The first test
 * follows the stamps and the byte counter through one read, one written frame and an end of
 * stream. The second puts the wrapper between the socket and the TLS layer on the server side and
 * sends a frame through it, which shows that it serves as a next layer for asio::ssl::stream. The
 * coroutines write into locals of the test, which are examined once the io_context has stopped
 * running.
 */
#include "core/peer/conn/tracked_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "core/peer/conn/tls_config.hpp"
#include "core/peer/wire/frame_stream.hpp"
#include "core/peer/identity.hpp"

namespace zp = zorvane::peer;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(TrackedStream, StampsReadsWritesAndCountsBytes) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket raw(io);
  // The connect completes against the listen backlog, so one thread can connect first and accept
  // afterwards.
  raw.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tracked = zp::track_stream(std::move(raw), received);
  EXPECT_TRUE(tracked.next_layer().lowest_layer().is_open());
  asio::ip::tcp::no_delay nd;
  tracked.next_layer().get_option(nd);
  EXPECT_TRUE(nd.value());
  EXPECT_EQ(tracked.tracker()->last_read_ms(), 0u);
  EXPECT_EQ(tracked.tracker()->last_write_ms(), 0u);
  // The tracker's clock started in track_stream, so any stamp taken after this sleep is at least 3
  // and can be told from the initial 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  // The explicit 5 leaves out the literal's terminating null, which would make six bytes.
  asio::write(peer, asio::buffer("hello", 5));
  std::optional<tl::expected<std::size_t, zp::IoError>> wrote;
  char in[5];
  std::size_t got = 0;
  zorvane::base::spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // async_read repeats async_read_some until the buffer is full, so the counter reaches 5
        // however the bytes are split up.
        got = co_await asio::async_read(tracked, asio::buffer(in), asio::use_awaitable);
        wrote = co_await zp::async_write_frame(tracked, zp::Frame::Ping{});
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(received->load(), 5u);
  EXPECT_GE(tracked.tracker()->last_read_ms(), 3u);
  ASSERT_TRUE(wrote && wrote->has_value());
  EXPECT_GE(tracked.tracker()->last_write_ms(), 3u);
  // A read that ends the stream stamps nothing.
  const auto before = tracked.tracker()->last_read_ms();
  peer.close();
  // Lets the clock move on, so that a stamp wrongly made by the next read would differ from
  // before.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  boost::system::error_code ec;
  char b;
  // The closed peer gives an error and zero bytes, and noted_read then returns before it touches
  // the stamp or the counter.
  EXPECT_EQ(tracked.read_some(asio::buffer(&b, 1), ec), 0u);
  EXPECT_TRUE(ec);
  EXPECT_EQ(tracked.tracker()->last_read_ms(), before);
  EXPECT_EQ(received->load(), 5u);
}

TEST(TrackedStream, CarriesTlsAndFrames) {
  auto host = zp::generate_peer_identity();
  auto guest = zp::generate_peer_identity();
  ASSERT_TRUE(host && guest);
  auto server_cfg = zp::host_tls_config(host->cert, host->key);
  auto client_cfg = zp::peer_tls_config(guest->cert, guest->key, host->fingerprint);
  ASSERT_TRUE(server_cfg && client_cfg);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<tl::expected<zp::ReadFrame, zp::FrameReadError>> got;
  zorvane::base::spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        // The tracker sits below TLS and so counts encrypted bytes, handshake included. That is
        // why the test ends by asking only for a count above zero.
        asio::ssl::stream<zp::TrackedStream<tcp::socket>> tls(zp::track_stream(std::move(s), counter),
                                                                    (*server_cfg)->context());
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        got = co_await zp::async_read_frame(tls, zp::kMaxLinkFrameBody);
      },
      asio::detached);
  zorvane::base::spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ssl::stream<tcp::socket> tls(io, (*client_cfg)->context());
        co_await tls.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        (void)co_await zp::async_write_frame(tls, zp::Frame::Listening{4242});
        char b;
        boost::system::error_code ec;
        // Keeps the client's stream alive until the server has read the frame and closed. The
        // redirected error turns that close into a value instead of an exception in the coroutine.
        co_await tls.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::detached);
  // Returns as soon as both coroutines are done; the ten seconds only bound a run that hangs,
  // which then shows up as "no frame".
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(got && got->has_value()) << (got ? got->error().text() : "no frame");
  EXPECT_EQ((*got)->frame, zp::Frame(zp::Frame::Listening{4242}));
  EXPECT_GT(counter->load(), 0u);
}
