#include "base/name_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/error.hpp>

#include "base/cancel.hpp"
#include "base/run_task_test_support.hpp"

namespace zorvane::base {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

std::string shown(const tl::expected<LookupAddresses, error_code>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

// What the wait ends with, by what the lookup does: an answer, an error, nothing (until the
// deadline or a stop). A lookup that answers after the wait has ended, even after its io_context
// has gone, touches nothing of the waiter's.
TEST(LookupHost, EndsWithTheAnswerTheDeadlineOrTheStop) {
  std::vector<LookupDone> unanswered;
  const auto answer = [](error_code ec, LookupAddresses found) -> NameLookup {
    return [ec, found](const boost::asio::any_io_executor&, const std::string&, const std::string&, LookupDone done) {
      done(ec, found);
    };
  };
  const NameLookup never = [&unanswered](const boost::asio::any_io_executor&, const std::string&, const std::string&,
                                         LookupDone done) { unanswered.push_back(std::move(done)); };
  struct Case {
    const char* name;
    NameLookup lookup;
    bool stopped;
    std::string want;
  };
  const Case cases[] = {
      {"an answer", answer({}, {ip::make_address("192.0.2.7"), ip::make_address("2001:db8::1")}), false,
       "192.0.2.7 2001:db8::1"},
      {"no address", answer({}, {}), false, ""},
      {"an error", answer(boost::asio::error::host_not_found, {}), false,
       "error: " + error_code(boost::asio::error::host_not_found).message()},
      {"no answer by the deadline", never, false, "error: " + error_code(boost::beast::error::timeout).message()},
      {"no answer before the stop", never, true, "stopped"},
  };
  for (const auto& c : cases) {
    const std::string got = testing::run_task([&]() -> Task<std::string> {
      CancelToken stop;
      if (c.stopped) stop.cancel();
      const auto deadline = c.stopped ? Clock::time_point::max() : Clock::now() + 50ms;
      auto r = co_await until_cancelled(stop, lookup_host("server.example", "443", deadline, c.lookup));
      co_return r ? shown(*r) : "stopped";
    }());
    EXPECT_EQ(got, c.want) << c.name;
  }
  ASSERT_EQ(unanswered.size(), 2u);
  for (auto& done : unanswered) done({}, {ip::make_address("192.0.2.8")});
}

// Literal addresses are answered at once, without a lookup thread; names go through `resolve`
// with the host and port as given (the brackets of an IPv6 literal taken off first).
TEST(LookupOnOwnThread, AnswersLiteralsAtOnceAndNamesThroughTheResolver) {
  auto asked = std::make_shared<std::vector<std::string>>();
  auto lookup = lookup_on_own_thread([asked](const std::string& host, const std::string& port) {
    asked->push_back(host + ":" + port);  // before the thread answers, so before the wait ends
    return std::pair<error_code, LookupAddresses>({}, {ip::make_address("192.0.2.9")});
  });
  struct Case {
    const char* host;
    std::string want;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"[::1]", "::1"}, {"server.example", "192.0.2.9"}};
  for (const auto& c : cases) {
    const auto got = testing::run_task(lookup_host(c.host, "8443", Clock::now() + 20s, lookup));
    EXPECT_EQ(shown(got), c.want) << c.host;
  }
  EXPECT_EQ(*asked, std::vector<std::string>{"server.example:8443"});
}

// The threads of this process, as the kernel counts them.
int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A blocking resolve that holds every call until it is released, then answers 192.0.2.1; it
// counts the calls made and the most running at once.
struct HeldResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  int running = 0;
  int most_running = 0;

