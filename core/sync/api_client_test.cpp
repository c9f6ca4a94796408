#include "core/sync/api_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/sync/endpoints.hpp"
#include "core/sync/scripted_server_test_support.hpp"
#include "core/util/run_task_test_support.hpp"

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
using util::testing::run_task;

using namespace std::chrono_literals;
using testing::http_answer;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

constexpr std::string_view kDevice = "01ARZ3NDEKTSV4RRFFQ69G5FAV";


ApiClient plain_client(const ScriptedServer& s, std::chrono::nanoseconds timeout = 5s, std::string path = "") {
  auto c = ApiClient::create("http://127.0.0.1:" + std::to_string(s.port()) + path, std::nullopt, timeout);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return *c;
}

ScriptedServer::Script always(std::string bytes) {
  return [bytes](const std::string&) { return ScriptedAnswer{bytes}; };
}

std::string error_body(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":"x"}})";
}

TEST(ApiRequests, RequestLinesHeadersAndBodiesAreExact) {
  ScriptedServer server(nullptr, [](const std::string& raw) {
    if (raw.starts_with("POST /sync/v0/ops ")) return ScriptedAnswer{http_answer(200, R"({"results":[],"head_seq":3})")};
    if (raw.starts_with("GET /sync/v0/ops")) return ScriptedAnswer{http_answer(200, R"({"ops":[],"head_seq":3,"has_more":true})")};
    if (raw.starts_with("POST /sync/v0/auth")) return ScriptedAnswer{http_answer(200, R"({"account_id":"A","token":"t"})")};
    return ScriptedAnswer{http_answer(204)};
  });
  const ApiClient client = plain_client(server, 5s, "/sync/");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string ua = "User-Agent: zorvane-core/0.1.28\r\n";

  store::OpWire op;
  op.op_id = std::string(kDevice);
  op.device_id = std::string(kDevice);
  op.ts = 5;
  op.type = store::OpType::Pin;
  op.item_id = std::string(kDevice);
  auto pushed = run_task(push_ops(client, "tok", {op}));
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(pushed->head_seq, 3u);

  auto page = run_task(pull_ops(client, "tok", 41, 500, {}));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(std::get<GetOpsResponseWire>(*page).has_more);  // an empty page that has more is a page
  ASSERT_TRUE(run_task(pull_ops(client, "tok", 0, std::nullopt, {true, 977})));
  ASSERT_TRUE(run_task(pull_ops(client, "tok", 0, std::nullopt, {true, std::nullopt})));
  ASSERT_TRUE(run_task(pull_ops(client, "tok", 0, std::nullopt, {})));
  ASSERT_TRUE(run_task(put_blob(client, "tok", std::string(kDevice), std::string("\x00\x01", 2))));
  ASSERT_TRUE(run_task(delete_device(client, "tok", std::string(kDevice))));
  auto token_req = crypto::DeviceTokenRequest::create(kDevice, std::vector<std::uint8_t>(32, 0));
  ASSERT_TRUE(token_req);
  ASSERT_TRUE(run_task(request_device_token(client, *token_req)));

  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 8u);
  const std::string op_body = R"({"ops":[{"op_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","device_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","ts":5,"type":"pin","item_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"}]})";
  const std::string token_body =
      R"({"device_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","device_credential":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
  const std::string expected[] = {
      "POST /sync/v0/ops HTTP/1.1\r\n" + host + ua + "Authorization: Bearer tok\r\nContent-Type: application/json\r\n"
          "Content-Length: " + std::to_string(op_body.size()) + "\r\n\r\n" + op_body,
      "GET /sync/v0/ops?after=41&limit=500 HTTP/1.1\r\n" + host + ua + "Authorization: Bearer tok\r\n\r\n",
      "GET /sync/v0/ops?after=0&history=true&through=977 HTTP/1.1\r\n" + host + ua + "Authorization: Bearer tok\r\n\r\n",
      "GET /sync/v0/ops?after=0&history=true HTTP/1.1\r\n" + host + ua + "Authorization: Bearer tok\r\n\r\n",
      "GET /sync/v0/ops?after=0 HTTP/1.1\r\n" + host + ua + "Authorization: Bearer tok\r\n\r\n",
      "PUT /sync/v0/blobs/01ARZ3NDEKTSV4RRFFQ69G5FAV HTTP/1.1\r\n" + host + ua + "Authorization: Bearer tok\r\n"
          "Content-Length: 2\r\n\r\n" + std::string("\x00\x01", 2),
      "DELETE /sync/v0/devices/01ARZ3NDEKTSV4RRFFQ69G5FAV HTTP/1.1\r\n" + host + ua + "Authorization: Bearer tok\r\n\r\n",
      "POST /sync/v0/auth/device-token HTTP/1.1\r\n" + host + ua + "Content-Type: application/json\r\n"
          "Content-Length: " + std::to_string(token_body.size()) + "\r\n\r\n" + token_body,
  };
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(raw[i], expected[i]) << i;
}

