// The test sync server as its users meet it: a separate process on a fresh folder, reached with a
// plain Beast client pinned to the fingerprint it prints.
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "core/sync/ops_records.hpp"
#include "core/sync/pair_records.hpp"
#include "core/sync/server_records.hpp"
#include "core/sync/stream_messages.hpp"
#include "base/encoding.hpp"
#include "crypto/pairing.hpp"
#include "proto/sync_item.hpp"
#include "base/temp_dir_test_support.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace zorvane::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Response = http::response<http::string_body>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// connect spells the same ten seconds again as a timeval, so a change here needs one there too.
constexpr auto kTimeout = std::chrono::seconds(10);

// The SHA-256 of the peer certificate's DER form as hex, the same text the server prints after
// "sha256=". A peer without a certificate gives an empty string, which cannot equal a 64-digit
// pin. SSL_get1_peer_certificate hands over a reference and i2d_X509 allocates the buffer when
// given a null pointer, so both are freed here.
std::string leaf_fingerprint(TlsStream& s) {
  X509* cert = SSL_get1_peer_certificate(s.native_handle());
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::array<std::uint8_t, 32> d{};
  SHA256(der, static_cast<std::size_t>(len), d.data());
  OPENSSL_free(der);
  X509_free(cert);
  return base::hex_encode(d);
}

// One connection per request; the server's certificate must be the pinned one.
class Client {
 public:
  Client(std::uint16_t port, std::string pin) : port_(port), pin_(std::move(pin)) {}

  // Throws on a transport failure or a certificate other than the pinned one. `chunked` sends the
  // body in chunks instead of with its length.
  Response send(http::verb method, const std::string& target, const std::string& body = {},
                std::optional<std::string> token = std::nullopt, bool chunked = false) {
    // The stream lives for this one call: it is dropped on return without a TLS shutdown, and the
    // next request makes a new connection and checks the pin again.
    auto s = connect();
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (token) req.set(http::field::authorization, "Bearer " + *token);
    // A POST or PUT with no body still goes through prepare_payload, which then writes
    // "Content-Length: 0". That is how the empty blob and the body-less takeover are sent with a
    // declared length, while a GET, HEAD or DELETE without a body carries none.
    if (!body.empty() || method == http::verb::post || method == http::verb::put) {
      req.body() = body;
      req.prepare_payload();
      // This has to follow prepare_payload: chunked(true) takes the Content-Length away and sets
      // the chunked transfer coding, and a later prepare_payload would put the length back.
      if (chunked) req.chunked(true);
    }
    http::write(*s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // The answer to a HEAD names the length of a body that is not sent. Without skip the parser
    // would wait for those bytes, and the blob tests could not read Content-Length from it.
    parser.skip(method == http::verb::head);
    // Beast caps a response body at 8 MiB by default. The cap here is 64 MiB, and a longer body
    // makes the read below throw.
    parser.body_limit(64 * 1024 * 1024);
    http::read(*s, buf, parser);
    return parser.release();
  }
  Response get(const std::string& target, std::optional<std::string> token = std::nullopt) {
    return send(http::verb::get, target, {}, std::move(token));
  }
  Response post(const std::string& target, const std::string& body, std::optional<std::string> token = std::nullopt) {
    return send(http::verb::post, target, body, std::move(token));
  }

  // A connected stream whose handshake is done and whose pin has been checked; send, stream and
  // the cut-off put all start from it. The stream runs on this Client's ioc_, so the Client must
  // outlive it. A wrong certificate throws, and the stream is closed as it is destroyed.
  std::unique_ptr<TlsStream> connect() {
    auto s = std::make_unique<TlsStream>(ioc_, tls_);
    beast::get_lowest_layer(*s).expires_after(kTimeout);
    beast::get_lowest_layer(*s).connect(tcp::endpoint(net::ip::address_v4::loopback(), port_));
    // The blocking calls below take no time-out of their own.
    const timeval limit{10, 0};
    const int fd = beast::get_lowest_layer(*s).socket().native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // tls_ sets no verify mode, so this handshake succeeds with any certificate, a self-signed one
    // included. The comparison on the next line is what ties the connection to the expected server
    // and must come before any request is written.
    s->handshake(ssl::stream_base::client);
    if (leaf_fingerprint(*s) != pin_) throw std::runtime_error("the host did not present the pinned certificate");
    return s;
  }

  // The stream, opened with the given bearer; the handshake's answer is left in `res`.
  std::unique_ptr<websocket::stream<TlsStream>> stream(std::optional<std::string> token, websocket::response_type& res,
                                                       beast::error_code& ec) {
    // The TLS stream is moved out of the pointer connect returns, already past its handshake, so
    // only the WebSocket upgrade is left to do.
    auto ws = std::make_unique<websocket::stream<TlsStream>>(std::move(*connect()));
    // The WebSocket layer has timers of its own. Beast asks for the TCP layer's deadline, set in
    // connect, to be switched off first so that the two do not interfere.
    beast::get_lowest_layer(*ws).expires_never();
    // The values are the handshake limit, the idle limit and whether to send keep-alive pings.
    // With pings off, the frames a test writes are the only messages the client starts by itself.
    websocket::stream_base::timeout t{kTimeout, kTimeout, false};
    ws->set_option(t);
    // The decorator runs while the handshake builds the upgrade request, so it has to be set
    // before that call. It holds its own copy of the token, because the stream outlives this
    // function.
    ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      if (token) req.set(http::field::authorization, "Bearer " + *token);
    }));
    // The overload with an error code matters here: a refused upgrade sets `ec` and leaves the
    // server's 401 or 403 answer in `res`, where the throwing form would end the test. The stream
    // is returned in either case, so a caller checks `ec` before using it. Failures inside connect
    // still throw.
    ws->handshake(res, "127.0.0.1", "/v0/stream", ec);
    return ws;
  }

 private:
  // Nobody runs this context: the calls made on its streams are blocking ones.
  net::io_context ioc_;
  ssl::context tls_{ssl::context::tls_client};
  std::uint16_t port_;
  std::string pin_;
};

