/*
 * Drives the sync HTTP client over real loopback sockets against a scripted server, and checks
 * both what goes on the wire and what comes back to the caller. A test gives ScriptedServer a
 * function from raw request to ScriptedAnswer, builds an ApiClient on the server's port, and runs
 * the client's coroutines to their end with run_task. Afterwards it compares the returned value or
 * error and the server's own record: requests received, connections opened and connections ended.
 * Those counters are how connection reuse, retries and cancellation are observed, so the server
 * must outlive the requests, and counts that settle late are polled for rather than read once.
 */
#include "core/sync/api_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>

#include "base/async.hpp"
#include "core/sync/connection_pool.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/scripted_server_test_support.hpp"
#include "base/run_task_test_support.hpp"

namespace zorvane::sync {
namespace {

namespace asio = boost::asio;
using base::testing::run_task;

using namespace std::chrono_literals;
using testing::http_answer;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

// A well-formed id of 26 upper-case base32 characters, used as device, op, item and blob id alike,
// so that tests on other matters pass the client's id check.
constexpr std::string_view kDevice = "01ARZ3NDEKTSV4RRFFQ69G5FAV";


// Builds an unpinned http client. The path is appended to the base URL so the API can sit under a
// prefix, and tests about hanging servers shorten the time-out to 300ms.
ApiClient plain_client(const ScriptedServer& s, std::chrono::nanoseconds timeout = 5s, std::string path = "") {
  auto c = ApiClient::create("http://127.0.0.1:" + std::to_string(s.port()) + path, std::nullopt, timeout);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return *c;
}

// Ignores the request and gives the same bytes to whoever asks. The other answer fields stay at
// their defaults, so the server closes the connection after answering; kept() is the variant that
// leaves it open. The string is captured by value because the script outlives the argument.
ScriptedServer::Script always(std::string bytes) {
  return [bytes](const std::string&) { return ScriptedAnswer{bytes}; };
}

// Builds the server's error JSON around a code word. The word is inserted without escaping, so it
// must hold no quotes or backslashes.
std::string error_body(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":"x"}})";
}

// Compares whole raw requests, so header order and absent headers are fixed too: GET and DELETE
// send no Content-Length, the blob PUT sends no Content-Type, and the device-token POST sends no
// Authorization. A header added to the client fails here until the expected text is changed with
// it.
TEST(ApiRequests, RequestLinesHeadersAndBodiesAreExact) {
  // The null certificate makes this a plain HTTP server. PUT and DELETE match none of the prefixes
  // and fall through to the 204.
  ScriptedServer server(nullptr, [](const std::string& raw) {
    if (raw.starts_with("POST /sync/v0/ops ")) return ScriptedAnswer{http_answer(200, R"({"results":[],"head_seq":3})")};
    if (raw.starts_with("GET /sync/v0/ops")) return ScriptedAnswer{http_answer(200, R"({"ops":[],"head_seq":3,"has_more":true})")};
    if (raw.starts_with("POST /sync/v0/auth")) return ScriptedAnswer{http_answer(200, R"({"account_id":"A","token":"t"})")};
    return ScriptedAnswer{http_answer(204)};
  });
  // The base path ends in a slash while the expected targets read /sync/v0/..., so this also
  // checks that joining base and endpoint does not double the slash.
  const ApiClient client = plain_client(server, 5s, "/sync/");
  // The port is known once the server runs, so the Host line has to be built here and cannot be a
  // literal.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string ua = "User-Agent: zorvane-core/0.1.28\r\n";

  store::OpWire op;
  op.op_id = std::string(kDevice);
  op.device_id = std::string(kDevice);
  op.ts = 5;
  op.type = store::OpType::Pin;
  op.item_id = std::string(kDevice);
  // The answer lists no results although one op is pushed; the call still succeeds and head_seq is
  // read from it.
  auto pushed = run_task(push_ops(client, "tok", {op}));
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(pushed->head_seq, 3u);

  // After 41 with a limit of 500 and no history becomes ?after=41&limit=500. The calls below pass
  // no limit, and the parameter is then left out, not sent as zero.
  auto page = run_task(pull_ops(client, "tok", 41, 500, {}));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(std::get<GetOpsResponseWire>(*page).has_more);  // an empty page that has more is a page
  // History with an upper bound gives after=0&history=true&through=977. The next call drops the
  // bound and the one after it drops history too, so each optional parameter is seen to vanish by
  // itself.
  ASSERT_TRUE(run_task(pull_ops(client, "tok", 0, std::nullopt, {true, 977})));
  ASSERT_TRUE(run_task(pull_ops(client, "tok", 0, std::nullopt, {true, std::nullopt})));
  ASSERT_TRUE(run_task(pull_ops(client, "tok", 0, std::nullopt, {})));
  // The explicit length of 2 is needed because the first byte is NUL; built from a plain literal
  // the string would end there and the body would be empty.
  ASSERT_TRUE(run_task(put_blob(client, "tok", std::string(kDevice), std::string("\x00\x01", 2))));
  ASSERT_TRUE(run_task(delete_device(client, "tok", std::string(kDevice))));
  auto token_req = crypto::DeviceTokenRequest::create(kDevice, std::vector<std::uint8_t>(32, 0));
  ASSERT_TRUE(token_req);
  ASSERT_TRUE(run_task(request_device_token(client, *token_req)));

  const auto raw = server.requests();
  // One request for each of the eight calls above. This has to be an ASSERT: the loop below runs
  // to raw.size() while indexing expected, and would read past its end if more had been sent.
  ASSERT_EQ(raw.size(), 8u);
  // The op is written with the five fields set above, in this order and without spaces, since the
  // comparison is by bytes and not by parsed JSON.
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
  // Index by index works because each run_task finishes before the next starts, so the server
  // records requests in call order.
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(raw[i], expected[i]) << i;
}

// These inputs fail while the request is being built, and the connection count proves that no
// socket was opened for them.
TEST(ApiRequests, UnsendableTokensAndIdsAreRefusedBeforeAnythingIsSent) {
  // Would answer 204 to anything that reached it, so a failure below must come from the client
  // itself.
  ScriptedServer server(nullptr, always(http_answer(204)));
  const ApiClient client = plain_client(server);
  // CR LF would let the token start a header line of its own. A lone LF, the DEL character 0x7f
  // and bytes outside ASCII are refused as well.
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("t\x7f"), std::string("\xC3\xA9")}) {
    auto r = run_task(fetch_usage(client, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::network("builder error"));
  }
  // Ids become part of the URL path, so "../usage" could point at another endpoint. Lower case is
  // refused, and so is a leading 8: 26 characters of 5 bits hold 130 bits, so a 128-bit id can
  // start with 7 at most.
  for (std::string bad_id : {std::string("../usage"), std::string("01arz3ndektsv4rrffq69g5fav"), std::string("81ARZ3NDEKTSV4RRFFQ69G5FAV"), std::string()}) {
    auto r = run_task(delete_device(client, "tok", bad_id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::network("builder error")) << bad_id;
    EXPECT_FALSE(run_task(head_blob(client, "tok", bad_id)));
  }
  // Pair session ids go through a check of their own; this 12-character one is refused.
  EXPECT_FALSE(run_task(delete_pair_session(client, "not-22-chars", std::nullopt)));
  // Must stay ahead of the tab case below, which is a good request and does open a connection.
  EXPECT_EQ(server.connections(), 0);
  // A tab is allowed in a header value.
  EXPECT_TRUE(run_task(delete_device(client, "a\tb", std::string(kDevice))));
}

// An answer that arrived but is not a success becomes an Api error carrying its status, a code and
// perhaps a waiting time.
TEST(ApiErrors, StatusesAndBodiesMapToApiError) {
  struct Case {
    const char* what;
    std::string answer;
    std::uint16_t status;
    // A readable code word in the body wins over the status: 503 with quota_exceeded is
    // QuotaExceeded. A word the client does not know gives Unknown, not the status's own code.
    // Where no word can be read, as with plain text, an empty body or a numeric code, the status
    // decides, so 404 gives NotFound and 418 gives Internal.
    ApiErrorCode code;
    // Set when Retry-After is an unsigned decimal that fits 64 bits, with surrounding spaces and a
    // leading plus allowed. A negative number, a fraction, a date or 2^64 leaves it empty and the
    // error otherwise intact. Of the two headers 3 and 9, the first counts.
    std::optional<std::uint64_t> retry_after;
  };
  // The conflict body is 43 bytes, padded with spaces, which JSON permits. With 4053 spaces it is
  // 4096 bytes and still read, giving Conflict; with one more it is over the cap and ignored, so
  // status 400 gives BadRequest. A code may also be an object whose key is the word. The 302 must
  // come back as itself: following it would lead to port 1 and end as a network error.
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
    // Taken before the call so that the error's start time can be shown to belong to this request.
    const auto before = now_instant();
    auto r = run_task(fetch_usage(plain_client(server), "tok"));
    ASSERT_FALSE(r) << c.what;
    // Api means that the server answered; failures of the connection have the kind Network
    // instead.
    EXPECT_EQ(r.error().kind, ApiError::Kind::Api) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.error().status, c.status) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_EQ(r.error().retry_after, c.retry_after) << c.what;
    EXPECT_GE(r.error().started, before) << c.what;
    // Exactly one request shows that neither the 429 and 503 answers nor the redirect made the
    // client send again by itself.
    EXPECT_EQ(server.requests().size(), 1u) << c.what;
  }
}

