#include "base/socket_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "base/run_task_test_support.hpp"

namespace zorvane::base {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// Both ends of a loopback TCP connection: `near` is the one that waits.
struct Pair {
  beast::tcp_stream near;
  tcp::socket far;
};

Task<Pair> connect_pair() {
  const auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Pair pair{beast::tcp_stream(ex), tcp::socket(ex)};
  co_await pair.near.socket().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  pair.far = co_await acceptor.async_accept(asio::use_awaitable);
  co_return pair;
}

TEST(SocketWait, ReadableOrTimedOut) {
  enum class Far { Writes, Closes, Silent };
  struct Case {
    const char* name;
    Far far;
    milliseconds deadline;  // from the start of the wait; negative: already passed
    bool timed_out;
  };
  const Case cases[] = {
      {"bytes arrive well before the deadline", Far::Writes, milliseconds(10'000), false},
      {"the other end closes: a read would not block", Far::Closes, milliseconds(10'000), false},
      {"nothing arrives before a near deadline", Far::Silent, milliseconds(30), true},
      {"a deadline already passed fires at once", Far::Silent, milliseconds(-1'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::run_async(
        [&]() -> Task<void> {
          auto pair = co_await connect_pair();
          const std::string sent = "abc";
          if (c.far == Far::Writes) co_await asio::async_write(pair.far, asio::buffer(sent), asio::use_awaitable);
          if (c.far == Far::Closes) pair.far.close();
          auto non_blocking = NonBlocking::enter(pair.near.socket());
          CO_ASSERT(non_blocking);
          asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + c.deadline);
          const error_code ec = co_await wait_readable(pair.near, deadline);
          if (c.timed_out) {
            EXPECT_EQ(ec, beast::error::timeout);
            EXPECT_FALSE(pair.near.socket().is_open());
            co_return;
          }
          EXPECT_FALSE(ec) << ec.message();
          CO_ASSERT(pair.near.socket().is_open());
          // Readable means a read answers now instead of would_block.
          char got[8];
          error_code rec;
          const std::size_t n = pair.near.socket().read_some(asio::buffer(got), rec);
          if (c.far == Far::Writes) {
            EXPECT_FALSE(rec) << rec.message();
            EXPECT_EQ(std::string(got, n), sent);
          } else {
            EXPECT_EQ(rec, asio::error::eof);
          }
        },
        1);
  }
}

// One timer holds the deadline of a whole read: it serves the waits after one that ended
// readable, and still fires at its time. A wait may also end readable with nothing to read, so
// the waits go on, as the readers' loops do, until one ends in the timeout.
TEST(SocketWait, OneTimerServesEveryWaitOfARead) {
  testing::run_async(
      []() -> Task<void> {
        auto pair = co_await connect_pair();
        auto non_blocking = NonBlocking::enter(pair.near.socket());
        CO_ASSERT(non_blocking);
        asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + milliseconds(100));
        const std::string sent = "x";
        co_await asio::async_write(pair.far, asio::buffer(sent), asio::use_awaitable);
        std::string got;
        error_code ec;
        for (int waits = 0; waits < 1000; ++waits) {
          ec = co_await wait_readable(pair.near, deadline);
          if (ec) break;
          char buf[4];
          error_code rec;
          const std::size_t n = pair.near.socket().read_some(asio::buffer(buf), rec);
          if (rec) {
            CO_ASSERT(rec == asio::error::would_block);
          }
          got.append(buf, n);
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(ec, beast::error::timeout);
        EXPECT_FALSE(pair.near.socket().is_open());
      },
      1);
}

TEST(SocketWait, NonBlockingLastsAsLongAsTheGuard) {
  asio::io_context io;
  tcp::socket socket(io, tcp::v4());
  {
    auto guard = NonBlocking::enter(socket);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(socket.non_blocking());
    // Moved: only the last holder restores.
    std::optional<NonBlocking> moved(std::move(*guard));
    guard = tl::unexpected(error_code{});
    EXPECT_TRUE(socket.non_blocking());
  }
  EXPECT_FALSE(socket.non_blocking());
  {
    // Closed while it is held (as on a timeout): its end leaves the socket alone.
    auto guard = NonBlocking::enter(socket);
    ASSERT_TRUE(guard);
    socket.close();
  }
  EXPECT_FALSE(socket.is_open());
  // A socket that is not open cannot be put in non-blocking mode.
  EXPECT_EQ(NonBlocking::enter(socket).error(), asio::error::bad_descriptor);
}

}  // namespace
}  // namespace zorvane::base