// A 32-byte credential of one repeated byte, as base64url. Equal fills give equal credentials, so
// a test can present a device's credential again later: create_account uses 7, and the restart
// test asks for a token with 7.
std::string credential_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> c{};
  c.fill(fill);
  return base::base64url_encode(c);
}

// The id is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
std::string account_body(const std::string& device_id, std::uint8_t fill) {
  return R"({"device":{"id":")" + device_id + R"(","name":"desk","platform":"linux"},"device_credential":")" +
         credential_text(fill) + R"("})";
}

// A push body of pin operations, one for each id, in the given order. They share one timestamp and
// one item id, so the op id is what tells them apart. A pin names no blob, so nothing has to be
// uploaded first. An empty list gives {"ops":[]}.
std::string ops_body(const std::vector<std::string>& op_ids, const std::string& device) {
  std::string out = R"({"ops":[)";
  for (std::size_t i = 0; i < op_ids.size(); ++i) {
    if (i) out += ",";
    out += R"({"op_id":")" + op_ids[i] + R"(","device_id":")" + device +
           R"(","ts":1,"type":"pin","item_id":"01J00000000000000000000000"})";
  }
  return out + "]}";
}

const std::string kDevice = "01J0000000000000000000DEV1";
const std::string kOp1 = "01J000000000000000000000A1";
const std::string kOp2 = "01J000000000000000000000A2";
const std::string kOp3 = "01J000000000000000000000A3";

// Gives each test a fresh folder, a server process on it and a client pinned to that server. A
// test reaches the server's state through requests, through the /_test/ controls, or by looking
// into the folder itself.
class SyncServerTest : public ::testing::Test {
 protected:
  // The server must be up before the client is made, since its port and fingerprint come from the
  // started process. A failed ASSERT here returns before client_ exists, and GoogleTest then skips
  // the test's body.
  void SetUp() override {
    server_.emplace(dir_.path());
    ASSERT_TRUE(server_->ok()) << server_->error();
    client_.emplace(server_->port(), server_->fingerprint_hex());
  }
  // Registers `device` as the first device of a new account, with the credential
  // credential_text(7). Calling it with a second device id gives a second, separate account.
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
  // empty record comes back, whose empty token makes the later steps fail too.
  sync::DeviceSessionResponse create_account(const std::string& device = kDevice) {
    const Response res = client_->post("/v0/accounts", account_body(device, 7));
    EXPECT_EQ(res.result_int(), 201u) << res.body();
    auto a = sync::DeviceSessionResponse::from_json(res.body());
    EXPECT_TRUE(a) << res.body();
    return a.value_or(sync::DeviceSessionResponse{});
  }
  // A body that is no error record gives Unknown, so a wrong answer shows up as a mismatch in the
  // caller's expectation.
  static ApiErrorCode code_of(const Response& res) {
    auto b = sync::ErrorBody::from_json(res.body());
    return b ? b->error.code : ApiErrorCode::Unknown;
  }

  // Declared first, so it is destroyed last: the server object is gone before its folder is. The
  // optionals below allow the late start in SetUp and let the restart test replace both objects.
  base::testing::TempDir dir_{"sync-server"};
  std::optional<TestSyncServer> server_;
  std::optional<Client> client_;
};