  static BlockingResolve resolve(std::shared_ptr<HeldResolver> self) {
    return [self](const std::string&, const std::string&) {
      std::unique_lock lock(self->mu);
      ++self->calls;
      self->most_running = std::max(self->most_running, ++self->running);
      self->cv.wait(lock, [&] { return self->released; });
      --self->running;
      return std::pair<error_code, LookupAddresses>({}, {ip::make_address("192.0.2.1")});
    };
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  int count(int HeldResolver::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
};

// Waits, at most 10 s, until `done` holds.
template <class F>
bool eventually(F done) {
  const auto give_up = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A resolver that does not answer: 50 lookups of one name, then one of each of 50 names, each
// waited for 10 ms. The name's lookups share one thread, the names beyond the bound answer at once
// with a temporary failure, and no more than the bound of threads are ever in the resolver. A
// later lookup of a name in flight waits for that lookup's answer; once the resolver answers and
// its threads have ended, lookups start threads again.
TEST(LookupOnOwnThread, OneThreadPerNameInFlightAndNoMoreThanTheBound) {
  auto held = std::make_shared<HeldResolver>();
  struct ReleaseAtEnd {
    std::shared_ptr<HeldResolver> held;
    ~ReleaseAtEnd() { held->release(); }
  } release_at_end{held};
  const NameLookup lookup = lookup_on_own_thread(HeldResolver::resolve(held));
  // A sanitizer starts a helper thread of its own at the first thread the program makes: one made
  // and joined here keeps it out of what the lookups are counted against.
  std::thread([] {}).join();
  const int threads_before = threads_of_this_process();

  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.emplace_back("same.example");
  for (int i = 0; i < 50; ++i) names.push_back("name" + std::to_string(i) + ".example");
  const std::string timed_out = "error: " + error_code(boost::beast::error::timeout).message();
  const std::string try_again = "error: " + error_code(boost::asio::error::host_not_found_try_again).message();
  std::vector<std::string> want;
  std::vector<std::string> got;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The first 16 distinct names get a thread each; the 17th and after do not.
    const std::size_t distinct = i < 50 ? 1 : i - 50 + 2;
    want.push_back(distinct <= kLookupThreadLimit ? timed_out : try_again);
    got.push_back(shown(testing::run_task(lookup_host(names[i], "443", Clock::now() + 10ms, lookup))));
  }
  EXPECT_EQ(got, want);
  // Beyond the bound a lookup is answered at once, however long its waiter would wait.
  EXPECT_EQ(shown(testing::run_task(lookup_host("beyond.example", "443", Clock::now() + 20s, lookup))), try_again);
  const int threads_held = threads_of_this_process();
  EXPECT_TRUE(eventually([&] { return held->count(&HeldResolver::running) >= static_cast<int>(kLookupThreadLimit); }));

  // A lookup of a name in flight: no thread of its own, the flight's answer.
  const auto two_waiters = [&]() -> Task<std::pair<std::string, std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto deadline = Clock::now() + 20s;
    auto release = [](std::shared_ptr<HeldResolver> held) -> Task<void> {
      co_await sleep_for(50ms);  // both lookups have joined the flight by then
      held->release();
    };
    base::spawn(co_await boost::asio::this_coro::executor, release(held), boost::asio::detached);
    auto [a, b] = co_await (lookup_host("same.example", "443", deadline, lookup) &&
                            lookup_host("same.example", "443", deadline, lookup));
    co_return std::pair(shown(a), shown(b));
  };
  const std::pair<std::string, std::string> both_answered("192.0.2.1", "192.0.2.1");
  EXPECT_EQ(testing::run_task(two_waiters()), both_answered);

  // The threads end once the resolver answers; then a new name gets a thread and its answer.
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= threads_before; }));
  EXPECT_EQ(shown(testing::run_task(lookup_host("after.example", "443", Clock::now() + 20s, lookup))), "192.0.2.1");
  EXPECT_EQ(held->count(&HeldResolver::calls), static_cast<int>(kLookupThreadLimit) + 1);
  EXPECT_LE(held->count(&HeldResolver::most_running), static_cast<int>(kLookupThreadLimit));
  std::printf("lookup threads: %d before, %d while the resolver held them\n", threads_before, threads_held);
}

// The system's resolver answers what the system answers: "localhost" from /etc/hosts.
TEST(SystemResolve, AnswersFromTheSystemsSources) {
  auto [ec, found] = system_resolve("localhost", "443");
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(found.empty());
  for (const auto& a : found) EXPECT_TRUE(a.is_loopback()) << a.to_string();
  auto through_a_thread = testing::run_task(lookup_host("localhost", "443", Clock::now() + 20s));
  ASSERT_TRUE(through_a_thread.has_value()) << through_a_thread.error().message();
  std::sort(found.begin(), found.end());
  std::sort(through_a_thread->begin(), through_a_thread->end());
  EXPECT_EQ(*through_a_thread, found);
}

}  // namespace
}  // namespace zorvane::base