// A device-token answer may hold up to 65536 bytes. Past that, or when its JSON does not fit, the
// error is "malformed"; when the bytes stop coming it is a network error.
TEST(ApiErrors, BodiesUnderTheirCapsAndMalformedAnswers) {
  const std::string token_body = R"({"account_id":"A","token":")";
  // Makes valid JSON of exactly n bytes. The prefix takes 27 and the closing quote and brace take
  // 2, so n = 65536 needs 65507 letters in the token.
  auto sized = [&](std::size_t n) { return token_body + std::string(n - token_body.size() - 2, 't') + "\"}"; };
  struct Case {
    const char* what;
    std::string answer;
    // Empty means that the call must succeed.
    std::optional<ApiError> error;
  };
  // The chunk size 10001 is hexadecimal for 65537, so the cap is seen to hold without a
  // Content-Length to warn of it. Columns count from 1: the object without a token ends at column
  // 18, the cut one runs out after 14 bytes, and the second value starts at 32, after 30 bytes of
  // object and a space. In the last case 5 of 50 promised bytes arrive, which is reported as a
  // transport failure before any JSON is judged.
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

// Three endpoints that read certain answers their own way: a pull treats one kind of 409 as a
// result, a HEAD takes the blob size from a header, and the server info treats 404 as "no media
// support".
TEST(ApiEndpoints, PullConflictsBlobHeadsAndMediaLimits) {
  struct PullCase {
    const char* what;
    std::string answer;
    // An expired cursor is a successful result holding CursorExpired, not an error. The code field
    // is not looked at in that case.
    bool expired;
    ApiErrorCode code;
  };
  // The 409 alone is not enough: the body must name cursor_expired and fit the cap. With 5000
  // spaces added the body is ignored, so the same word ends as a plain Conflict error.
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
    // The largest 64-bit value is kept and one more gives no size. Two equal headers, +5 and +5,
    // give 5, while 5 and 6 contradict each other and give none. A value continued on a folded
    // line gives none, and a chunked Transfer-Encoding beside the length does not hide it.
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
    // The tested header stands between two others, so it has to be found, and handled, in the
    // middle of the block without harming its neighbours.
    ScriptedServer server(nullptr, always("HTTP/1.1 200 OK\r\nX-Before: 1\r\n" + c.length + "X-After: 2\r\n\r\n"));
    auto r = run_task(head_blob(plain_client(server), "tok", std::string(kDevice)));
    // Even an unreadable length must give a successful result with an empty size; an error here
    // would mean that the whole answer was refused.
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
    // The leniency covers the length alone: "+4" is accepted, yet the space in the next field's
    // name still fails the answer.
    ScriptedServer server(nullptr, always("HTTP/1.1 200 OK\r\nContent-Length: +4\r\nBad Field: 1\r\n\r\n"));
    auto r = run_task(head_blob(plain_client(server), "tok", std::string(kDevice)));
    EXPECT_FALSE(r);
  }
  {
    // The announced 10 bytes never follow, as a HEAD has no body. The client must not wait for
    // them and takes the code from the status.
    ScriptedServer server(nullptr, always("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n"));
    auto r = run_task(head_blob(plain_client(server), "tok", std::string(kDevice)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ApiErrorCode::NotFound);
  }

  const std::string info = R"({"serverVersion":"1","allowRegister":true,"protocol":"v0","features":["media-v1"]})";
  struct InfoCase {
    const char* what;
    std::string answer;
    // True needs both protocol v0 and a feature spelled exactly media-v1; "media" does not count.
    // A 404 or an absent feature list is a success without a value, while an absent serverVersion
    // is an error.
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
    // The outer result says whether the call failed; the optional inside it says whether the
    // server offers media.
    EXPECT_EQ(!r, c.error) << c.what;
    if (r) {
      EXPECT_EQ(r->has_value(), c.media) << c.what;
      if (*r) {
        // None of the scripted bodies names a chunk limit, so the field must stay empty and not
        // turn into a zero.
        EXPECT_FALSE((*r)->max_chunk_bytes) << c.what;
      }
    }
    // No token goes to /v0/info.
    for (const auto& raw : server.requests()) EXPECT_EQ(raw.find("Authorization"), std::string::npos);
  }
}

