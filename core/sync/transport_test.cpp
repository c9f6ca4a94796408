// Connections to names whose lookup hangs, through the system's resolver: getaddrinfo is replaced
// in this test program, for names under ".hang.test" only, by one that blocks until the test lets
// it go (or a few seconds have passed, as a DNS server that does not answer would). Everything else
// (connect_tcp, the requests, the lookup thread) is the real code.
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/async.hpp"
#include "base/cancel.hpp"
#include "core/sync/api_client.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/scripted_server_test_support.hpp"
#include "core/sync/transport.hpp"

namespace {

// The lookups that hang: how many started, how many returned, and the gate that lets them go.
struct HungLookups {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
  int returned = 0;

  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu);
    released = false;
    started = 0;
    returned = 0;
  }
  int returned_count() {
    std::lock_guard lock(mu);
    return returned;
  }
  // Waits (bounded) until every lookup that started has returned: they end on their own threads.
  bool all_returned() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return returned == started; });
  }
};

HungLookups g_hung;

// A DNS server that does not answer: glibc would give up after its own time-outs.
constexpr auto kHangCap = std::chrono::seconds(4);

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || !std::string_view(node).ends_with(".hang.test")) return real(node, service, hints, res);
  std::unique_lock lock(g_hung.mu);
  ++g_hung.started;
  g_hung.cv.notify_all();
  g_hung.cv.wait_for(lock, kHangCap, [] { return g_hung.released; });
  ++g_hung.returned;
  g_hung.cv.notify_all();
  return EAI_AGAIN;
}

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class HungLookup : public ::testing::Test {
 protected:
  void SetUp() override { g_hung.reset(); }
  void TearDown() override {
    g_hung.release();
    EXPECT_TRUE(g_hung.all_returned());
  }
};

// A name of its own for each use: lookups of one name in flight share one (base/name_lookup.hpp),
// and one that has just been let go may still be answering its waiters.
std::string hung_name() {
  static std::atomic<int> used{0};
  return "server" + std::to_string(++used) + ".hang.test";
}

base::Task<error_code> connect_to(std::string host, std::uint16_t port, Clock::time_point deadline) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_return co_await connect_tcp(stream, host, port, deadline);
}

// Waits (bounded) until `n` hung lookups have started.
bool started(int n) {
  std::unique_lock lock(g_hung.mu);
  return g_hung.cv.wait_for(lock, 20s, [&] { return g_hung.started >= n; });
}

int started_count() {
  std::lock_guard lock(g_hung.mu);
  return g_hung.started;
}

base::Task<std::string> until_the_deadline() {
  co_return (co_await connect_to(hung_name(), 443, Clock::now() + 200ms)).message();
}

base::Task<void> cancel_once_started(base::CancelToken stop) {
  while (started_count() < 1) co_await base::sleep_for(1ms);
  stop.cancel();
}

base::Task<std::string> until_the_stop() {
  base::CancelToken stop;
  base::spawn(co_await asio::this_coro::executor, cancel_once_started(stop), asio::detached);
  auto r = co_await base::until_cancelled(stop, connect_to(hung_name(), 443, Clock::time_point::max()));
  co_return r ? r->message() : "stopped";
}

base::Task<std::string> a_request() {
  auto client = ApiClient::create("https://" + hung_name() + ":8443", std::nullopt, 1s);
  if (!client) co_return client.error().message();
  auto info = co_await fetch_media_server_info(*client);
  co_return info ? "answered" : info.error().message();
}

// A connection whose lookup hangs ends at its deadline, at its stop, and at the time-out of the
// request it is made for; each while the lookup still hangs.
TEST_F(HungLookup, EndsAtTheDeadlineAndAtTheStopWithoutTheLookup) {
  base::Runtime rt(2, 1);
  struct Case {
    const char* name;
    base::Task<std::string> (*attempt)();
    std::string want;
  };
  const Case cases[] = {
      {"the deadline", until_the_deadline, error_code(beast::error::timeout).message()},
      {"the stop", until_the_stop, "stopped"},
      {"a request's time-out", a_request, ApiError::network("error sending request").message()},
  };
  for (const auto& c : cases) {
    g_hung.reset();
    EXPECT_EQ(base::spawn(rt.executor(), c.attempt(), asio::use_future).get(), c.want) << c.name;
    EXPECT_EQ(g_hung.returned_count(), 0) << c.name << ": the wait outlasted the lookup";
    g_hung.release();
    EXPECT_TRUE(g_hung.all_returned()) << c.name;
  }
}

