// LAN sessions between two nodes in one process over loopback TLS 1.3:
// - catch-up: B holds none of A's 10,000 texts; from B's dial to B holding them all, in ops/s,
//   beside the same ops moved by the store jobs alone (reconcile on A, apply on B, no network);
// - copy to committed: a text captured on A until B's store holds it, median and 95th percentile
//   as counters, beside one frame's round trip on a raw TLS link between the same identities;
// - handshake: B 100 roster versions behind A, from B's dial to both holding the session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "core/peer/conn/tls_config.hpp"
#include "core/peer/wire/frame.hpp"
#include "core/peer/identity.hpp"
#include "core/peer/node.hpp"
#include "core/peer/session.hpp"
#include "core/peer/sync_jobs.hpp"
#include "core/store/history/capture.hpp"
#include "core/store/classify.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/store.hpp"
#include "core/store/history/search.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A failed search counts as 0, which the loop waiting for kOps items takes as "not there yet" and
// polls again.
std::uint64_t item_total(zs::Store& store) {
  zs::SearchQuery q;
  auto page = store.search(q);
  return page ? page->total : 0;
}

// The directory name is fixed by the caller's tag, so it is emptied first; otherwise the items and
// roster of an earlier run would still be there.
struct Node {
  Node(zu::Runtime& rt, const fs::path& dir, const std::string& ulid) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = *zs::open_store(dir, zs::LocalDevice{ulid, "bench", "linux"},
                            [](const fs::path& p) { return zs::dir_probe(p); });
    store->set_platform(zs::build_platform_index());
    node = *zp::PeerNode::open(rt.executor(), rt.blocking(), store, secrets, zp::LinkConfig{});
  }
  // When a Node is part of a Pair, ~Pair has already stopped it, so stop() is called a second time
  // here and has to allow that.
  ~Node() { node->stop(); }
  zorvane::platform::MemoryCredentialStore secrets;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zp::PeerNode> node;
};

