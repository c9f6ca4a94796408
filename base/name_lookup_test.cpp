#include "base/name_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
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