base::Task<std::string> post_big_body(ApiClient client) {
  auto req = client.request(Verb::post, "/v0/ops");
  req.bytes_body(std::string(std::size_t{8} << 20, 'x'));
  auto sent = co_await send_request(client, std::move(req));
  co_return sent ? std::to_string(sent->status()) : sent.error().ec.message();
}

// A client's stop ends its request at once while nothing of it has been written (its lookup
// hangs), the lookup still hanging; a request whose body is being written when the stop comes is
// not cut, and gets its answer.
TEST_F(HungLookup, AStopEndsARequestOnlyUntilItsFirstByteIsWritten) {
  base::Runtime rt(2, 1);
  testing::ScriptedServer server(nullptr, [](const std::string&) { return testing::ScriptedAnswer{testing::http_answer(200)}; });
  server.pause_reads(1ms);  // 16 KiB a millisecond: the body takes half a second to arrive
  struct Case {
    const char* name;
    std::string url;
    std::function<bool()> sending;
    std::string want;
  };
  const Case cases[] = {
      {"in its lookup", "https://" + hung_name() + ":8443", [] { return started(1); },
       error_code(asio::error::operation_aborted).message()},
      {"writing its body", "http://127.0.0.1:" + std::to_string(server.port()),
       [&server] {
         const auto give_up = Clock::now() + 20s;
         while (server.bytes_read() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
         return server.bytes_read() > 0;
       },
       "200"},
  };
  for (const auto& c : cases) {
    base::CancelToken stop;
    auto client = ApiClient::create(c.url, std::nullopt, 30s);
    ASSERT_TRUE(client.has_value()) << c.name;
    auto sent = base::spawn(rt.executor(), post_big_body(client->stopped_by(stop)), asio::use_future);
    ASSERT_TRUE(c.sending()) << c.name;
    stop.cancel();
    EXPECT_EQ(sent.get(), c.want) << c.name;
  }
  EXPECT_EQ(g_hung.returned_count(), 0) << "the stopped request waited for its lookup";
  EXPECT_EQ(server.requests().size(), 1u);
}

// A lookup that hangs holds up no other: a literal address and a name the system answers (from
// /etc/hosts) both connect while it hangs.
TEST_F(HungLookup, HoldsUpNoOtherLookup) {
  base::Runtime rt(2, 1);
  asio::ip::tcp::acceptor listener(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  auto hung = base::spawn(rt.executor(), connect_to(hung_name(), 443, Clock::now() + 60s), asio::use_future);
  ASSERT_TRUE(started(1));
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto ec = base::spawn(rt.executor(), connect_to(host, port, Clock::now() + 60s), asio::use_future).get();
    EXPECT_FALSE(ec) << host << ": " << ec.message();
    EXPECT_EQ(g_hung.returned_count(), 0) << host << " waited for the hung lookup";
  }
  g_hung.release();
  EXPECT_EQ(hung.get(), asio::error::host_not_found_try_again);
}

// The run-time's end does not wait for a lookup that hangs, and the lookup's late answer, after the
// run-time has gone, touches nothing of it.
TEST_F(HungLookup, TheRunTimesEndDoesNotWaitForIt) {
  auto rt = std::make_unique<base::Runtime>(2, 1);
  auto hung = base::spawn(rt->executor(), connect_to(hung_name(), 443, Clock::now() + 60s), asio::use_future);
  ASSERT_TRUE(started(1));
  rt->shutdown();
  rt.reset();
  EXPECT_EQ(g_hung.returned_count(), 0) << "the run-time's end waited for the lookup";
  g_hung.release();
  EXPECT_TRUE(g_hung.all_returned());
}

}  // namespace
}  // namespace zorvane::sync