// One deadline covers connection, send and body, and the error text tells how far the request had
// come.
TEST(ApiTransport, TheDeadlineEndsASlowAnswer) {
  struct Case {
    const char* what;
    ScriptedAnswer answer;
    std::string text;
  };
  // The true in the third field holds the connection open after the bytes, so nothing but the
  // client's own deadline can end these. Without a header the request itself fails; with a header
  // and 1 of 100 body bytes, reading the body does.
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
  // A body the server stops taking: the deadline ends the send while the client still writes.
  {
    ScriptedServer server(nullptr, always(http_answer(204)));
    // Longer than the client's 300ms, so the server is still not reading when the deadline passes.
    server.pause_reads(1000ms);
    const ApiClient client = plain_client(server, 300ms);
    auto put = client.request(Verb::put, "/v0/blobs/big", "t");
    // 64 MiB is far more than socket buffers take, so the write blocks once the server stops
    // reading. A small body would be swallowed by the buffers and the send would seem to succeed.
    put.bytes_body(std::string(std::size_t{64} << 20, 'b'));
    // Hands out just the error; an empty result means that the send succeeded, which the ASSERT
    // below reports. The request is moved in, so this can run once.
    auto send = [&]() -> base::Task<std::optional<TransportError>> {
      auto r = co_await send_request(client, std::move(put));
      if (r) co_return std::nullopt;
      co_return r.error();
    };
    const auto failed = run_task(send());
    server.pause_reads(0ms);
    ASSERT_TRUE(failed);
    // The phase separates a time-out while writing from one while waiting for the answer.
    EXPECT_EQ(failed->phase, TransportError::Phase::Send);
    EXPECT_EQ(failed->ec, boost::beast::error::timeout) << failed->ec.message();
    // The server records a request once it has arrived whole, and this one was cut.
    EXPECT_TRUE(server.requests().empty());
  }
  // Nobody listening: a refused connection.
  auto refused = ApiClient::create("http://127.0.0.1:1", std::nullopt, 2s);
  // Creating a client opens no connection, so the refusal cannot show until the first request.
  ASSERT_TRUE(refused);
  auto r = run_task(fetch_usage(*refused, "tok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::network("error sending request"));
}

// With a fingerprint the client accepts exactly that certificate; without one it relies on the
// usual chain and name checks.
TEST(ApiTransport, PinnedAndVerifiedTls) {
  // Names both the address and localhost, because the unpinned cases below connect by either.
  const auto cert = testing::make_test_cert("IP:127.0.0.1,DNS:localhost");
  base::testing::TempDir dir("sync");
  const auto ca = dir.path() / "ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // client loads it.
  std::ofstream(ca) << cert.cert_pem;
  ScriptedServer server(&cert, always(http_answer(200, R"({"device_count":1,"used_bytes":0,"devices":[]})")));
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port());
  // Builds a new client for each call, so a connection kept from an earlier case cannot answer for
  // a later one.
  auto usage = [&](const std::string& url, std::optional<base::Fingerprint> fp) {
    auto c = ApiClient::create(url, fp, 5s);
    EXPECT_TRUE(c);
    return run_task(fetch_usage(*c, "tok"));
  };
  // The test certificate comes from no known authority; the matching fingerprint is enough to
  // accept it.
  EXPECT_TRUE(usage(https, cert.fingerprint));
  auto other = cert.fingerprint;
  // One flipped bit must be enough for refusal, and it yields the message reserved for pinning.
  other[31] ^= 1;
  auto refused = usage(https, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::network("the host did not present the pinned certificate"));

  // Unpinned: chain and name are checked.
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate the pointer that getenv returned; from here on, old
  // serves just to tell whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto trusted = usage(https, std::nullopt);
  EXPECT_TRUE(trusted) << trusted.error().message();
  // Same server and certificate, reached through its DNS name instead of its address.
  EXPECT_TRUE(usage("https://localhost:" + std::to_string(server.port()), std::nullopt));
  const auto only_other_name = testing::make_test_cert("DNS:example.test");
  ScriptedServer misnamed(&only_other_name, always(http_answer(200)));
  // Overwrites the trust file with the misnamed server's own certificate. The chain is then good
  // and the name is the one thing left to fail; without this line the case would pass for the
  // wrong reason.
  std::ofstream(ca) << only_other_name.cert_pem;
  auto wrong_name = usage("https://127.0.0.1:" + std::to_string(misnamed.port()), std::nullopt);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error(), ApiError::network("error sending request"));
  ::unsetenv("SSL_CERT_FILE");
  // With the variable unset, the test certificate is no longer among the trusted ones, so the
  // request that worked above must fail.
  auto untrusted = usage(https, std::nullopt);
  ASSERT_FALSE(untrusted);
  // Never the pinned text for an unpinned client, even for a certificate failure.
  EXPECT_EQ(untrusted.error(), ApiError::network("error sending request"));
  if (old) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);

  // A pin means nothing without TLS, so creation itself fails and no request is needed to find
  // out.
  auto http_pinned = ApiClient::create("http://192.168.1.2", cert.fingerprint, 5s);
  ASSERT_FALSE(http_pinned);
  EXPECT_EQ(http_pinned.error(), ApiError::network("a LAN host fingerprint needs an https:// server"));
  // Nothing connects to this address; the checks below read the client's TLS settings.
  auto lan = ApiClient::create("https://192.168.1.2:8443", cert.fingerprint, 5s);
  ASSERT_TRUE(lan);
  EXPECT_TRUE(lan->pinned_tls());
  EXPECT_TRUE(lan->pinned_tls()->alpn.empty());
  // The pinned settings by themselves offer no protocol, while those for the client's request
  // connections offer HTTP/1.1.
  EXPECT_EQ(lan->connection_tls()->alpn, std::vector<std::string>{"http/1.1"});
}

