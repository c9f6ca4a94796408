/*
 * Runs both probes against a scripted server on the loopback address and checks the result
 * together with the requests the server recorded. The tables pair scripted answers with the wanted
 * result, and the number of requests shows at which step a probe stopped. A server without a
 * certificate serves the plain HTTP tests; the WebSocket tests hand it one and pin the client to
 * its fingerprint. Each coroutine is run to its end by run_task before the recorded requests are
 * read.
 */
#include "core/account/probe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/sync/scripted_server_test_support.hpp"
#include "base/run_task_test_support.hpp"

namespace zorvane::account {
namespace {

using base::testing::run_task;

using namespace std::chrono_literals;
using sync::testing::http_answer;
using sync::testing::ScriptedAnswer;
using sync::testing::ScriptedServer;


// Unpinned with five seconds by default; the tests that wait for a time-out pass a shorter one.
sync::ApiClient client_for(const std::string& url, std::optional<base::Fingerprint> pin = std::nullopt,
                           std::chrono::nanoseconds timeout = 5s) {
  auto c = sync::ApiClient::create(url, pin, timeout);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return *c;
}

// Turns success into an empty optional, so a result compares directly with a wanted failure where
// empty means that the check succeeds.
std::optional<ApiError> failure_of(const tl::expected<void, ApiError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The code is pasted in without escaping. For "not_found" the result is
// {"error":{"code":"not_found","message":"x"}}.
std::string error_body(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":"x"}})";
}

// The first row of the table below spells out the same values as a ServerInfo, so the two have to
// change together.
constexpr std::string_view kInfo = R"({"allowRegister":true,"serverVersion":"1.2","protocol":"v0","features":["media-v1"]})";

// An empty health answer is also an expectation: that row must end after one request.
TEST(ProbeServer, TellsThisSystemsServersFromAnythingElse) {
  struct Case {
    const char* name;
    std::string info;    // the answer to /v0/info
    std::string health;  // the answer to /healthz; empty: must not be asked
    tl::expected<ProbeResult, AccountError> want;
  };
  const auto not_ours = tl::unexpected(AccountError::server("not a Zorvane server"));
  const std::string legacy_info = http_answer(404, error_body("not_found"));
  // The row over the cap starts with a valid not_found body, but its 4097 spaces alone exceed the
  // 4096 bytes the probe reads, so it must count as no error body and must not lead to /healthz.
  const Case cases[] = {
      {"current server", http_answer(200, std::string(kInfo)), "",
       ProbeResult(sync::ServerInfo{"1.2", "v0", true, {"media-v1"}})},
      {"plain-text 404", http_answer(404, "404 page not found\n"), "", not_ours},
      {"404 with another code", http_answer(404, error_body("forbidden")), "", not_ours},
      {"404 error body over the cap", http_answer(404, error_body("not_found") + std::string(4097, ' ')), "", not_ours},
      {"legacy server", legacy_info, http_answer(200, "ok"), ProbeResult(LegacyServer{})},
      {"legacy health in capitals", legacy_info, http_answer(200, "OK"), not_ours},
      {"legacy health with a line feed", legacy_info, http_answer(200, "ok\n"), not_ours},
      {"legacy health 404", legacy_info, http_answer(404, "nope"), not_ours},
      {"legacy health 500", legacy_info, http_answer(500), tl::unexpected(AccountError::server("server answered 500"))},
      {"500 with an error body", http_answer(500, error_body("internal")), "",
       tl::unexpected(AccountError::server("server answered 500"))},
      {"401", http_answer(401), "", tl::unexpected(AccountError(AccountError::Kind::Unauthorized))},
      {"403", http_answer(403), "", tl::unexpected(AccountError(AccountError::Kind::RegistrationClosed))},
      {"429 with a delay", http_answer(429, "", "Retry-After: 9\r\n"), "", tl::unexpected(AccountError::rate_limited(9))},
      {"redirect not followed", http_answer(302, "", "Location: /elsewhere\r\n"), "",
       tl::unexpected(AccountError::server("server answered 302"))},
  };
  for (const Case& c : cases) {
    // Whatever is not /v0/info gets the health answer, so an unexpected second request is still
    // recorded and fails the count below.
    ScriptedServer server(nullptr, [&](const std::string& raw) {
      if (raw.starts_with("GET /v0/info ")) return ScriptedAnswer{c.info};
      return ScriptedAnswer{c.health};
    });
    // Kept as one expression: the probe holds the client by reference, and the temporary lives
    // only until the full expression ends, by which time run_task has finished.
    auto got = run_task(probe_server(client_for("http://127.0.0.1:" + std::to_string(server.port()))));
    EXPECT_EQ(got, c.want) << c.name << ": " << (got ? "ok" : got.error().message());
    const auto requests = server.requests();
    // Stops the test here, since the next lines index the first request.
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_TRUE(requests[0].starts_with("GET /v0/info HTTP/1.1\r\n")) << c.name;
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos) << c.name;
    EXPECT_EQ(requests.size(), c.health.empty() ? 1u : 2u) << c.name;
    if (requests.size() == 2) {
      EXPECT_TRUE(requests[1].starts_with("GET /healthz HTTP/1.1\r\n")) << c.name;
    }
  }
}

TEST(ProbeServer, BadSuccessBodiesAreMalformedAnswers) {
  // A valid record with more JSON behind it, a record lacking fields, and text that is no JSON:
  // all three arrive with status 200, so the body alone makes them fail.
  for (const std::string& body : {std::string(kInfo) + " {}", std::string(R"({"protocol":"v0"})"), std::string("<html>")}) {
    ScriptedServer server(nullptr, [&](const std::string&) { return ScriptedAnswer{http_answer(200, body)}; });
    auto got = run_task(probe_server(client_for("http://127.0.0.1:" + std::to_string(server.port()))));
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().kind, AccountError::Kind::Server) << body;
    // Only the start is compared; the detail in the parentheses is left open.
    EXPECT_TRUE(got.error().text.starts_with("malformed JSON (")) << got.error().text;
  }
}

TEST(ProbeServer, TransportFailuresTakeTheProbeTexts) {
  // A refused connection is no unreachable host.
  std::uint16_t closed_port = 0;
  {
    // Exists just to obtain a port number. The end of the block destroys the server, so nothing
    // listens there when the probe connects.
    ScriptedServer gone(nullptr, [](const std::string&) { return ScriptedAnswer{}; });
    closed_port = gone.port();
  }
  auto refused = run_task(probe_server(client_for("http://127.0.0.1:" + std::to_string(closed_port))));
  EXPECT_EQ(refused, tl::unexpected(AccountError::network("error sending request")));

  // The last field makes the server hold back its answer, so the client's 300 ms limit ends the
  // request.
  ScriptedServer slow(nullptr, [](const std::string&) { return ScriptedAnswer{"", 0ms, true}; });
  auto timed_out = run_task(probe_server(client_for("http://127.0.0.1:" + std::to_string(slow.port()), std::nullopt, 300ms)));
  EXPECT_EQ(timed_out, tl::unexpected(AccountError::network("server probe timed out")));
}

TEST(ProbeAndWsConnect, ChecksHealthThenTheStreamHandshakeOverThePin) {
  const auto cert = sync::testing::make_test_cert("IP:127.0.0.1");
  struct Case {
    const char* name;
    std::string health;
    std::string upgrade;  // the answer to the WebSocket upgrade; empty: must not be asked
    bool hang_upgrade = false;
    std::optional<ApiError> want;  // none: the check succeeds
  };
  const auto failure = [](const char* text) { return std::optional(ApiError::network(text)); };
  // "okk" is one byte over the health cap of two and "no" fits it, yet both must give the same
  // error. The last row has an empty upgrade answer but does expect the upgrade request, because
  // hang_upgrade is set.
  const Case cases[] = {
      {"upgrade refused for want of a token", http_answer(200, "ok"), http_answer(401), false, std::nullopt},
      {"health 204 empty", http_answer(204), "", false, failure("not a Zorvane server")},
      {"health 200 over two bytes", http_answer(200, "okk"), "", false, failure("not a Zorvane server")},
      {"health 200 other body", http_answer(200, "no"), "", false, failure("not a Zorvane server")},
      {"health 500", http_answer(500), "", false, failure("not a Zorvane server")},
      {"upgrade answered 500", http_answer(200, "ok"), http_answer(500), false, failure("websocket handshake failed")},
      {"upgrade never answered", http_answer(200, "ok"), "", true, failure("websocket handshake timed out")},
  };
  for (const Case& c : cases) {
    ScriptedServer server(&cert, [&](const std::string& raw) {
      if (raw.starts_with("GET /healthz ")) return ScriptedAnswer{c.health};
      return ScriptedAnswer{c.upgrade, 0ms, c.hang_upgrade};
    });
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
    // The one-second limit is what ends the row whose upgrade is never answered. The token is
    // never cancelled, so an empty outer optional here would be an error.
    auto got = run_task(probe_and_ws_connect(client_for(url, cert.fingerprint, 1s), base::CancelToken()));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(failure_of(*got), c.want) << c.name;
    const auto requests = server.requests();
    const bool upgrade_asked = !c.upgrade.empty() || c.hang_upgrade;
    // The count has to be right before requests[1] is read below.
    ASSERT_EQ(requests.size(), upgrade_asked ? 2u : 1u) << c.name;
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos) << c.name;
    if (upgrade_asked) {
      EXPECT_TRUE(requests[1].starts_with("GET /v0/stream HTTP/1.1\r\n")) << c.name;
      // The upgrade carries no login either, which is why the 401 row counts as success.
      EXPECT_EQ(requests[1].find("Authorization"), std::string::npos) << c.name;
    }
  }
}