TEST(ApiRequests, UnsendableTokensAndIdsAreRefusedBeforeAnythingIsSent) {
  ScriptedServer server(nullptr, always(http_answer(204)));
  const ApiClient client = plain_client(server);
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("t\x7f"), std::string("\xC3\xA9")}) {
    auto r = run_task(fetch_usage(client, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::network("builder error"));
  }
  for (std::string bad_id : {std::string("../usage"), std::string("01arz3ndektsv4rrffq69g5fav"), std::string("81ARZ3NDEKTSV4RRFFQ69G5FAV"), std::string()}) {
    auto r = run_task(delete_device(client, "tok", bad_id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::network("builder error")) << bad_id;
    EXPECT_FALSE(run_task(head_blob(client, "tok", bad_id)));
  }
  EXPECT_FALSE(run_task(delete_pair_session(client, "not-22-chars", std::nullopt)));
  EXPECT_EQ(server.connections(), 0);
  // A tab is allowed in a header value.
  EXPECT_TRUE(run_task(delete_device(client, "a\tb", std::string(kDevice))));
}

TEST(ApiErrors, StatusesAndBodiesMapToApiError) {
  struct Case {
    const char* what;
    std::string answer;
    std::uint16_t status;
    ApiErrorCode code;
    std::optional<std::uint64_t> retry_after;
  };
  const Case cases[] = {
      {"401 error body", http_answer(401, error_body("unauthorized")), 401, ApiErrorCode::Unauthorized, {}},
      {"401 plain text", http_answer(401, "go away"), 401, ApiErrorCode::Unauthorized, {}},
      {"401 device paused", http_answer(401, error_body("device_paused")), 401, ApiErrorCode::DevicePaused, {}},
      {"418 empty", http_answer(418), 418, ApiErrorCode::Internal, {}},
      {"503 quota", http_answer(503, error_body("quota_exceeded")), 503, ApiErrorCode::QuotaExceeded, {}},
      {"unknown word", http_answer(400, error_body("brand_new")), 400, ApiErrorCode::Unknown, {}},
      {"numeric code", http_answer(404, R"({"error":{"code":7,"message":"x"}})"), 404, ApiErrorCode::NotFound, {}},
      {"object code", http_answer(400, R"({"error":{"code":{"blob_missing":null},"message":"x"}})"), 400,
       ApiErrorCode::BlobMissing, {}},
      {"error body of 4097 bytes", http_answer(400, error_body("conflict") + std::string(4097 - error_body("conflict").size(), ' ')),
       400, ApiErrorCode::BadRequest, {}},
      {"error body of 4096 bytes", http_answer(400, error_body("conflict") + std::string(4096 - error_body("conflict").size(), ' ')),
       400, ApiErrorCode::Conflict, {}},
      {"redirect not followed", http_answer(302, "", "Location: http://127.0.0.1:1/\r\n"), 302, ApiErrorCode::Internal, {}},
      {"retry-after", http_answer(429, "", "Retry-After: 120\r\n"), 429, ApiErrorCode::RateLimited, 120},
      {"retry-after spaces", http_answer(429, "", "Retry-After:   120  \r\n"), 429, ApiErrorCode::RateLimited, 120},
      {"retry-after plus", http_answer(429, "", "Retry-After: +7\r\n"), 429, ApiErrorCode::RateLimited, 7},
      {"retry-after negative", http_answer(429, "", "Retry-After: -1\r\n"), 429, ApiErrorCode::RateLimited, {}},
      {"retry-after fraction", http_answer(429, "", "Retry-After: 1.5\r\n"), 429, ApiErrorCode::RateLimited, {}},
      {"retry-after date", http_answer(429, "", "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n"), 429,
       ApiErrorCode::RateLimited, {}},
      {"retry-after overflow", http_answer(429, "", "Retry-After: 18446744073709551616\r\n"), 429,
       ApiErrorCode::RateLimited, {}},
      {"retry-after first wins", http_answer(429, "", "Retry-After: 3\r\nRetry-After: 9\r\n"), 429,
       ApiErrorCode::RateLimited, 3},
  };
  for (const auto& c : cases) {
    ScriptedServer server(nullptr, always(c.answer));
    const auto before = now_instant();
    auto r = run_task(fetch_usage(plain_client(server), "tok"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ApiError::Kind::Api) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.error().status, c.status) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_EQ(r.error().retry_after, c.retry_after) << c.what;
    EXPECT_GE(r.error().started, before) << c.what;
    EXPECT_EQ(server.requests().size(), 1u) << c.what;
  }
}

TEST(ApiErrors, BodiesUnderTheirCapsAndMalformedAnswers) {
  const std::string token_body = R"({"account_id":"A","token":")";
  auto sized = [&](std::size_t n) { return token_body + std::string(n - token_body.size() - 2, 't') + "\"}"; };
  struct Case {
    const char* what;
    std::string answer;
    std::optional<ApiError> error;
  };
  const Case cases[] = {
      {"exactly the cap", http_answer(200, sized(65536)), std::nullopt},
      {"one over the cap", http_answer(200, sized(65537)), ApiError::malformed("response body too large")},
      {"chunked over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" + sized(65537) + "\r\n0\r\n\r\n",
       ApiError::malformed("response body too large")},
      {"missing token", http_answer(200, R"({"account_id":"A"})"),
       ApiError::malformed("malformed JSON (Data) at line 1 column 18")},
      {"not JSON", http_answer(200, "<html>"), ApiError::malformed("malformed JSON (Syntax) at line 1 column 1")},
      {"cut short", http_answer(200, R"({"account_id":)"), ApiError::malformed("malformed JSON (Eof) at line 1 column 14")},
      {"second value", http_answer(200, R"({"account_id":"A","token":"t"} {})"),
       ApiError::malformed("malformed JSON (Syntax) at line 1 column 32")},
      {"body cut by the server", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"acc", ApiError::network("error decoding response body")},
  };
  auto token_req = crypto::DeviceTokenRequest::create(kDevice, std::vector<std::uint8_t>(32, 1));
  ASSERT_TRUE(token_req);
  for (const auto& c : cases) {
    ScriptedServer server(nullptr, always(c.answer));
    auto r = run_task(request_device_token(plain_client(server), *token_req));
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what << ": " << r.error().message();
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    }
  }
}