// A request given up while its answer is awaited (the caller's cancel) closes its connection at
// once, and the next request on the same client opens a fresh one and gets its answer.
TEST(ApiTransport, ACancelledRequestClosesItsConnection) {
  const auto cert = testing::make_test_cert("IP:127.0.0.1,DNS:localhost");
  // The usage request gets no bytes and an open connection; anything else is answered at once with
  // 204.
  ScriptedServer server(&cert, [](const std::string& raw) {
    if (raw.starts_with("GET /v0/usage")) return ScriptedAnswer{"", std::chrono::milliseconds(0), true};
    return ScriptedAnswer{http_answer(204)};
  });
  // A long time-out: only the cancel can end the first request within the test's waits.
  auto client = ApiClient::create("https://127.0.0.1:" + std::to_string(server.port()), cert.fingerprint, 60s);
  ASSERT_TRUE(client);
  // Polls every 10ms for at most 5 seconds, then asks one last time. It awaits its sleep instead
  // of blocking, so the request it watches can go on running.
  auto wait_for = [](auto done) -> base::Task<bool> {
    for (int i = 0; i < 500 && !done(); ++i) co_await base::sleep_for(10ms);
    co_return done();
  };
  // Filled inside the coroutine and checked after it, because gtest's ASSERT macros contain a
  // plain return, which a coroutine may not have.
  struct Seen {
    bool held = false, cancelled = false, closed = false;
    std::optional<std::uint16_t> next;
  };
  auto run = [&]() -> base::Task<Seen> {
    Seen seen;
    base::CancelToken stop;
    auto held = [&]() -> base::Task<void> {
      // Cancels after the server has recorded the request, so the client is surely waiting for the
      // answer and no longer connecting or sending.
      seen.held = co_await wait_for([&] { return server.requests().size() == 1; });
      stop.cancel();
    };
    // In the run's task scope: `held` reads this frame, and may still be waiting when the request ends.
    auto first = co_await base::with_task_scope([&](base::TaskScope& scope) {
      scope.spawn(held());
      return base::until_cancelled(stop, send_request(*client, client->request(Verb::get, "/v0/usage", "t")));
    });
    // until_cancelled gives an empty result when the token fires before the request is done.
    seen.cancelled = !first.has_value();
    // Waits for the server to see the close before the next request starts, so the ended
    // connection can only be the first one.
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
  // One for the cancelled request and one for the DELETE; a count of 1 would mean that the
  // abandoned connection had been used again.
  EXPECT_EQ(server.connections(), 2);
}

// ---- Keep-alive connections -----------------------------------------------------------------

using Sent = tl::expected<ApiResponse, TransportError>;

// Sends and reads the body under `cap`: the status, or 0 for any failure or a body over the cap.
base::Task<int> exchange_once(const ApiClient& client, Verb verb, std::string path, std::size_t cap = 1 << 20,
                              bool read = true, std::string body = {}) {
  auto req = client.request(verb, path, "t");
  if (!body.empty()) req.bytes_body(std::move(body));
  Sent sent = co_await send_request(client, std::move(req));
  // Zero is no HTTP status, so it can stand for failure in the expected lists.
  if (!sent) co_return 0;
  const int status = sent->status();
  // Leaves the response unread. That is right for a HEAD, which has no body; for other verbs the
  // unread body costs the connection.
  if (!read) co_return status;
  // Two layers to test: the outer result fails when the transport does, the inner one is empty
  // when the body is over the cap.
  auto got = co_await read_body(*sent, cap);
  co_return got && *got ? status : 0;
}

// Blocks its thread for up to 5 seconds, so it is for the test's own thread after run_task, not
// for use inside a coroutine. The server notices a close a little later than the client makes it,
// hence the polling.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// The last field makes the server wait for further requests on the same connection instead of
// closing it.
ScriptedServer::Script kept(std::string bytes) {
  return [bytes](const std::string&) { return ScriptedAnswer{bytes, 0ms, false, true}; };
}

// Bodies larger than what is read in one go, arriving in pieces that cut across TLS records and
// chunk headers, with pauses between them: each is read whole and in order, and one that ends
// cleanly leaves its connection for the next request.
TEST(ApiTransport, BodiesArrivingInPiecesAreReadWhole) {
  std::string body(3 * 1024 * 1024 + 7, '\0');
  // The letters repeat every 26 bytes but shift by one every 4099, so blocks that were swapped or
  // delivered twice do not match by chance.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The 3145735 bytes become ten chunks of 300000 (493e0 in hex) and a last one of 145735 (23947).
  for (std::size_t at = 0; at < body.size(); at += 300000) {
    const std::size_t n = std::min<std::size_t>(300000, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + body.substr(at, n) + "\r\n";
  }
  // The chunk of length zero ends the body; without it the client would wait for more.
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string answer;
    bool keep;  // the server keeps the connection, and the client may reuse it
  };
  // The third answer has neither a length nor chunks, so the close marks its end and that
  // connection cannot serve again.
  const Case cases[] = {
      {"by length", http_answer(200, body), true},
      {"chunked", chunked, true},
      {"ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, false},
  };
  const auto cert = testing::make_test_cert("IP:127.0.0.1");
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      ScriptedServer server(tls ? &cert : nullptr, [&](const std::string& raw) {
        if (raw.starts_with("GET /v0/next")) return ScriptedAnswer{http_answer(204), 0ms, false, true};
        // Sends 100000 bytes at a time with 1ms between. The pieces are counted over the whole
        // answer, headers and chunk lines included, so they do not line up with the chunks.
        return ScriptedAnswer{c.answer, 0ms, false, c.keep, 100000, 1ms};
      });
      auto client = ApiClient::create(std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()),
                                      tls ? std::optional(cert.fingerprint) : std::nullopt, 10s);
      ASSERT_TRUE(client);
      auto fetch = [&]() -> base::Task<std::optional<std::string>> {
        auto sent = co_await send_request(*client, client->request(Verb::get, "/v0/blobs/b", "t"));
        if (!sent) co_return std::nullopt;
        // 4 MiB, comfortably above the 3 MiB body, so the cap plays no part here.
        auto got = co_await read_body(*sent, 4 << 20);
        if (!got || !*got) co_return std::nullopt;
        co_return std::move(**got);
      };
      auto run = [&]() -> base::Task<std::pair<std::optional<std::string>, int>> {
        auto got = co_await fetch();
        // fetch has returned, so its response object is gone and the connection is free again if
        // the body ended cleanly.
        const int next = co_await exchange_once(*client, Verb::get, "/v0/next");
        co_return std::pair{std::move(got), next};
      };
      const auto [got, next] = run_task(run());
      ASSERT_TRUE(got) << c.what << " " << tls;
      // EXPECT_TRUE on purpose of size: EXPECT_EQ would print two bodies of 3 MiB on failure.
      EXPECT_TRUE(*got == body) << c.what << " " << tls << ": " << got->size() << " bytes";
      EXPECT_EQ(next, 204) << c.what << " " << tls;
      EXPECT_EQ(server.connections(), c.keep ? 1 : 2) << c.what << " " << tls;
    }
  }
}