TEST_F(SyncServerTest, PrintsOneListeningLineForTheCertificateItPresents) {
  const std::string expected = "listening https://127.0.0.1:" + std::to_string(server_->port()) + " sha256=";
  EXPECT_EQ(server_->line().substr(0, expected.size()), expected);
  const std::string hex = server_->fingerprint_hex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The whole line is compared, so nothing may stand between the hash and the newline or before
  // "listening".
  EXPECT_EQ(server_->line(), expected + hex + "\n");
  const Response res = client_->get("/healthz");  // throws unless the presented certificate is the printed one
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "ok");
  const Response info = client_->get("/v0/info");
  auto mi = sync::MediaServerInfo::from_json(info.body());
  ASSERT_TRUE(mi) << info.body();
  EXPECT_EQ(mi->info.protocol, "v0");
  EXPECT_TRUE(mi->info.has_feature("media-v1"));
}

// Here trust comes from the server's CA file and a host name check, the way an ordinary TLS client
// works, and not from the pin. Both rounds connect to the loopback address and only the name to
// match changes, so the one certificate has to cover the IP address and "localhost" alike.
TEST_F(SyncServerTest, TheTestAuthorityVouchesForBothNames) {
  for (const char* name : {"127.0.0.1", "localhost"}) {
    net::io_context ioc;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(server_->ca_file().string());
    tls.set_verify_mode(ssl::verify_peer);
    TlsStream s(ioc, tls);
    s.set_verify_callback(ssl::host_name_verification(name));
    beast::get_lowest_layer(s).expires_after(kTimeout);
    beast::get_lowest_layer(s).connect(tcp::endpoint(net::ip::address_v4::loopback(), server_->port()));
    beast::error_code ec;
    s.handshake(ssl::stream_base::client, ec);
    EXPECT_FALSE(ec) << name << ": " << ec.message();
  }
}

// No account is created, so the blob, the device and the operations asked for do not exist, and
// the POST and PUT bodies are empty. The answer must still be 401: the bearer is judged before the
// target or the body.
TEST_F(SyncServerTest, MissingOrUnknownBearerIsRefusedWith401) {
  struct Case {
    http::verb method;
    const char* target;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {http::verb::get, "/v0/ops?after=0", std::nullopt},  {http::verb::get, "/v0/ops?after=0", "nope"},
      {http::verb::get, "/v0/usage", std::nullopt},        {http::verb::get, "/v0/devices", "nope"},
      {http::verb::put, "/v0/blobs/b1", std::nullopt},     {http::verb::head, "/v0/blobs/b1", "nope"},
      {http::verb::post, "/v0/ops", std::nullopt},         {http::verb::delete_, "/v0/devices/X", "nope"},
  };
  for (const auto& c : cases) {
    const Response res = client_->send(c.method, c.target, {}, c.token);
    EXPECT_EQ(res.result_int(), 401u) << c.target;
    // A HEAD answer has no body, so only its status can be checked.
    if (c.method != http::verb::head) {
      EXPECT_EQ(code_of(res), ApiErrorCode::Unauthorized) << c.target;
    }
  }
}

TEST_F(SyncServerTest, OperationsArePagedBySequenceAndCompactionExpiresOldCursors) {
  const auto acc = create_account();
  const Response pushed = client_->post("/v0/ops", ops_body({kOp1, kOp2, kOp3}, kDevice), acc.token);
  auto pr = sync::PostOpsResponse::from_json(pushed.body());
  ASSERT_TRUE(pr) << pushed.body();
  EXPECT_EQ(pr->head_seq, 3u);
  // Pushing a known operation again is no error: kOp2 comes back with its first sequence number,
  // 2, and the duplicate flag. The pages below still report a head of 3, so the repeat used up no
  // number.
  const Response again = client_->post("/v0/ops", ops_body({kOp2}, kDevice), acc.token);
  auto dup = sync::PostOpsResponse::from_json(again.body());
  ASSERT_TRUE(dup) << again.body();
  EXPECT_EQ(dup->results.at(0), (sync::OpResult{kOp2, 2, true}));

  struct Case {
    std::string target;
    std::vector<std::uint64_t> seqs;
    bool has_more;
  };
  // `after` is exclusive: after=2 starts at 3. The first page stops at its limit with 3 still to
  // come, so has_more is true. In the last case `through` ends the range at 2, and has_more is
  // false although the head is 3.
  const Case cases[] = {
      {"/v0/ops?after=0&limit=2", {1, 2}, true},
      {"/v0/ops?after=2&limit=2", {3}, false},
      {"/v0/ops?after=0&history=true&through=2", {1, 2}, false},
  };
  for (const auto& c : cases) {
    const Response res = client_->get(c.target, acc.token);
    auto page = sync::GetOpsResponseWire::from_json(res.body());
    ASSERT_TRUE(page) << res.body();
    std::vector<std::uint64_t> seqs;
    for (const auto& op : page->ops) seqs.push_back(op.seq);
    EXPECT_EQ(seqs, c.seqs) << c.target;
    EXPECT_EQ(page->has_more, c.has_more) << c.target;
    EXPECT_EQ(page->head_seq, 3u);
  }

  // After compaction through 2, a reader at 1 would miss operation 2, so it is refused with 409. A
  // reader at 2 needs only operation 3 and is served, which fixes the boundary as inclusive. A
  // history read may still start from 0.
  client_->post("/_test/compact", R"({"account_id":")" + acc.account_id + R"(","through":2})");
  const Response expired = client_->get("/v0/ops?after=1", acc.token);
  EXPECT_EQ(expired.result_int(), 409u);
  // "cursor_expired" has no ApiErrorCode, so the raw text is read here; code_of could not name it.
  EXPECT_EQ(sync::read_error_code_text(expired.body()), "cursor_expired");
  EXPECT_EQ(client_->get("/v0/ops?after=2", acc.token).result_int(), 200u);
  EXPECT_EQ(client_->get("/v0/ops?after=0&history=true", acc.token).result_int(), 200u);
}