TEST(ProbeAndWsConnect, RefusesUnpinnedClientsAndOtherCertificates) {
  const auto cert = sync::testing::make_test_cert("IP:127.0.0.1");
  ScriptedServer server(&cert, [](const std::string&) { return ScriptedAnswer{http_answer(200, "ok")}; });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  auto unpinned = run_task(probe_and_ws_connect(client_for(url), base::CancelToken()));
  ASSERT_TRUE(unpinned);
  EXPECT_EQ(failure_of(*unpinned), ApiError::network("a LAN host fingerprint needs an https:// server"));
  // No connection at all shows that the missing pin was noticed before any traffic.
  EXPECT_EQ(server.connections(), 0);

  auto other = cert.fingerprint;
  // Flips a single bit in byte 31, so the pin is of the right form but no longer matches the
  // certificate.
  other[31] ^= 1;
  auto wrong = run_task(probe_and_ws_connect(client_for(url, other), base::CancelToken()));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(failure_of(*wrong), ApiError::network("the host did not present the pinned certificate"));
}

TEST(ProbeAndWsConnect, ACancelledRunAbandonsTheCheck) {
  const auto cert = sync::testing::make_test_cert("IP:127.0.0.1");
  ScriptedServer server(&cert, [](const std::string&) { return ScriptedAnswer{"", 0ms, true}; });
  base::CancelToken token;
  // Cancelled before the run starts. The server never answers, so no health result can come first,
  // and the empty outer optional must come from the token.
  token.cancel();
  auto got = run_task(probe_and_ws_connect(client_for("https://127.0.0.1:" + std::to_string(server.port()), cert.fingerprint),
                                      token));
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace zorvane::account