// A cancel that comes while a body is on its way ends the read at once and closes the connection.
TEST(ApiTransport, ACancelledBodyReadClosesItsConnection) {
  const auto cert = testing::make_test_cert("IP:127.0.0.1");
  // Promises 2000000 bytes and has 1000000, so the read can never finish by itself.
  const std::string half = "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(1000000, 'x');
  // About 16 pieces with 1ms between, after which the connection is held open. Closing it instead
  // would end the read with a network error and hide the cancel.
  ScriptedServer server(&cert, [&](const std::string&) { return ScriptedAnswer{half, 0ms, true, false, 65536, 1ms}; });
  // A long time-out: only the cancel can end the read within the test's waits.
  auto client = ApiClient::create("https://127.0.0.1:" + std::to_string(server.port()), cert.fingerprint, 60s);
  ASSERT_TRUE(client);
  auto run = [&]() -> base::Task<std::pair<bool, bool>> {
    // Returns once the header is in; the body is fetched by the separate read_body below, which is
    // what gets cancelled.
    auto sent = co_await send_request(*client, client->request(Verb::get, "/v0/blobs/b", "t"));
    if (!sent) co_return std::pair{false, false};
    base::CancelToken stop;
    auto later = [&]() -> base::Task<void> {
      co_await base::sleep_for(100ms);
      stop.cancel();
    };
    auto got = co_await base::with_task_scope([&](base::TaskScope& scope) {
      scope.spawn(later());
      return base::until_cancelled(stop, read_body(*sent, 4 << 20));
    });
    co_return std::pair{true, !got.has_value()};
  };
  const auto started = std::chrono::steady_clock::now();
  const auto [sent, cancelled] = run_task(run());
  EXPECT_TRUE(sent);
  EXPECT_TRUE(cancelled);
  // Far below the 60s time-out, so the deadline cannot be what ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(eventually([&] { return server.ended() == 1; })) << "the cancelled read's connection stayed open";
}