TEST_F(SyncServerTest, BlobsArePutHeadedReadAndDeleted) {
  const auto acc = create_account();
  EXPECT_EQ(client_->send(http::verb::put, "/v0/blobs/b1", "sealed-bytes", acc.token).result_int(), 204u);
  const Response head = client_->send(http::verb::head, "/v0/blobs/b1", {}, acc.token);
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[http::field::content_length], "12");
  EXPECT_EQ(client_->get("/v0/blobs/b1", acc.token).body(), "sealed-bytes");
  auto usage = sync::AccountUsageResponse::from_json(client_->get("/v0/usage", acc.token).body());
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->used_bytes, 12u);

  // An expired blob keeps its row but has lost its bytes. To a reader it looks like a blob that
  // was never stored: 404 for GET and HEAD alike.
  client_->post("/_test/blob", R"({"account_id":")" + acc.account_id + R"(","id":"b1","state":"expired"})");
  const Response gone = client_->get("/v0/blobs/b1", acc.token);
  EXPECT_EQ(gone.result_int(), 404u);
  EXPECT_EQ(code_of(gone), ApiErrorCode::NotFound);
  EXPECT_EQ(client_->send(http::verb::head, "/v0/blobs/b1", {}, acc.token).result_int(), 404u);
  // The first round deletes the expired record and the second finds nothing. Both answer 204, so a
  // client may repeat a delete whose answer it lost.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(client_->send(http::verb::delete_, "/v0/blobs/b1", {}, acc.token).result_int(), 204u);

  // With a limit of 4 the five bytes below are too large. The later put sends exactly four, which
  // the limit allows, so its refusal can come only from cloud_full.
  client_->post("/_test/info", R"({"max_chunk_bytes":4})");
  const Response big = client_->send(http::verb::put, "/v0/blobs/b2", "12345", acc.token);
  EXPECT_EQ(big.result_int(), 413u);
  EXPECT_EQ(code_of(big), ApiErrorCode::TooLarge);
  client_->post("/_test/account", R"({"account_id":")" + acc.account_id + R"(","cloud_full":true})");
  const Response full = client_->send(http::verb::put, "/v0/blobs/b2", "1234", acc.token);
  EXPECT_EQ(code_of(full), ApiErrorCode::CloudSpaceFull);
}

