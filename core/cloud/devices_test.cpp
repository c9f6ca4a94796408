/*
 * Runs the device requests against a scripted local HTTP server and checks both the bytes sent and
 * the answers mapped back. Each test starts a ScriptedServer, points a client at its port through
 * client_of and drives one coroutine at a time to its end with run_task. The server records what
 * reached it, which is how a request refused on the client side is told from one that was sent.
 */
#include "core/cloud/devices.hpp"

#include <gtest/gtest.h>

#include "core/sync/scripted_server_test_support.hpp"
#include "base/run_task_test_support.hpp"

namespace zc = zorvane::cloud;
namespace zy = zorvane::sync;
namespace zu = zorvane::base;
using zorvane::sync::testing::http_answer;
using zorvane::sync::testing::ScriptedAnswer;
using zorvane::sync::testing::ScriptedServer;
using namespace std::chrono_literals;

namespace {

zy::ApiClient client_of(const ScriptedServer& s) {
  return *zy::ApiClient::create("http://127.0.0.1:" + std::to_string(s.port()), std::nullopt, 5s);
}

// A device list whose body is exactly `size` bytes long (padded with blanks inside the object).
std::string list_of_size(std::size_t size) {
  std::string body = R"({"devices":[{"id":"01HZZZZZZZZZZZZZZZZZZZZZZZ","name":"desk","platform":"linux","last_seen":null,"current":true}])";
  // The 1 taken off leaves room for the closing brace, so the result is exactly `size` bytes. A
  // `size` no larger than the opening text would wrap the unsigned subtraction.
  body += std::string(size - body.size() - 1, ' ');
  return body + "}";
}

}  // namespace

TEST(DeviceRequests, DeviceListIsReadUnderItsLimit) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the device count, or the error
  };
  // The first two bodies differ by a single blank, which pins the limit as inclusive. In the
  // third, column 12 is the inner brace: one for the outer brace, nine for "devices" with its
  // quotes, one for the colon.
  const std::vector<Case> cases = {
      {"exactly the limit", list_of_size(262144), "1"},
      {"one byte more", list_of_size(262145), "malformed server response: device list too large"},
      {"not a list", R"({"devices":{}})", "malformed server response: malformed JSON (Data) at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(nullptr, [&](const std::string&) { return ScriptedAnswer{http_answer(200, c.body)}; });
    auto r = zu::testing::run_task(zc::fetch_device_list(client_of(server), "tok"));
    EXPECT_EQ(r ? std::to_string(r->devices.size()) : r.error().message(), c.want);
    if (r) {
      EXPECT_EQ(r->devices[0].last_seen, std::nullopt);
    }
  }
}

TEST(DeviceRequests, RenameAndRemoveSendOnePathSegment) {
  ScriptedServer server(nullptr, [](const std::string&) { return ScriptedAnswer{http_answer(204)}; });
  const auto client = client_of(server);
  ASSERT_TRUE(zu::testing::run_task(zc::rename_device_on_server(client, "tok", "01HZZZZZZZZZZZZZZZZZZZZZZZ", "Laptop")));
  ASSERT_TRUE(zu::testing::run_task(zc::remove_device_on_server(client, "tok", "01HZZZZZZZZZZZZZZZZZZZZZZZ")));
  for (const char* bad : {"../recovery", "01HZZZZZZZZZZZZZZZZZZZZZZZ/x", ""}) {
    SCOPED_TRACE(bad);
    auto renamed = zu::testing::run_task(zc::rename_device_on_server(client, "tok", bad, "x"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message(), "network error: builder error");
    EXPECT_FALSE(zu::testing::run_task(zc::remove_device_on_server(client, "tok", bad)));
  }
  // Six more calls were made with the bad ids, so a count of two shows that none of them reached
  // the server.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("PATCH /v0/devices/01HZZZZZZZZZZZZZZZZZZZZZZZ HTTP/1.1"));
  EXPECT_TRUE(requests[0].ends_with(R"({"name":"Laptop"})"));
  EXPECT_NE(requests[0].find("Authorization: Bearer tok"), std::string::npos);
  EXPECT_TRUE(requests[1].starts_with("DELETE /v0/devices/01HZZZZZZZZZZZZZZZZZZZZZZZ HTTP/1.1"));
}