// Six requests through two copies of a client must share one connection, over plain HTTP and over
// TLS.
TEST(ApiKeepAlive, CleanAnswersCarryTheNextGetHeadAndPutOnOneConnection) {
  const auto cert = testing::make_test_cert("IP:127.0.0.1");
  for (bool tls : {false, true}) {
    ScriptedServer server(tls ? &cert : nullptr, [](const std::string& raw) {
      // A length with a plus sign is not standard, yet it must not cost the connection.
      if (raw.starts_with("HEAD ")) return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: +9\r\n\r\n", 0ms, false, true};
      if (raw.starts_with("GET /v0/missing")) return ScriptedAnswer{http_answer(404, error_body("not_found")), 0ms, false, true};
      if (raw.starts_with("GET /v0/chunked")) {
        return ScriptedAnswer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0ms, false, true};
      }
      return ScriptedAnswer{http_answer(200, "{}"), 0ms, false, true};
    });
    auto client = ApiClient::create(std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()),
                                    tls ? std::optional(cert.fingerprint) : std::nullopt, 5s);
    ASSERT_TRUE(client);
    const ApiClient copy = *client;  // copies share the connections
    auto run = [&]() -> base::Task<std::vector<int>> {
      std::vector<int> statuses;
      statuses.push_back(co_await exchange_once(*client, Verb::get, "/v0/a"));
      // Left unread without harm: after a HEAD's header there is nothing more on the wire.
      statuses.push_back(co_await exchange_once(copy, Verb::head, "/v0/blobs/b", 1 << 20, false));
      std::string block(100000, 'x');
      statuses.push_back(co_await exchange_once(*client, Verb::put, "/v0/blobs/b", 1 << 20, true, std::move(block)));
      auto sent = co_await send_request(*client, client->request(Verb::get, "/v0/missing"));
      // Turns the 404 into an ApiError. Its body has to be read to the end on the way, or the next
      // request would need a new connection.
      auto missing = co_await send_api_request(*client, now_instant(), std::move(sent));
      statuses.push_back(missing ? 0 : missing.error().status);
      statuses.push_back(co_await exchange_once(copy, Verb::get, "/v0/chunked"));
      statuses.push_back(co_await exchange_once(*client, Verb::get, "/v0/c"));
      co_return statuses;
    };
    EXPECT_EQ(run_task(run()), (std::vector<int>{200, 200, 200, 404, 200, 200})) << tls;
    EXPECT_EQ(server.connections(), 1) << tls;
    EXPECT_EQ(server.requests().size(), 6u) << tls;
  }
}