TEST_F(SyncServerTest, BlobBodiesComeBackWholeHoweverTheyWereFramed) {
  const auto acc = create_account();
  // Bodies longer than one TLS record, than what arrives with the header and than the segments a
  // blob's body is written to its file in; none.
  const std::string large = [] {
    // 1,355,783 bytes: the odd 7 leaves a short last piece whatever power-of-two segment size is
    // used.
    std::string b(1324 * 1024 + 7, '\0');
    // i * 131 alone repeats every 256 bytes, which would hide swapped or repeated segments. i /
    // 977 adds one more every 977 bytes and breaks that period: byte 0 is 0, while byte 1024 is 1.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + i / 977);
    return b;
  }();
  struct Case {
    const char* id;
    std::string body;
    bool chunked;
  };
  const Case cases[] = {
      {"empty", "", false}, {"small", "sealed", false}, {"large", large, false}, {"large-chunked", large, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Response put = client_->send(http::verb::put, std::string("/v0/blobs/") + c.id, c.body, acc.token, c.chunked);
    EXPECT_EQ(put.result_int(), 204u) << put.body();
    const Response head = client_->send(http::verb::head, std::string("/v0/blobs/") + c.id, {}, acc.token);
    // For the chunked put no length was declared, so this figure must come from what the server
    // counted while it received the body.
    EXPECT_EQ(head[http::field::content_length], std::to_string(c.body.size()));
    const Response got = client_->get(std::string("/v0/blobs/") + c.id, acc.token);
    EXPECT_EQ(got.result_int(), 200u);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not more than a megabyte of
    // binary text.
    EXPECT_TRUE(got.body() == c.body) << got.body().size() << " bytes came back";
  }
  // "again" is a byte shorter than "sealed", so a put that wrote over the old bytes without
  // replacing the file would leave a trailing "d" in the answer.
  const Response replaced = client_->send(http::verb::put, "/v0/blobs/small", "again", acc.token);
  EXPECT_EQ(replaced.result_int(), 204u);
  EXPECT_EQ(client_->get("/v0/blobs/small", acc.token).body(), "again");
}

TEST_F(SyncServerTest, ConcurrentPutsAndGetsKeepEveryBlobApart) {
  const auto acc = create_account();
  constexpr int kClients = 6;
  constexpr int kRounds = 3;
  // Each pair of client and round has its own length and its own first byte, so a mixed-up blob
  // cannot pass for the right one. Client 2 in round 1 gets 524,288 + 63 bytes, starting at 14 +
  // 13 = 27.
  const auto bytes_of = [](int client, int round) {
    std::string b(512 * 1024 + static_cast<std::size_t>(client * 31 + round), '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(client * 7 + round * 13 + i);
    return b;
  };
  // Sized before the threads start and never resized. Each thread writes only its own slot, and
  // the slots are read after the joins, so no lock is needed.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; ++k) {
    threads.emplace_back([&, k] {
      // An exception that left the thread's function would end the whole test process, so it is
      // turned into text for this client's slot.
      try {
        Client client(server_->port(), server_->fingerprint_hex());
        for (int r = 0; r < kRounds; ++r) {
          const std::string id = "/v0/blobs/c" + std::to_string(k) + "r" + std::to_string(r);
          const std::string body = bytes_of(k, r);
          if (client.send(http::verb::put, id, body, acc.token).result_int() != 204) failures[k] += id + " put; ";
          if (client.get(id, acc.token).body() != body) failures[k] += id + " get; ";
        }
      } catch (const std::exception& e) {
        failures[k] += e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kClients; ++k) EXPECT_EQ(failures[k], "") << "client " << k;
  auto usage = sync::AccountUsageResponse::from_json(client_->get("/v0/usage", acc.token).body());
  ASSERT_TRUE(usage);
  std::uint64_t total = 0;
  for (int k = 0; k < kClients; ++k)
    for (int r = 0; r < kRounds; ++r) total += bytes_of(k, r).size();
  // The sum over all 18 blobs must match exactly: a put whose size was lost or counted twice under
  // load would show here.
  EXPECT_EQ(usage->used_bytes, total);
}

// Four ways for a put to fail: over the quota, with an unknown token, by an injected fault and by
// a lost connection. Each body is 700 KiB where one is sent, so the server has taken in a good
// part of it or must discard it. None may leave a blob or a temporary file.
TEST_F(SyncServerTest, APutCutOffRefusedOrFailedLeavesNoFileBehind) {
  const auto acc = create_account();
  const std::string body(700 * 1024, 'b');
  client_->post("/_test/account", R"({"account_id":")" + acc.account_id + R"(","quota_bytes":1000})");
  EXPECT_EQ(client_->send(http::verb::put, "/v0/blobs/over-quota", body, acc.token).result_int(), 507u);
  EXPECT_EQ(client_->send(http::verb::put, "/v0/blobs/stranger", body, "not-a-token").result_int(), 401u);
  // The fault is limited to PUT, so the HEAD requests further down still get the server's real
  // answer.
  client_->post("/_test/fault", R"({"method":"PUT","path":"/v0/blobs/*","status":503})");
  EXPECT_EQ(client_->send(http::verb::put, "/v0/blobs/injected", body, acc.token).result_int(), 503u);
  {
    auto s = client_->connect();
    http::request<http::string_body> req{http::verb::put, "/v0/blobs/cut", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + acc.token);
    // The header promises 1,048,576 bytes and 716,800 follow, so the server is still waiting for
    // 331,776 when the connection goes. The request is written by hand because send would give a
    // length that matches its body.
    req.content_length(1024 * 1024);
    http::request_serializer<http::string_body> sr(req);
    // Sends the header alone; the request object's own body stays empty and the bytes are written
    // straight to the stream below.
    http::write_header(*s, sr);
    // More than the first segment, which is then on its way to a file when the connection goes.
    net::write(*s, net::buffer(std::string(700 * 1024, 'x')));
    // Closes the socket beneath TLS, with no closing message, as a dropped connection would.
    beast::get_lowest_layer(*s).close();
  }
  for (const char* id : {"over-quota", "stranger", "injected", "cut"})
    EXPECT_EQ(client_->send(http::verb::head, std::string("/v0/blobs/") + id, {}, acc.token).result_int(), 404u) << id;
  const Response log = client_->get("/_test/log");
  // The request never arrived whole, so it must not appear in the log of requests.
  EXPECT_EQ(log.body().find(R"({"method":"PUT","path":"/v0/blobs/cut")"), std::string::npos) << log.body();
  // The cut request's file goes once its connection notices the close.
  std::vector<std::string> left;
  // Looks up to 250 times with 20 ms between, about five seconds, and stops as soon as the folder
  // is empty. The list is rebuilt each time, so what remains after the loop is the last look.
  for (int i = 0; i < 250; ++i) {
    left.clear();
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "blobs")) left.push_back(e.path().filename());
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The text after << is evaluated only when the expectation fails, and then `left` has at least
  // one entry for front().
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(SyncServerTest, AnAddNamingABlobThatIsNotStoredIsRefusedWhole) {
  const auto acc = create_account();
  proto::SyncItem item;
  item.id = "01J000000000000000000000B1";
  item.kind = proto::ItemKind::Image;
  item.hash.assign(32, 1);
  item.device_id = kDevice;
  item.payload.assign(41, 2);
  item.payload[0] = 0;
  item.preview = item.payload;
  item.blob_id = "01J000000000000000000000C1";
  auto item_json = json::to_json(item);
  ASSERT_TRUE(item_json);
  store::OpWire add{kOp1, kDevice, 1, proto::OpType::Add, item.id, json::parse(*item_json).value()};
  auto body = sync::write_post_ops_request(std::vector<store::OpWire>{add});
  ASSERT_TRUE(body);

  // The same body is posted before and after the blob is stored. The refused attempt must leave no
  // trace: the retry with the same op id is accepted, and the page afterwards holds one operation.
  const Response missing = client_->post("/v0/ops", *body, acc.token);
  EXPECT_EQ(missing.result_int(), 409u);
  EXPECT_EQ(code_of(missing), ApiErrorCode::BlobMissing);
  EXPECT_EQ(client_->send(http::verb::put, "/v0/blobs/" + *item.blob_id, "chunk", acc.token).result_int(), 204u);
  const Response taken = client_->post("/v0/ops", *body, acc.token);
  ASSERT_EQ(taken.result_int(), 200u) << taken.body();
  auto page = sync::GetOpsResponseWire::from_json(client_->get("/v0/ops?after=0", acc.token).body());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->ops.size(), 1u);
  // Compares the whole item, so every field has to survive the way through JSON, the server's log
  // and back.
  EXPECT_EQ(page->ops[0].item, item);
}

// Device `a` approves and a new device without a token joins its account; `b` belongs to another
// account and only tries to take the session over. The steps without a token are the new device's.
// The steps change one session, so their order is part of the test.
TEST_F(SyncServerTest, PairSessionRelaysTheExchangeAndEnrollsTheApprovedDevice) {
  const auto a = create_account();
  const auto b = create_account("01J0000000000000000000DEV2");
  std::array<std::uint8_t, 16> sid{};
  sid.fill(9);
  const std::string id = base::base64url_encode(sid);
  const std::string session = "/v0/pair/sessions/" + id;
  const auto message = [](std::uint8_t fill) {
    std::vector<std::uint8_t> m(41, fill);
    m[0] = 0;
    return base::base64url_encode(m);
  };
  std::array<std::uint8_t, 32> cred{};
  cred.fill(5);
  // The approving device sends this digest in "approve", and the new device later shows the
  // credential itself in "enroll". enroll_bad carries a credential filled with 6 instead of 5, so
  // its digest does not match.
  const auto digest = crypto::credential_digest(zorvane::Key32(std::span<const std::uint8_t, 32>(cred)));
  const std::string new_device = "01J0000000000000000000DEV3";
  const std::string enroll_ok = R"({"device_id":")" + new_device + R"(","device_credential":")" +
                                base::base64url_encode(cred) + R"("})";
  const std::string enroll_bad = R"({"device_id":")" + new_device + R"(","device_credential":")" +
                                 credential_text(6) + R"("})";

  struct Step {
    const char* what;
    std::string target;
    std::string body;
    std::optional<std::string> token;
    unsigned status;
    std::optional<ApiErrorCode> code;
  };
  // Repeating the same claim is accepted, a different one is not. Takeover binds the session to
  // account `a`, after which a repeat by `a` is a 409 and an attempt by `b` a 403. Enrolling needs
  // approval, delivery and the matching credential, and works once; a wrong credential does not
  // use it up, since the right one succeeds straight after.
  const Step steps[] = {
      {"create", "/v0/pair/sessions", R"({"session_id":")" + id + R"(","direction":"new_shows"})", {}, 204, {}},
      {"claim", session + "/claim", R"({"claim":")" + message(1) + R"("})", {}, 204, {}},
      {"same claim", session + "/claim", R"({"claim":")" + message(1) + R"("})", {}, 204, {}},
      {"other claim", session + "/claim", R"({"claim":")" + message(2) + R"("})", {}, 409,
       ApiErrorCode::PairSessionClaimed},
      {"answer before takeover", session + "/answer", R"({"answer":")" + message(3) + R"("})", a.token, 403,
       ApiErrorCode::Forbidden},
      {"takeover", session + "/takeover", "", a.token, 204, {}},
      {"takeover again", session + "/takeover", "", a.token, 409, ApiErrorCode::Conflict},
      {"takeover by another", session + "/takeover", "", b.token, 403, ApiErrorCode::PairSessionClaimed},
      {"reveal before answer", session + "/reveal", R"({"reveal":")" + message(4) + R"("})", {}, 409,
       ApiErrorCode::Conflict},
      {"answer", session + "/answer", R"({"answer":")" + message(3) + R"("})", a.token, 204, {}},
      {"reveal", session + "/reveal", R"({"reveal":")" + message(4) + R"("})", {}, 204, {}},
      {"approve", session + "/approve",
       R"({"name":"laptop","platform":"linux","credential_digest":")" + base::base64url_encode(digest) + R"("})",
       a.token, 204, {}},
      {"enroll before delivery", session + "/enroll", enroll_ok, {}, 403, ApiErrorCode::EnrollPermitInvalid},
      {"deliver", session + "/deliver", R"({"delivery":")" + message(5) + R"("})", a.token, 204, {}},
      {"enroll with another credential", session + "/enroll", enroll_bad, {}, 403,
       ApiErrorCode::EnrollPermitInvalid},
      {"enroll", session + "/enroll", enroll_ok, {}, 200, {}},
      {"enroll again", session + "/enroll", enroll_ok, {}, 403, ApiErrorCode::EnrollPermitInvalid},
  };
  for (const auto& st : steps) {
    const Response res = client_->post(st.target, st.body, st.token);
    EXPECT_EQ(res.result_int(), st.status) << st.what << ": " << res.body();
    if (st.code) {
      EXPECT_EQ(code_of(res), *st.code) << st.what;
    }
    // Matches this one step's name and not the other enroll steps, because only it returns a
    // session record.
    if (std::string_view(st.what) == "enroll") {
      auto joined = sync::DeviceSessionResponse::from_json(res.body());
      ASSERT_TRUE(joined) << res.body();
      EXPECT_EQ(joined->account_id, a.account_id);
      auto list = sync::DeviceListResponse::from_json(client_->get("/v0/devices", joined->token).body());
      ASSERT_TRUE(list);
      // The two devices are the one that created the account and the new one. "laptop" was given
      // in the approve step, not by the joining device, and `current` follows from asking with the
      // token just issued.
      ASSERT_EQ(list->devices.size(), 2u);
      EXPECT_EQ(list->devices[1].name, "laptop");
      EXPECT_TRUE(list->devices[1].current);
    }
  }
  // Polled without a token: the session still shows all four messages after the enrollment, until
  // it is deleted.
  auto polled = sync::PairSessionResponse::from_json(client_->get(session).body());
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->claim && polled->answer && polled->reveal && polled->delivery);
  EXPECT_EQ(client_->send(http::verb::delete_, session, {}, a.token).result_int(), 204u);
  const Response gone = client_->get(session);
  EXPECT_EQ(gone.result_int(), 404u);
  EXPECT_EQ(code_of(gone), ApiErrorCode::PairSessionNotFound);
}

TEST_F(SyncServerTest, FaultControlShapesTheNextAnswersOfARoute) {
  // With a count of 2 the first two answers are replaced and the third is the real one again. The
  // fault gives no error code, and the body then carries Internal.
  client_->post("/_test/fault", R"({"method":"GET","path":"/healthz","count":2,"status":503,"retry_after":"7"})");
  for (int i = 0; i < 2; ++i) {
    const Response res = client_->get("/healthz");
    EXPECT_EQ(res.result_int(), 503u);
    EXPECT_EQ(res[http::field::retry_after], "7");
    EXPECT_EQ(code_of(res), ApiErrorCode::Internal);
  }
  EXPECT_EQ(client_->get("/healthz").body(), "ok");

  // No method is named here, and the GET is still caught. A bare fault sends its status with an
  // empty body, for clients that must cope without an error record.
  client_->post("/_test/fault", R"({"path":"/v0/info","status":404,"bare":true})");
  const Response bare = client_->get("/v0/info");
  EXPECT_EQ(bare.result_int(), 404u);
  EXPECT_EQ(bare.body(), "");

  client_->post("/_test/fault", R"({"path":"/healthz","cut_after":10})");
  // The answer breaks off early, and the client reports that by throwing, since send uses Beast's
  // throwing calls.
  EXPECT_ANY_THROW(client_->get("/healthz"));

  const Response log = client_->get("/_test/log");
  // A request answered by a fault is logged like any other, with the method it came with.
  EXPECT_NE(log.body().find(R"({"method":"GET","path":"/v0/info","body_len":0})"), std::string::npos) << log.body();
}

TEST_F(SyncServerTest, StreamAnnouncesTheHeadAnswersPingsAndClosesAPausedDevice) {
  const auto acc = create_account();
  websocket::response_type res;
  beast::error_code ec;
  // The stream is dropped at once; what counts is the refusal that the handshake left in `res`.
  client_->stream(std::nullopt, res, ec);
  EXPECT_EQ(res.result_int(), 401u);

  auto ws = client_->stream(acc.token, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  client_->post("/v0/ops", ops_body({kOp1}, kDevice), acc.token);
  beast::flat_buffer buf;
  // The first frame read has to be the one for the push, so the server sends nothing on a fresh
  // stream before it.
  ws->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"t":"head","seq":1})");
  // read appends to the buffer, so the old message has to be consumed or the next comparison would
  // see both.
  buf.consume(buf.size());
  // The stream's ping and pong are JSON text messages, not WebSocket control frames, so the frame
  // type must be text.
  ws->text(true);
  ws->write(net::buffer(sync::client_ping_text()));
  ws->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"t":"pong"})");

  client_->post("/_test/device", R"({"device_id":")" + kDevice + R"(","paused":true})");
  buf.consume(buf.size());
  // Pausing the device closes its open stream. The close arrives as the error `closed` on a read,
  // and only then does reason() hold the server's code.
  ws->read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, 4403);

  // The token is still known, so the new attempt gets 403 and DevicePaused, not the 401 of an
  // unknown bearer.
  client_->stream(acc.token, res, ec);
  EXPECT_EQ(res.result_int(), 403u);
  auto body = sync::ErrorBody::from_json(res.body());
  ASSERT_TRUE(body) << res.body();
  EXPECT_EQ(body->error.code, ApiErrorCode::DevicePaused);
}

TEST_F(SyncServerTest, StreamControlClosesTheAccountsStreamsWithItsCode) {
  const auto acc = create_account();
  websocket::response_type res;
  beast::error_code ec;
  auto ws = client_->stream(acc.token, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(client_->get("/_test/stream").body(), R"({"open":1})");
  // The code in the request is the one the stream is closed with; 4401 lies in the range WebSocket
  // leaves to applications.
  client_->post("/_test/stream", R"({"account_id":")" + acc.account_id + R"(","code":4401})");
  beast::flat_buffer buf;
  ws->read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, 4401);
}

TEST_F(SyncServerTest, RestartKeepsStateAndCertificateAndSigtermEndsIt) {
  const auto acc = create_account();
  client_->post("/v0/ops", ops_body({kOp1}, kDevice), acc.token);
  EXPECT_EQ(client_->send(http::verb::put, "/v0/blobs/kept", "sealed-bytes", acc.token).result_int(), 204u);
  const std::string fingerprint = server_->fingerprint_hex();
  // An exit status of 0 means the process ended in an orderly way and was not killed by the
  // signal.
  EXPECT_EQ(server_->stop(), 0);
  // What a run stopped mid-write leaves behind.
  std::ofstream(dir_.path() / "blobs" / "0123abcd.tmp") << "half";

  // The old process has ended before the new one starts on the same folder. The port may differ
  // this time, so the client is made anew, but with the old fingerprint: a client that pinned the
  // first run must still connect.
  server_.emplace(dir_.path());
  ASSERT_TRUE(server_->ok()) << server_->error();
  EXPECT_EQ(server_->fingerprint_hex(), fingerprint);
  client_.emplace(server_->port(), fingerprint);
  // The token from before the restart is used as it is, so this also shows that tokens are kept.
  auto page = sync::GetOpsResponseWire::from_json(client_->get("/v0/ops?after=0", acc.token).body());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->ops.size(), 1u);
  EXPECT_EQ(page->ops[0].op_id, kOp1);
  EXPECT_EQ(client_->get("/v0/blobs/kept", acc.token).body(), "sealed-bytes");
  // Opening the state clears temporary files and leaves finished blobs alone, as the read of
  // "kept" above shows.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "blobs" / "0123abcd.tmp"));
  // The device can also get a new token with its credential, which is again fill 7 as in
  // create_account, and lands in the same account.
  const Response token = client_->post("/v0/auth/device-token",
                                       R"({"device_id":")" + kDevice + R"(","device_credential":")" +
                                           credential_text(7) + R"("})");
  auto t = sync::DeviceTokenResponse::from_json(token.body());
  ASSERT_TRUE(t) << token.body();
  EXPECT_EQ(t->account_id, acc.account_id);
}

}  // namespace
}  // namespace zorvane::testing
