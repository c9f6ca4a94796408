// The sync-server client against the test sync server on loopback: pushing batches of 100 text
// adds and pulling pages of 500, each beside a raw Beast HTTPS round trip of the same bytes (one
// connection per request, as the client opens them); and a request's time with the pinned and with
// the chain-verified TLS configuration; 4 MiB blobs fetched and sent over kept connections, one or
// four at a time, beside Beast alone. The test server runs as its own process in a fresh folder.
//
// Run: build/bench/bench/bench_sync_client (the server program is found beside it, or through
// ZORVANE_TEST_SYNC_SERVER).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <future>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/async.hpp"
#include "core/sync/endpoints.hpp"
#include "base/encoding.hpp"
#include "proto/sync_item.hpp"
#include "testing/sync_server/test_server_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace zs = zorvane::sync;
using namespace std::chrono_literals;

// Drives one task to its end on an io_context of its own, on the calling thread: io.run() returns
// once the task has completed and no work is left. An exception from the task is rethrown in the
// completion handler, so it leaves io.run() and reaches the caller before the empty `out` would be
// dereferenced.
template <class T>
T run(zorvane::base::Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  zorvane::base::spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// A valid id (26 Crockford base32 characters, the first "0", `kind` one of the alphabet's letters)
// numbered n.
std::string id_of(char kind, std::uint64_t n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string s(26, '0');
  s[1] = kind;
  // Writes n in base 32 from the right and stops when nothing is left, so the upper places stay
  // '0': n = 33 ends in "11". Positions 0 and 1 are out of the loop's reach, and the 24 places it
  // has hold 120 bits, more than a 64-bit n needs.
  for (int i = 25; i >= 2 && n > 0; --i, n /= 32) s[static_cast<std::size_t>(i)] = kAlphabet[n % 32];
  return s;
}

const std::string kDevice = id_of('D', 1);

// One server, one account and one operation counter shared by the benchmarks, so the server's log
// and blobs carry over from one to the next. next_op is a plain integer: batch() must be called
// from one thread at a time.
struct World {
  std::filesystem::path dir;
  std::optional<zorvane::testing::TestSyncServer> server;
  std::optional<zs::ApiClient> pinned;
  std::optional<zs::ApiClient> verified;
  std::string token;
  std::uint64_t next_op = 1;

  // The steps build on each other: the clients need the running server's address and fingerprint,
  // and the token comes from the account created last, over the raw path and without a bearer, as
  // none exists yet.
  World() {
    dir = std::filesystem::temp_directory_path() / ("zorvane-bench-sync-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    server.emplace(dir);
    if (!server->ok()) throw std::runtime_error("test server: " + server->error());
    auto fp = zorvane::base::decode_hex_digest(server->fingerprint_hex());
    pinned.emplace(*zs::ApiClient::create(server->base_url(), *fp, 30s));
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    // Created without a fingerprint, this client goes by the certificate chain. OpenSSL takes its
    // default certificate file from SSL_CERT_FILE, which is why the variable is set to the test CA
    // before this call.
    verified.emplace(*zs::ApiClient::create(server->base_url(), std::nullopt, 30s));
    std::array<std::uint8_t, 32> cred{};
    cred.fill(7);
    const std::string body = R"({"device":{"id":")" + kDevice + R"(","name":"bench","platform":"linux"},)" +
                             R"("device_credential":")" + zorvane::base::base64url_encode(cred) + R"("})";
    auto text = raw_round_trip(http::verb::post, "/v0/accounts", body, std::nullopt);
    auto session = zs::DeviceSessionResponse::from_json(text);
    if (!session) throw std::runtime_error("account: " + text);
    token = session->token;
  }
  ~World() {
    // The server works in this folder, so it goes first and the folder after it.
    server.reset();
    std::filesystem::remove_all(dir);
  }

  // 100 text adds with fresh ids, items of a short sealed text.
  std::vector<zs::OpWire> batch(std::size_t n) {
    std::vector<zs::OpWire> ops;
    for (std::size_t i = 0; i < n; ++i) {
      // The counter runs on across calls, so no two batches repeat an id. An operation and its
      // item carry the same number under the letters P and E: for k = 1 both ids end in "1" and
      // differ in their second character.
      const std::uint64_t k = next_op++;
      zorvane::proto::SyncItem item;
      item.id = id_of('E', k);
      item.kind = zorvane::proto::ItemKind::Text;
      item.hash.assign(32, static_cast<std::uint8_t>(k));
      item.device_id = kDevice;
      item.created_at = 1'700'000'000'000 + static_cast<std::int64_t>(k);
      item.size = 300;
      item.payload.assign(400, 0x5A);
      item.payload[0] = 0;
      item.preview.assign(160, 0x3C);
      item.preview[0] = 0;
      auto item_json = zorvane::json::to_json(item);
      ops.push_back(zs::OpWire{id_of('P', k), kDevice, item.created_at, zs::OpType::Add, item.id,
                               zorvane::json::parse(*item_json).value()});
    }
    return ops;
  }

  // One HTTPS request on a fresh connection with Beast alone; the answer's body.
  std::string raw_round_trip(http::verb method, const std::string& target, const std::string& body,
                             const std::optional<std::string>& bearer) {
    // Context, TLS set-up and connection are made anew per call, so their cost is part of what the
    // raw benchmarks time. The HTTP status is not looked at: callers judge the body.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(io, tls);
    beast::get_lowest_layer(s).connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
    s.handshake(asio::ssl::stream_base::client);
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server->port()));
    req.set(http::field::user_agent, "bench");
    if (bearer) req.set(http::field::authorization, "Bearer " + *bearer);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // 1 GiB. Beast's own limit for a response body is 8 MiB, beyond which the read fails.
    parser.body_limit(1u << 30);
    http::read(s, buf, parser);
    beast::error_code ignored;
    beast::get_lowest_layer(s).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    return parser.get().body();
  }
};