// A connection may be used again only when its answer ended exactly where it should, so each case
// here must cost a second one.
TEST(ApiKeepAlive, AnAnswerNotReadCleanlyToItsEndClosesItsConnection) {
  struct Case {
    const char* what;
    std::string answer;
    Verb verb = Verb::get;
    std::size_t cap = 1 << 20;
    bool read = true;
    bool hang = false;
  };
  // Bytes past the end would be taken for the start of the next answer, so they rule out reuse,
  // after a HEAD too. With a cap of 10, the 100-byte bodies (64 in hex) are abandoned with data
  // still to come.
  const Case cases[] = {
      {"Connection: close", http_answer(200, "{}", "Connection: close\r\n")},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
      {"body left unread", http_answer(200, "{}"), Verb::get, 1 << 20, false},
      {"body over its cap by length", http_answer(200, std::string(100, 'x')), Verb::get, 10},
      {"chunked body over its cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'x') +
                                        "\r\n0\r\n\r\n", Verb::get, 10},
      {"bytes past the answer", http_answer(200, "{}") + "HTTP/1.1 200 OK\r\n"},
      {"bytes past a HEAD's header", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", Verb::head, 1 << 20, false},
      {"timed out", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", Verb::get, 1 << 20, true, true},
  };
  for (const auto& c : cases) {
    ScriptedServer server(nullptr, [&](const std::string& raw) {
      if (raw.starts_with("GET /v0/next")) return ScriptedAnswer{http_answer(204), 0ms, false, true};
      // The server is always ready to go on with the connection, so it is the client that decides
      // to drop it.
      return ScriptedAnswer{c.answer, 0ms, c.hang, true};
    });
    const ApiClient client = plain_client(server, c.hang ? 300ms : 5s);
    auto run = [&]() -> base::Task<int> {
      // The status is ignored, since some cases succeed and others fail; what counts is the
      // connection left behind.
      co_await exchange_once(client, c.verb, "/v0/first", c.cap, c.read);
      co_return co_await exchange_once(client, Verb::get, "/v0/next");
    };
    EXPECT_EQ(run_task(run()), 204) << c.what;
    EXPECT_EQ(server.connections(), 2) << c.what;
    // At least one, because the second connection may have ended as well by the time this looks.
    EXPECT_TRUE(eventually([&] { return server.ended() >= 1; })) << c.what << ": the first connection stayed open";
  }
}

TEST(ApiKeepAlive, StaleIdleConnectionsAndMethodsThatNeverReuse) {
  struct Case {
    const char* what;
    Verb verb;
    // The second request on the first connection: closed unanswered, or answered in part.
    std::string cut_answer;
    int status;       // of the second request
    int connections;
    // Includes the request that the server received and then cut off.
    std::size_t requests;
  };
  // A GET, HEAD or PUT whose reused connection closes without a byte is sent again on a new one:
  // first, cut and repeated make 3 requests on 2 connections. Once any part of an answer has come,
  // the request is not repeated and fails. POST and DELETE do not take an idle connection at all,
  // so they never meet a stale one.
  const Case cases[] = {
      {"GET sent again", Verb::get, "", 200, 2, 3},
      {"HEAD sent again", Verb::head, "", 200, 2, 3},
      {"PUT sent again", Verb::put, "", 200, 2, 3},
      {"part of an answer is not sent again", Verb::get, "HTTP/1.1 2", 0, 1, 2},
      {"POST opens its own", Verb::post, "", 200, 2, 2},
      {"DELETE opens its own", Verb::delete_, "", 200, 2, 2},
  };
  for (const auto& c : cases) {
    ScriptedServer server(nullptr, ScriptedServer::ConnScript([&](const std::string&, int conn, int earlier) {
      // Connections count from 1 and earlier is the number of requests already served on this one,
      // so this picks the second request on the first connection. The answer does not keep the
      // connection, so the server closes after it.
      if (conn == 1 && earlier == 1) return ScriptedAnswer{c.cut_answer};
      return ScriptedAnswer{http_answer(200, "{}"), 0ms, false, true};
    }));
    const ApiClient client = plain_client(server);
    auto run = [&]() -> base::Task<int> {
      co_await exchange_once(client, Verb::get, "/v0/first");
      std::string body;
      // The repeated PUT has to carry all 5000 bytes again, which the comparison at the end of the
      // loop checks.
      if (c.verb == Verb::put || c.verb == Verb::post) body.assign(5000, 'p');
      co_return co_await exchange_once(client, c.verb, "/v0/second", 1 << 20, c.verb != Verb::head, std::move(body));
    };
    EXPECT_EQ(run_task(run()), c.status) << c.what;
    EXPECT_EQ(server.connections(), c.connections) << c.what;
    const auto raw = server.requests();
    ASSERT_EQ(raw.size(), c.requests) << c.what;
    // Compares target, headers and body from the first space on. With 3 requests this sets the
    // repeat against the cut one; with 2, both sides are the same entry.
    EXPECT_EQ(raw.back().substr(raw.back().find(' ')), raw[1].substr(raw[1].find(' '))) << c.what << ": not the same request";
  }

  // A server that closes each connection after its answer: every request still gets its answer.
  ScriptedServer closing(nullptr, always(http_answer(200, "{}")));
  const ApiClient client = plain_client(closing);
  auto three = [&]() -> base::Task<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) {
      out.push_back(co_await exchange_once(client, Verb::get, "/v0/a"));
      co_await base::sleep_for(20ms);  // the close arrives while the connection is idle
    }
    std::string body = "x";
    out.push_back(co_await exchange_once(client, Verb::put, "/v0/b", 1 << 20, true, std::move(body)));  // and, at once, before it
    co_return out;
  };
  EXPECT_EQ(run_task(three()), (std::vector<int>{200, 200, 200, 200}));
  // No connection survives its answer, so four requests need four.
  EXPECT_EQ(closing.connections(), 4);
}