TEST(ApiEndpoints, PullConflictsBlobHeadsAndMediaLimits) {
  struct PullCase {
    const char* what;
    std::string answer;
    bool expired;
    ApiErrorCode code;
  };
  const PullCase pulls[] = {
      {"cursor expired", http_answer(409, error_body("cursor_expired")), true, {}},
      {"conflict", http_answer(409, error_body("conflict")), false, ApiErrorCode::Conflict},
      {"over cap", http_answer(409, error_body("cursor_expired") + std::string(5000, ' ')), false, ApiErrorCode::Conflict},
      {"other code", http_answer(409, error_body("device_paused")), false, ApiErrorCode::DevicePaused},
  };
  for (const auto& c : pulls) {
    ScriptedServer server(nullptr, always(c.answer));
    auto r = run_task(pull_ops(plain_client(server), "tok", 0, std::nullopt, {}));
    if (c.expired) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_TRUE(std::holds_alternative<CursorExpired>(*r)) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().status, 409) << c.what;
      EXPECT_EQ(r.error().code, c.code) << c.what;
    }
  }

  struct HeadCase {
    std::string length;
    std::optional<std::uint64_t> size;
  };
  // A HEAD's size is read by parse_content_length's rule, not refused with the whole answer by the
  // HTTP parser: a leading "+" is a size; anything else is no size (the block is sent again).
  const HeadCase heads[] = {
      {"Content-Length: 1234\r\n", 1234},
      {"", std::nullopt},
      {"Content-Length: +123\r\n", 123},
      {"content-length:\t+0 \r\n", 0},
      {"Content-Length: 18446744073709551615\r\n", UINT64_MAX},
      {"Content-Length: 18446744073709551616\r\n", std::nullopt},
      {"Content-Length: -1\r\n", std::nullopt},
      {"Content-Length: 12x\r\n", std::nullopt},
      {"Content-Length: \r\n", std::nullopt},
      {"Content-Length: 1,2\r\n", std::nullopt},
      {"Content-Length: 12\r\n 3\r\n", std::nullopt},
      {"Content-Length: +5\r\nX-A: b\r\ncontent-length: +5\r\n", 5},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", std::nullopt},
      {"Transfer-Encoding: chunked\r\nContent-Length: +9\r\n", 9},
  };
  for (const auto& c : heads) {
    ScriptedServer server(nullptr, always("HTTP/1.1 200 OK\r\nX-Before: 1\r\n" + c.length + "X-After: 2\r\n\r\n"));
    auto r = run_task(head_blob(plain_client(server), "tok", std::string(kDevice)));
    ASSERT_TRUE(r) << c.length << ": " << r.error().message();
    EXPECT_EQ(*r, c.size) << c.length;
  }
  {  // the other fields still reach the parser; a header past its limit is the network failure
    ScriptedServer server(nullptr, always("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n"));
    auto r = run_task(head_blob(plain_client(server), "tok", std::string(kDevice)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::Network) << r.error().message();
  }
  {
    ScriptedServer server(nullptr, always("HTTP/1.1 200 OK\r\nContent-Length: +4\r\nBad Field: 1\r\n\r\n"));
    auto r = run_task(head_blob(plain_client(server), "tok", std::string(kDevice)));
    EXPECT_FALSE(r);
  }
  {
    ScriptedServer server(nullptr, always("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n"));
    auto r = run_task(head_blob(plain_client(server), "tok", std::string(kDevice)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ApiErrorCode::NotFound);
  }

  const std::string info = R"({"serverVersion":"1","allowRegister":true,"protocol":"v0","features":["media-v1"]})";
  struct InfoCase {
    const char* what;
    std::string answer;
    bool media;
    bool error;
  };
  const InfoCase infos[] = {
      {"404", http_answer(404, error_body("not_found")), false, false},
      {"media", http_answer(200, info), true, false},
      {"protocol v1", http_answer(200, R"({"serverVersion":"1","allowRegister":true,"protocol":"v1","features":["media-v1"]})"), false, false},
      {"no media feature", http_answer(200, R"({"serverVersion":"1","allowRegister":true,"protocol":"v0","features":["media"]})"), false, false},
      {"no features", http_answer(200, R"({"serverVersion":"1","allowRegister":true,"protocol":"v0"})"), false, false},
      {"no server version", http_answer(200, R"({"allowRegister":true,"protocol":"v0"})"), false, true},
      {"not JSON", http_answer(200, "hello"), false, true},
      {"500", http_answer(500), false, true},
  };
  for (const auto& c : infos) {
    ScriptedServer server(nullptr, always(c.answer));
    auto r = run_task(fetch_media_server_info(plain_client(server)));
    EXPECT_EQ(!r, c.error) << c.what;
    if (r) {
      EXPECT_EQ(r->has_value(), c.media) << c.what;
      if (*r) {
        EXPECT_FALSE((*r)->max_chunk_bytes) << c.what;
      }
    }
    // No token goes to /v0/info.
    for (const auto& raw : server.requests()) EXPECT_EQ(raw.find("Authorization"), std::string::npos);
  }
}

TEST(ApiTransport, TheDeadlineEndsASlowAnswer) {
  struct Case {
    const char* what;
    ScriptedAnswer answer;
    std::string text;
  };
  const Case cases[] = {
      {"no answer", ScriptedAnswer{"", 0ms, true}, "error sending request"},
      {"headers, then nothing", ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", 0ms, true},
       "error decoding response body"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(nullptr, [&](const std::string&) { return c.answer; });
    auto r = run_task(fetch_usage(plain_client(server, 300ms), "tok"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), ApiError::network(c.text)) << c.what;
  }
  // Nobody listening: a refused connection.
  auto refused = ApiClient::create("http://127.0.0.1:1", std::nullopt, 2s);
  ASSERT_TRUE(refused);
  auto r = run_task(fetch_usage(*refused, "tok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::network("error sending request"));
}

TEST(ApiTransport, PinnedAndVerifiedTls) {
  const auto cert = testing::make_test_cert("IP:127.0.0.1,DNS:localhost");
  util::testing::TempDir dir("sync");
  const auto ca = dir.path() / "ca.pem";
  std::ofstream(ca) << cert.cert_pem;
  ScriptedServer server(&cert, always(http_answer(200, R"({"device_count":1,"used_bytes":0,"devices":[]})")));
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port());
  auto usage = [&](const std::string& url, std::optional<util::Fingerprint> fp) {
    auto c = ApiClient::create(url, fp, 5s);
    EXPECT_TRUE(c);
    return run_task(fetch_usage(*c, "tok"));
  };
  EXPECT_TRUE(usage(https, cert.fingerprint));
  auto other = cert.fingerprint;
  other[31] ^= 1;
  auto refused = usage(https, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::network("the host did not present the pinned certificate"));

  // Unpinned: chain and name are checked.
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto trusted = usage(https, std::nullopt);
  EXPECT_TRUE(trusted) << trusted.error().message();
  EXPECT_TRUE(usage("https://localhost:" + std::to_string(server.port()), std::nullopt));
  const auto only_other_name = testing::make_test_cert("DNS:example.test");
  ScriptedServer misnamed(&only_other_name, always(http_answer(200)));
  std::ofstream(ca) << only_other_name.cert_pem;
  auto wrong_name = usage("https://127.0.0.1:" + std::to_string(misnamed.port()), std::nullopt);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error(), ApiError::network("error sending request"));
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = usage(https, std::nullopt);
  ASSERT_FALSE(untrusted);
  // Never the pinned text for an unpinned client, even for a certificate failure.
  EXPECT_EQ(untrusted.error(), ApiError::network("error sending request"));
  if (old) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);

  auto http_pinned = ApiClient::create("http://192.168.1.2", cert.fingerprint, 5s);
  ASSERT_FALSE(http_pinned);
  EXPECT_EQ(http_pinned.error(), ApiError::network("a LAN host fingerprint needs an https:// server"));
  auto lan = ApiClient::create("https://192.168.1.2:8443", cert.fingerprint, 5s);
  ASSERT_TRUE(lan);
  EXPECT_TRUE(lan->pinned_tls());
  EXPECT_TRUE(lan->pinned_tls()->alpn.empty());
  EXPECT_EQ(lan->connection_tls()->alpn, std::vector<std::string>{"http/1.1"});
}

// A request given up while its answer is awaited (the caller's cancel) closes its connection at
// once, and the next request on the same client opens a fresh one and gets its answer.
TEST(ApiTransport, ACancelledRequestClosesItsConnection) {
  const auto cert = testing::make_test_cert("IP:127.0.0.1,DNS:localhost");
  ScriptedServer server(&cert, [](const std::string& raw) {
    if (raw.starts_with("GET /v0/usage")) return ScriptedAnswer{"", std::chrono::milliseconds(0), true};
    return ScriptedAnswer{http_answer(204)};
  });
  // A long time-out: only the cancel can end the first request within the test's waits.
  auto client = ApiClient::create("https://127.0.0.1:" + std::to_string(server.port()), cert.fingerprint, 60s);
  ASSERT_TRUE(client);
  auto wait_for = [](auto done) -> util::Task<bool> {
    for (int i = 0; i < 500 && !done(); ++i) co_await util::sleep_for(10ms);
    co_return done();
  };
  struct Seen {
    bool held = false, cancelled = false, closed = false;
    std::optional<std::uint16_t> next;
  };
  auto run = [&]() -> util::Task<Seen> {
    Seen seen;
    util::CancelToken stop;
    auto held = [&]() -> util::Task<void> {
      seen.held = co_await wait_for([&] { return server.requests().size() == 1; });
      stop.cancel();
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, held(), asio::detached);
    auto first = co_await util::until_cancelled(stop, send_request(*client, client->request(Verb::get, "/v0/usage", "t")));
    seen.cancelled = !first.has_value();
    seen.closed = co_await wait_for([&] { return server.ended() == 1; });
    auto next = co_await send_request(*client, client->request(Verb::delete_, "/v0/devices/x", "t"));
    if (next) seen.next = next->status();
    co_return seen;
  };
  const Seen seen = run_task(run());
  EXPECT_TRUE(seen.held) << "the first request never reached the server";
  EXPECT_TRUE(seen.cancelled);
  EXPECT_TRUE(seen.closed) << "the cancelled request's connection stayed open";
  EXPECT_EQ(seen.next, 204);
  EXPECT_EQ(server.connections(), 2);
}

TEST(ApiErrors, DecimalHeaderValues) {
  EXPECT_EQ(parse_content_length("1234"), 1234u);
  EXPECT_EQ(parse_content_length(" +7\t"), 7u);
  EXPECT_EQ(parse_content_length("12a"), std::nullopt);
  EXPECT_EQ(parse_content_length("+"), std::nullopt);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_retry_after("1\x01"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::sync