// A and B in one group; A listens on loopback.
struct Pair {
  // The order matters: A creates the group, then adds B by its certificate, and only then does B
  // join with A's signed versions, which by now include its own membership. Both nodes leave the
  // constructor with the same two versions and no connection; dial() is a separate step so that
  // callers can prepare the stores or the roster first.
  explicit Pair(zu::Runtime& rt, const std::string& tag)
      : a(rt, fs::temp_directory_path() / ("zorvane-bench-a-" + tag), "01HAAAAAAAAAAAAAAAAAAAAAAA"),
        b(rt, fs::temp_directory_path() / ("zorvane-bench-b-" + tag), "01HBBBBBBBBBBBBBBBBBBBBBBB") {
    (void)a.node->create_group();
    (void)a.node->add_member(b.node->roster()->identity().cert, "b", "linux");
    (void)b.node->roster()->join(a.node->signed_roster_versions());
    // Port 0 lets the system pick a free port, which dial() reads back from the acceptor. It
    // listens from here on, so a dial that comes before the accept loop first runs waits in the
    // backlog.
    acceptor = std::make_shared<tcp::acceptor>(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    zu::spawn(rt.executor(), zp::accept_loop(a.node, rt.blocking(), acceptor), asio::detached);
  }
  // Returns at once, and the session comes up on the run-time's threads. Callers learn of it by
  // polling is_connected() or B's item total.
  void dial(zu::Runtime& rt) {
    auto at = acceptor->local_endpoint();
    zu::spawn(rt.executor(),
              zp::dial_member_session(b.node, rt.blocking(), at, a.node->roster()->self_id()), asio::detached);
  }
  // Sessions end on the stop and are given time to close before the run-time goes.
  ~Pair() {
    // Both nodes are stopped before the wait, and the members are destroyed only after this body,
    // so each side still exists while the other closes. The run-time must still be running here,
    // which is why the benchmarks keep the Pair in an inner block and call rt.shutdown() after it.
    a.node->stop();
    b.node->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Node a, b;
  std::shared_ptr<tcp::acceptor> acceptor;
};

// The result is dropped, so a text that was not stored shows only in the item total. Callers put a
// running number in the text to keep each one different.
void ingest(zs::Store& store, const std::string& text) {
  zs::ClipCapture c;
  c.text.assign(text.begin(), text.end());
  (void)store.ingest_clip(c, 0, true);
}

// Number of texts captured on A, and also the total that B, which starts empty, must reach.
constexpr int kOps = 10000;

// Keeps its own sum of seconds beside the library's clock, because the ops/s counter is worked out
// from it.
void BM_CatchUpOverTls(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zu::Runtime rt(2, 2);
    {
      Pair p(rt, "catchup");
      // All the texts are on A before the dial, so the session finds the whole backlog waiting and
      // nothing is captured while the clock runs.
      for (int i = 0; i < kOps; ++i) ingest(*p.a.store, "catch-up text " + std::to_string(i));
      state.ResumeTiming();
      const auto t0 = Clock::now();
      p.dial(rt);
      while (item_total(*p.b.store) < kOps) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // B's total is polled every 2 ms, so the time can run over by about one pause and one
      // search, little beside 10,000 ops.
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      // Stop the clock inside the block: the Pair's destructor at its end sleeps for 500 ms.
      state.PauseTiming();
    }
    rt.shutdown();
    state.ResumeTiming();
  }
  // Already a rate, so a plain counter without a rate flag: one iteration of 10,000 ops in 0.5 s
  // gives 20,000.
  state.counters["ops_per_s"] = benchmark::Counter(kOps * static_cast<double>(state.iterations()) / seconds);
}
BENCHMARK(BM_CatchUpOverTls)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same ops with the session's store jobs called directly, batch by batch.
void BM_CatchUpStoreOnly(benchmark::State& state) {
  // The Pair is never dialled here. Its nodes only supply the stores, the rosters and the ids that
  // the jobs take.
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zu::Runtime rt(1, 1);
    {
      Pair p(rt, "store");
      for (int i = 0; i < kOps; ++i) ingest(*p.a.store, "catch-up text " + std::to_string(i));
      const auto a_id = p.a.node->roster()->self_id();
      const auto b_id = p.b.node->roster()->self_id();
      state.ResumeTiming();
      const auto t0 = Clock::now();
      // Empty for the first batch; after that, each apply is handed the acks that the one before
      // it returned.
      std::vector<zs::StreamState> acks;
      for (;;) {
        // B's states are read anew in each round, so that A's answer carries on after the batch
        // just applied.
        auto b_states = zp::stream_states_job(*p.b.store, *p.b.node->roster(), a_id);
        auto out = zp::reconcile_job(*p.a.store, *p.a.node->roster(), b_id, zs::ReconcileMsg{**b_states});
        // Two levels can be empty, the job's result and the value inside it. Both end the loop
        // just as an answer without ops does, and the total checked after the loop tells a
        // finished run from one cut short.
        if (!out || !*out || (*out)->ops.empty()) break;
        const bool more = (*out)->more;
        auto batch = zs::CheckedOpBatch::check(zs::OpBatch{std::move((*out)->ops), more}, std::nullopt).value();
        auto applied = zp::apply_batch_job(*p.b.store, *p.b.node->roster(), a_id, batch, acks);
        if (!applied || !*applied) break;
        acks = std::move((*applied)->acks);
        if (!more) break;
      }
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      state.PauseTiming();
      if (item_total(*p.b.store) < kOps) state.SkipWithError("the store jobs did not move every op");
    }
    rt.shutdown();
    state.ResumeTiming();
  }
  state.counters["ops_per_s"] = benchmark::Counter(kOps * static_cast<double>(state.iterations()) / seconds);
}
BENCHMARK(BM_CatchUpStoreOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One Pair and one session serve all the iterations, so connecting is not part of any sample.
void BM_CopyToCommitted(benchmark::State& state) {
  zu::Runtime rt(2, 2);
  std::vector<double> ms;
  {
    Pair p(rt, "copy");
    p.dial(rt);
    const auto wait_until = Clock::now() + std::chrono::seconds(10);
    while (!p.a.node->is_connected(p.b.node->roster()->self_id()) && Clock::now() < wait_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked again because the wait ends either on a session or after ten seconds.
    if (!p.a.node->is_connected(p.b.node->roster()->self_id())) {
      state.SkipWithError("no session");
      // Once the run is marked as skipped, this loop's body is not entered.
      for (auto _ : state) {
      }
      return;
    }
    int n = 0;
    for (auto _ : state) {
      // Must be read before the capture. Taken after it, the total might already include the new
      // text, and the wait below would look for a change that had already happened.
      const auto before = item_total(*p.b.store);
      const auto t0 = Clock::now();
      ingest(*p.a.store, "copied for timing " + std::to_string(n++));
      while (item_total(*p.b.store) == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Covers the capture on A, the trip and the commit on B, plus up to about 200 microseconds
      // of polling pause.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  rt.shutdown();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    // With 50 samples the index is 50 * 95 / 100 = 47, the third largest value. The min keeps the
    // index inside the vector.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
}
BENCHMARK(BM_CopyToCommitted)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

// One ping frame written and echoed back over TLS 1.3 on loopback, with the nodes' own TLS setups
// (A's server side, B's client side pinning A): the floor under a copy's trip.
void BM_FrameRoundTrip(benchmark::State& state) {
  zu::Runtime rt(1, 1);
  std::vector<double> ms;
  {
    // Used only for its identities and TLS setups. It is never dialled, and the frames go over a
    // separate acceptor because the Pair's own is served by accept_loop.
    Pair p(rt, "frame");
    // Only blocking calls are made on the sockets below, so this context is never run.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto& b_id = p.b.node->roster()->identity();
    auto client_cfg = zp::peer_tls_config(b_id.cert, b_id.key, p.a.node->roster()->self_id());
    auto server_cfg = p.a.node->links()->host_tls();
    if (!client_cfg || !server_cfg) {
      state.SkipWithError("no TLS setup");
      for (auto _ : state) {
      }
      return;
    }
    // Serves a single connection and leaves its loop on the first error, which is how the client's
    // close ends the thread.
    std::thread echo([&] {
      asio::ssl::stream<tcp::socket> s(acceptor.accept(), server_cfg->context());
      boost::system::error_code ec;
      s.handshake(asio::ssl::stream_base::server, ec);
      std::vector<std::uint8_t> buf(4096);
      while (!ec) {
        std::array<std::uint8_t, 4> len{};
        asio::read(s, asio::buffer(len), ec);
        if (ec) break;
        // A frame starts with its body length in four bytes, highest first: 00 00 01 02 is 1 * 256
        // + 2 = 258 bytes to follow.
        const std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
        buf.resize(n);
        asio::read(s, asio::buffer(buf), ec);
        if (ec) break;
        // The length and the body go back in one write, so the client receives the same bytes it
        // sent.
        std::array<asio::const_buffer, 2> out{asio::buffer(len), asio::buffer(buf)};
        asio::write(s, out, ec);
      }
    });
    asio::ssl::stream<tcp::socket> c(io, (*client_cfg)->context());
    c.lowest_layer().connect(acceptor.local_endpoint());
    // Without this, Nagle's algorithm could hold back a small frame while waiting for an
    // acknowledgement, and that delay would be counted as part of the trip.
    c.lowest_layer().set_option(tcp::no_delay(true));
    // The server name travels in the client's first handshake message, so it has to be set before
    // handshake().
    SSL_set_tlsext_host_name(c.native_handle(), zp::kPeerServerName);
    c.handshake(asio::ssl::stream_base::client);
    const std::string frame = *zp::encode_frame(zp::Frame{zp::Frame::Ping{}});
    // As long as the frame sent, so the read below returns exactly when the whole echo is in.
    std::string back(frame.size(), '\0');
    for (auto _ : state) {
      const auto t0 = Clock::now();
      asio::write(c, asio::buffer(frame));
      asio::read(c, asio::buffer(back));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    boost::system::error_code ignored;
    // The echo thread sits in a blocking read until the connection ends, so close first and join
    // afterwards. The join must come before the block ends, as the thread uses the acceptor and
    // the server setup by reference.
    c.shutdown(ignored);
    c.lowest_layer().close(ignored);
    echo.join();
  }
  rt.shutdown();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    // For 200 samples this is index 190, the tenth largest.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
}
BENCHMARK(BM_FrameRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// B holds A's first two versions; A then signed 100 more. Timed from B's dial until both nodes hold
// the session: TLS, the hello, B catching up on 100 versions (7 roster frames) and registration.
void BM_HandshakeChains100Apart(benchmark::State& state) {
  // Made once, before the loop, and reused in each iteration, so creating 100 identities is never
  // timed.
  static const std::vector<zp::PeerIdentity> others = [] {
    std::vector<zp::PeerIdentity> v;
    for (int i = 0; i < 100; ++i) v.push_back(zp::generate_peer_identity().value());
    return v;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    zu::Runtime rt(2, 2);
    {
      Pair p(rt, "handshake");  // B holds versions 1 and 2
      // B has already joined, so these additions reach only A's chain: A ends at 2 + 100 = 102
      // versions and B stays at 2.
      for (const auto& o : others) (void)p.a.node->add_member(o.cert, "other", "linux");
      const auto b_id = p.b.node->roster()->self_id();
      const auto a_id = p.a.node->roster()->self_id();
      state.ResumeTiming();
      p.dial(rt);
      const auto until = Clock::now() + std::chrono::seconds(30);
      // Both sides have to report the session, as one may register it before the other. The limit
      // of 30 seconds keeps a failed handshake from hanging the run.
      while (!(p.a.node->is_connected(b_id) && p.b.node->is_connected(a_id)) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      state.PauseTiming();
      // Equal heads show that B did catch up. The wait above also ends on its time limit, and this
      // check catches a run in which the roster was not brought level.
      if (p.b.node->roster()->head() != p.a.node->roster()->head()) state.SkipWithError("the chains did not meet");
    }
    rt.shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandshakeChains100Apart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