// Built on first use and destroyed at program exit, so the server starts only when a benchmark
// runs. The benchmarks fetch it ahead of their timing loop, which keeps the start-up out of the
// figures.
World& world() {
  static World w;
  return w;
}

void BM_PushOps100(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    auto ops = w.batch(100);
    state.ResumeTiming();
    // The client's own work on the operations, from OpWire to request body, counts here;
    // BM_RawPushOps100 writes its body while the clock is paused.
    auto r = run(zs::push_ops(*w.pinned, w.token, std::move(ops)));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
// Real time, because the server is another process: this process's CPU time would leave out the
// server's work and the wait for its answer.
BENCHMARK(BM_PushOps100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPushOps100(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    auto body = zs::write_post_ops_request(w.batch(100));
    state.ResumeTiming();
    auto text = w.raw_round_trip(http::verb::post, "/v0/ops", *body, w.token);
    // The parse stands in for a status check, since raw_round_trip returns an error's body just
    // like a good one.
    if (!zs::PostOpsResponse::from_json(text)) state.SkipWithError(text.c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RawPushOps100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pulls read the first 500 operations of the log, pushed once.
void ensure_log(World& w) {
  // The library may call a benchmark function several times to settle its iteration count; the
  // flag keeps the log from being filled again each time. Five batches of 100 make one full page
  // of 500.
  static bool done = false;
  if (done) return;
  done = true;
  for (int i = 0; i < 5; ++i) (void)run(zs::push_ops(*w.pinned, w.token, w.batch(100)));
}

void BM_PullOps500(benchmark::State& state) {
  World& w = world();
  ensure_log(w);
  for (auto _ : state) {
    auto r = run(zs::pull_ops(*w.pinned, w.token, 0, 500, {}));
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_PullOps500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPullOps500(benchmark::State& state) {
  World& w = world();
  ensure_log(w);
  for (auto _ : state) {
    // The answer stays plain text and is not parsed, so no decoding is in this figure.
    auto text = w.raw_round_trip(http::verb::get, "/v0/ops?after=0&limit=500", {}, w.token);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_RawPullOps500)->Unit(benchmark::kMillisecond)->UseRealTime();

// A /healthz request on a fresh connection: mostly the TLS handshake.
void health(benchmark::State& state, const zs::ApiClient& client) {
  for (auto _ : state) {
    // The coroutine reaches `client` through the lambda object, which must therefore outlive it.
    // The temporary lasts until the end of this full expression, and run() returns only after the
    // task is done.
    auto r = run([&]() -> zorvane::base::Task<bool> {
      auto response = co_await zs::send_judged(client, client.request(zs::Verb::get, "/healthz"));
      if (!response) co_return false;
      auto body = co_await zs::read_api_body(*response, 16);
      co_return body && *body == std::optional<std::string>("ok");
    }());
    if (!r) state.SkipWithError("health check failed");
  }
}
void BM_HandshakePinned(benchmark::State& state) { health(state, *world().pinned); }
BENCHMARK(BM_HandshakePinned)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_HandshakeVerified(benchmark::State& state) { health(state, *world().verified); }
BENCHMARK(BM_HandshakeVerified)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 4 MiB blob (one sealed block's size) fetched again and again over loopback: `connections`
// kept connections side by side with Beast alone, one thread each, beside the client with as many
// requests in flight on a four-thread io_context. Bytes per second count the bodies.
constexpr std::size_t kBlobBytes = 4u << 20;
const std::string kBlobId = id_of('B', 1);

void ensure_blob(World& w) {
  static bool done = false;
  if (done) return;
  done = true;
  auto r = run(zs::put_blob(*w.pinned, w.token, kBlobId, std::string(kBlobBytes, '\x5a')));
  if (!r) throw std::runtime_error("blob put: " + r.error().message());
}

// One TLS connection that stays open between requests, for one thread at a time. io and tls are
// declared ahead of the stream that uses them, so they are destroyed after it.
struct KeptConnection {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<beast::ssl_stream<beast::tcp_stream>> s;
  beast::flat_buffer buf;
  explicit KeptConnection(std::uint16_t port) {
    tls.set_verify_mode(asio::ssl::verify_none);
    // A stream takes its verify mode from the context when it is made, so it is built only after
    // the mode is set; hence the optional.
    s.emplace(io, tls);
    beast::get_lowest_layer(*s).connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    beast::get_lowest_layer(*s).socket().set_option(asio::ip::tcp::no_delay(true));
    s->handshake(asio::ssl::stream_base::client);
  }
  std::size_t get(const std::string& target, const std::string& bearer, std::uint16_t port) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::authorization, "Bearer " + bearer);
    http::write(*s, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1u << 30);
    // buf belongs to the connection rather than to the call, since a read can take in more bytes
    // than the current response, and those must be there for the next.
    http::read(*s, buf, parser);
    return parser.get().body().size();
  }
};

void BM_RawBlobGet(benchmark::State& state) {
  World& w = world();
  ensure_blob(w);
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<KeptConnection>> conns;
  for (std::size_t i = 0; i < n; ++i) conns.push_back(std::make_unique<KeptConnection>(w.server->port()));
  const std::string target = "/v0/blobs/" + kBlobId;
  for (auto _ : state) {
    // Threads are started and joined inside the timed loop, so their cost is in the figure. Each
    // has a connection to itself; the flag is the one thing they write in common, hence atomic.
    std::vector<std::thread> threads;
    std::atomic<bool> short_body{false};
    for (auto& c : conns) {
      threads.emplace_back([&, c = c.get()] {
        if (c->get(target, w.token, w.server->port()) != kBlobBytes) short_body = true;
      });
    }
    for (auto& t : threads) t.join();
    if (short_body) state.SkipWithError("short blob body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kBlobBytes));
}
// Process CPU time, as the transfers run on worker threads that the main thread's CPU clock would
// miss; the server's CPU time is in neither.
BENCHMARK(BM_RawBlobGet)->ArgName("connections")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ClientBlobGet(benchmark::State& state) {
  World& w = world();
  ensure_blob(w);
  const auto n = static_cast<std::size_t>(state.range(0));
  const int nthreads = static_cast<int>(state.range(1));
  asio::io_context io(nthreads);
  // Without the guard, run() would return as soon as the context had nothing to do, and the
  // threads would be gone before the first request or between iterations.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < nthreads; ++i) threads.emplace_back([&io] { io.run(); });
  const zs::ApiClient& client = *w.pinned;
  // Coroutines made from this lambda read its captures through it, so it has to outlive them: it
  // is declared outside the loop, and the loop waits for all its futures. A failed request yields
  // 0, which is then reported as a short body.
  auto one = [&client, &w]() -> zorvane::base::Task<std::size_t> {
    auto response = co_await zs::send_request(client, client.request(zs::Verb::get, "/v0/blobs/" + kBlobId, w.token));
    if (!response) co_return 0;
    auto body = co_await zs::read_body(*response, kBlobBytes);
    co_return body && *body ? (*body)->size() : 0;
  };
  for (auto _ : state) {
    std::vector<std::future<std::size_t>> got;
    for (std::size_t i = 0; i < n; ++i) got.push_back(zorvane::base::spawn(io, one(), asio::use_future));
    for (auto& f : got) {
      if (f.get() != kBlobBytes) state.SkipWithError("short blob body");
    }
  }
  // Only with the guard gone can run() return, so a join before this would wait forever.
  work.reset();
  for (auto& t : threads) t.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kBlobBytes));
}
BENCHMARK(BM_ClientBlobGet)->ArgNames({"in_flight", "threads"})->Args({1, 1})->Args({1, 4})->Args({4, 1})->Args({4, 4})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Blobs of the same size sent under fresh ids, with the client, `in_flight` requests side by side
// on a four-thread io_context.
void BM_ClientBlobPut(benchmark::State& state) {
  World& w = world();
  ensure_blob(w);
  const auto n = static_cast<std::size_t>(state.range(0));
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  const zs::ApiClient& client = *w.pinned;
  const auto body = std::make_shared<const std::string>(kBlobBytes, '\x5a');
  // Starts at 2 because number 1 is the blob that ensure_blob stores.
  std::uint64_t next = 2;
  for (auto _ : state) {
    std::vector<std::future<bool>> got;
    for (std::size_t i = 0; i < n; ++i) {
      auto one = [&client, &w, body](std::string id) -> zorvane::base::Task<bool> {
        auto r = co_await zs::put_blob(client, w.token, std::move(id), *body);
        co_return r.has_value();
      };
      got.push_back(zorvane::base::spawn(io, one(id_of('B', next++)), asio::use_future));
    }
    for (auto& f : got) {
      if (!f.get()) state.SkipWithError("blob put failed");
    }
  }
  work.reset();
  for (auto& t : threads) t.join();
  // With 4 in flight, one iteration counts 4 x 4 MiB = 16 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kBlobBytes));
}
BENCHMARK(BM_ClientBlobPut)->ArgName("in_flight")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
