/*
 * Checks the frame read and write functions, mostly over a byte string in memory and once over a
 * connected socket pair. Input is either written by write_frame and fed back, or built by hand
 * from a length prefix and a padded ping, so that the announced length and the bytes present can
 * differ. The tests look at the returned error and, for some refusals, at how many bytes the
 * stream gave out, which tells whether the body was touched. Lengths sit on both sides of 1 MiB
 * and just above 64 MiB, where the limits and the gate take effect.
 */
#include "base/async.hpp"
#include "core/peer/wire/frame_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace zp = zorvane::peer;
namespace asio = boost::asio;

namespace {

// A synchronous stream over a byte string: reads hand out what is left, then end of stream;
// writes append. `reads` counts the body bytes handed out, to show a body was not read.
struct MemoryStream {
  std::string in;
  std::size_t at = 0;
  std::string out;
  // Counts the prefix too, so a value of 4 means that the read stopped right after the length.
  std::size_t handed = 0;

  // A short copy is no error, as boost::asio::read calls again until its buffer is full. With 12
  // bytes announced and 5 present, the first call gives 5 and the next one reports eof.
  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    if (at == in.size()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n = asio::buffer_copy(b, asio::buffer(in.data() + at, in.size() - at));
    at += n;
    handed += n;
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    ec = {};
    const std::size_t n = asio::buffer_size(b);
    const std::size_t old = out.size();
    // Grow before taking the destination pointer, since resize may move the string's storage.
    out.resize(old + n);
    asio::buffer_copy(asio::buffer(out.data() + old, n), b);
    return n;
  }
};

// Puts n in front as four big-endian bytes, whatever the body's real size: 1048577 is 0x00100001
// and becomes 00 10 00 01.
std::string prefixed(std::uint32_t n, std::string body) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return s + body;
}

// A body of exactly n bytes that reads as a ping.
std::string ping_body(std::size_t n) {
  // Blanks after the closing brace are valid JSON, so the padding keeps it a ping. n must be at
  // least 12, or resize would cut the object.
  std::string b = R"({"t":"ping"})";
  b.resize(n, ' ');
  return b;
}

}  // namespace

TEST(FrameStream, WriteThenReadBackToBack) {
  MemoryStream s;
  auto n = zp::write_frame(s, zp::Frame::Ping{});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 16u);
  ASSERT_TRUE(zp::write_frame(s, zp::Frame::Listening{7}).has_value());
  // `at` is still 0, so reading starts at the first written frame. The third read finds nothing
  // left and ends in eof.
  s.in = s.out;
  auto a = zp::read_frame(s, zp::kMaxLinkFrameBody);
  auto b = zp::read_frame(s, zp::kMaxLinkFrameBody);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->frame, zp::Frame(zp::Frame::Ping{}));
  EXPECT_EQ(a->length, 12u);
  EXPECT_EQ(b->frame, zp::Frame(zp::Frame::Listening{7}));
  auto c = zp::read_frame(s, zp::kMaxLinkFrameBody);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, zp::FrameReadError::Kind::Io);
  EXPECT_EQ(c.error().io.kind, zp::IoError::Kind::UnexpectedEof);
}

TEST(FrameStream, ReadFailures) {
  using K = zp::FrameReadError::Kind;
  // A zero length needs no bytes from the stream, so the empty body fails in the parser as
  // Malformed and not as an early eof.
  struct Case {
    const char* name;
    std::string input;
    K kind;
    std::string text;
  } cases[] = {
      {"nothing at all", "", K::Io, "early eof"},
      {"two of the four length bytes", std::string("\0\0", 2), K::Io, "early eof"},
      {"inside the body", prefixed(12, "{\"t\":"), K::Io, "early eof"},
      {"empty body", prefixed(0, ""), K::Malformed, "EOF while parsing a value at line 1 column 0"},
      {"one byte above the limit", prefixed(1048577, ""), K::TooLarge, "frame of 1048577 bytes"},
  };
  for (const auto& c : cases) {
    MemoryStream s{c.input};
    auto r = zp::read_frame(s, zp::kMaxLinkFrameBody);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(FrameStream, TooLargeLeavesTheBodyUnread) {
  MemoryStream s{prefixed(1048577, ping_body(1048577))};
  auto r = zp::read_frame(s, zp::kMaxLinkFrameBody);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().length, 1048577u);
  EXPECT_EQ(s.handed, 4u);
  MemoryStream exact{prefixed(1048576, ping_body(1048576))};
  auto ok = zp::read_frame(exact, zp::kMaxLinkFrameBody);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->length, 1048576u);
}

TEST(FrameStream, GateIsAskedOnlyAboveOneMiB) {
  int asked = 0;
  auto open = [&] {
    ++asked;
    return true;
  };
  MemoryStream at_mib{prefixed(1048576, ping_body(1048576))};
  ASSERT_TRUE(zp::read_frame_gated(at_mib, open).has_value());
  EXPECT_EQ(asked, 0);
  MemoryStream above{prefixed(1048577, ping_body(1048577))};
  ASSERT_TRUE(zp::read_frame_gated(above, open).has_value());
  EXPECT_EQ(asked, 1);
  // A gate that is gone: end of stream, and the body was never read.
  MemoryStream gone{prefixed(1048577, ping_body(1048577))};
  auto r = zp::read_frame_gated(gone, [] { return false; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, zp::FrameReadError::Kind::Io);
  EXPECT_EQ(r.error().io.kind, zp::IoError::Kind::UnexpectedEof);
  EXPECT_EQ(gone.handed, 4u);
  // Only the prefix is supplied: 64 MiB plus one byte fails the length check, which comes before
  // the gate and the body.
  MemoryStream huge{prefixed(67108865, "")};
  auto h = zp::read_frame_gated(huge, open);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().text(), "frame of 67108865 bytes");
}

TEST(FrameStream, OversizedFrameWritesNothing) {
  MemoryStream s;
  // The text alone fills the limit, so the JSON around it takes the body over.
  auto r = zp::write_frame(s, zp::Frame::PairHello{std::string(zp::kMaxFrameBody, 's')});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, zp::IoError::Kind::InvalidData);
  EXPECT_TRUE(s.out.empty());
}

TEST(FrameStream, AsyncOverASocketPair) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  std::optional<tl::expected<zp::ReadFrame, zp::FrameReadError>> got;
  std::optional<tl::expected<std::size_t, zp::IoError>> wrote;
  zorvane::base::spawn(
      io,
      [&]() -> asio::awaitable<void> {
        wrote = co_await zp::async_write_frame(a, zp::Frame::Listening{9});
        a.close();
      },
      asio::detached);
  zorvane::base::spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await zp::async_read_frame(b, zp::kMaxLinkFrameBody); },
      asio::detached);
  // Returns once both coroutines have finished, so an empty optional afterwards means that its
  // coroutine never reached the assignment.
  io.run();
  ASSERT_TRUE(wrote && wrote->has_value());
  // 26 bytes of JSON plus the 4 of the prefix.
  EXPECT_EQ(**wrote, 30u);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->frame, zp::Frame(zp::Frame::Listening{9}));
}