// A PUT given up mid-body is cut where it stands (the server never gets the whole body) and its
// connection is not kept.
TEST(ApiKeepAlive, ACancelledPutIsCutAndItsConnectionDropped) {
  ScriptedServer server(nullptr, kept(http_answer(200, "{}")));
  const ApiClient client = plain_client(server, 60s);
  const std::size_t body_size = 32u << 20;
  auto run = [&]() -> base::Task<std::pair<bool, int>> {
    // Leaves an idle connection for the PUT to take, which is why the total below is 2 and not 3.
    co_await exchange_once(client, Verb::get, "/v0/first");
    // Slows the server's reads, so that most of the 32 MiB is still unsent when the cancel comes.
    // Set after the first GET, which need not be slow.
    server.pause_reads(2ms);
    base::CancelToken stop;
    auto watch = [&]() -> base::Task<void> {
      // Waits until 1 MiB has been read, which shows that the body is under way, or for about 5
      // seconds at most, and then cancels in either case.
      for (int i = 0; i < 1000 && server.bytes_read() < (1u << 20); ++i) co_await base::sleep_for(5ms);
      stop.cancel();
    };
    auto put = client.request(Verb::put, "/v0/blobs/big", "t");
    put.bytes_body(std::string(body_size, 'b'));
    auto cut = co_await base::with_task_scope([&](base::TaskScope& scope) {
      scope.spawn(watch());
      return base::until_cancelled(stop, send_request(client, std::move(put)));
    });
    server.pause_reads(0ms);
    const int next = co_await exchange_once(client, Verb::get, "/v0/next");
    co_return std::pair{!cut.has_value(), next};
  };
  const auto [cancelled, next] = run_task(run());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(next, 200);
  // Fewer bytes than the body alone proves that the upload was cut and not finished in the
  // background.
  EXPECT_LT(server.bytes_read(), body_size);
  EXPECT_EQ(server.requests().size(), 2u);  // the PUT never arrived whole
  EXPECT_EQ(server.connections(), 2);
  // The cut one, and the idle one once its io_context is gone.
  EXPECT_TRUE(eventually([&] { return server.ended() == 2; }));
}

// Client and counter come as pointers and must outlive the coroutine; the test ensures this by
// waiting on the futures. The counter is atomic because tasks on different threads raise it.
base::Task<void> echo_requests(const ApiClient* client, std::atomic<int>* right, int task, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string path = "/v0/echo/" + std::to_string(task) + "/" + std::to_string(i);
    auto sent = co_await send_request(*client, client->request(Verb::get, path));
    // A failed request is not reported here; it shows as a total that falls short.
    if (!sent) continue;
    auto body = co_await read_body(*sent, 1024);
    if (body && *body && **body == path) ++*right;
  }
}

// Tasks on several threads at once: each request has a connection to itself (the server echoes
// the path; two requests written on one connection would mix their answers).
TEST(ApiKeepAlive, ConcurrentTasksNeverShareAConnection) {
  const auto cert = testing::make_test_cert("IP:127.0.0.1");
  ScriptedServer server(&cert, [](const std::string& raw) {
    // The target lies between the first two spaces: for "GET /v0/echo/2/3 HTTP/1.1" start is 4 and
    // the echoed body is /v0/echo/2/3.
    const auto start = raw.find(' ') + 1;
    return ScriptedAnswer{http_answer(200, raw.substr(start, raw.find(' ', start) - start)), 5ms, false, true};
  });
  auto client = ApiClient::create("https://127.0.0.1:" + std::to_string(server.port()), cert.fingerprint, 10s);
  ASSERT_TRUE(client);
  constexpr int kTasks = 6;
  constexpr int kEach = 5;
  std::atomic<int> right{0};
  {
    // Lives in a block of its own so that it is destroyed before the checks below, which depend on
    // its connections being gone.
    base::Runtime rt(4, 1);
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
      done.push_back(base::spawn(rt.executor(), echo_requests(&*client, &right, t, kEach), asio::use_future));
    }
    // Waits for each task and rethrows what it threw, so no coroutine is left running when the
    // Runtime goes.
    for (auto& f : done) f.get();
    EXPECT_GT(client->connection_pool()->idle_count(), 0u);
  }
  EXPECT_EQ(right.load(), kTasks * kEach);
  // A task sends its five requests one after another and so needs one connection at a time: six at
  // most for the 30 requests.
  EXPECT_LE(server.connections(), kTasks);
  EXPECT_LT(server.connections(), kTasks * kEach);
  // The Runtime is gone: its idle connections went with it, and a new one opens afresh.
  EXPECT_EQ(client->connection_pool()->idle_count(), 0u);
  EXPECT_TRUE(eventually([&] { return server.ended() == server.connections(); }));
  // Taken after the old connections have ended, so the next request can add exactly one.
  const int before = server.connections();
  EXPECT_EQ(run_task(exchange_once(*client, Verb::get, "/v0/after")), 200);
  EXPECT_EQ(server.connections(), before + 1);
}

// Calls the two header parsers directly. Blanks around the number and one leading plus are
// allowed, but there must be at least one digit.
TEST(ApiErrors, DecimalHeaderValues) {
  EXPECT_EQ(parse_content_length("1234"), 1234u);
  EXPECT_EQ(parse_content_length(" +7\t"), 7u);
  EXPECT_EQ(parse_content_length("12a"), std::nullopt);
  EXPECT_EQ(parse_content_length("+"), std::nullopt);
  // The largest value that fits is still a size and does not count as overflow.
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  // A control character is not a blank to be trimmed, so the value is refused.
  EXPECT_EQ(parse_retry_after("1\x01"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::sync
