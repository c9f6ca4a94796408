// LAN links over loopback TLS 1.3 (P-384 device certificates):
// - 1 MiB frames (a blob chunk, plain text, and an ops frame adding one text item of 1 MiB) sent
//   through FrameLink (encoding included) beside asynchronous writes of the same encoded bytes on
//   an ssl::stream, and the encoding alone;
// - dial-to-ready of a pairing link (TCP connect + TLS handshake, pinned) beside a bare TCP
//   connect, with the median and 95th percentile of the iterations as counters.
// The receiving side runs on its own thread and discards what it reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "core/peer/conn/dial.hpp"
#include "core/peer/wire/frame.hpp"
#include "core/peer/identity.hpp"

namespace zp = zorvane::peer;
namespace zu = zorvane::base;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A listener on its own thread: TLS server handshake on every connection, then reads and drops.
class Sink {
 public:
  Sink() {
    auto id = zp::generate_peer_identity();
    host_ = std::move(*id);
    cfg_ = *zp::host_tls_config(host_.cert, host_.key);
    acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    zu::spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] tcp::endpoint addr() const { return acceptor_->local_endpoint(); }
  [[nodiscard]] const zp::Digest& fingerprint() const { return host_.fingerprint; }

 private:
  zu::Task<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_->async_accept(asio::use_awaitable);
      zu::spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  zu::Task<void> serve(tcp::socket socket) {
    zp::PeerTls tls(std::move(socket), cfg_->context());
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    std::vector<char> buf(1 << 16);
    while (!ec) co_await tls.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  zp::PeerIdentity host_;
  std::shared_ptr<zp::TlsConfig> cfg_;
  std::thread thread_;
};

std::shared_ptr<zp::LinkHub> dialling_hub() {
  static const zp::PeerIdentity self = *zp::generate_peer_identity();
  return zp::LinkHub::make(zp::LinkConfig{}, zp::LinkIdentity{self.cert, self.key});
}

template <class T>
T run(asio::io_context& io, zu::Task<T> task) {
  std::optional<T> out;
  zu::spawn(io, std::move(task), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  io.restart();
  io.run();
  return std::move(*out);
}

// A blob chunk whose frame body is about 1 MiB.
const zp::Frame& mib_frame() {
  static const zp::Frame f(zp::Frame::BlobChunk{std::vector<std::uint8_t>(786'400, 0x5a)});
  return f;
}

// A frame of about 1 MiB of plain text (no base64).
const zp::Frame& mib_text_frame() {
  static const zp::Frame f(zp::Frame::JoinApproved{std::string(1'048'000, 'x')});
  return f;
}

// An ops frame that adds one text item of 1 MiB, as LAN sync sends a large copy: multi-line text
// with a few quotes, so that the writer escapes as it does for real text.
const zp::Frame& mib_item_frame() {
  static const zp::Frame f = [] {
    std::string text;
    while (text.size() < (1u << 20)) text += "  let value = \"a line of code\"; // and a comment\n";
    text.resize(1u << 20);
    zorvane::store::PeerOp op;
    op.origin = std::string(64, 'a');
    op.epoch = 7;
    op.seq = 1;
    op.op_id = "01HZX3Q8M4V6R1T9K2B7N5C0DE";
    op.item_id = "01HZX3Q8M4V6R1T9K2B7N5C0DF";
    op.ts = 1'700'000'000'000;
    op.content = zorvane::store::AddContent{std::move(text), std::string("editor"), std::nullopt,
                                            std::string("main.rs"), std::nullopt};
    zorvane::store::OpBatch batch;
    batch.ops.push_back(std::move(op));
    return zp::Frame(zp::Frame::Ops{std::move(batch)});
  }();
  return f;
}

void send_through_link(benchmark::State& state, const zp::Frame& frame) {
  Sink sink;
  asio::io_context io;
  auto hub = dialling_hub();
  auto link = run(io, zp::open_pairing_link(hub, sink.addr(), sink.fingerprint()));
  if (!link) {
    state.SkipWithError(link.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    zp::reset_deadline(*link);
    auto sent = run(io, zp::send_frame_by_deadline(*link, frame));
    if (!sent) state.SkipWithError(sent.error().debug().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zp::encode_frame(frame)->size()));
}
void BM_FrameLinkSend1MiB(benchmark::State& state) { send_through_link(state, mib_frame()); }
BENCHMARK(BM_FrameLinkSend1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FrameLinkSend1MiBText(benchmark::State& state) { send_through_link(state, mib_text_frame()); }
BENCHMARK(BM_FrameLinkSend1MiBText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameLinkSend1MiBItem(benchmark::State& state) { send_through_link(state, mib_item_frame()); }
BENCHMARK(BM_FrameLinkSend1MiBItem)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame's encoded bytes, made once, written by asio alone.
void raw_tls_write(benchmark::State& state, const zp::Frame& frame) {
  Sink sink;
  asio::io_context io;
  auto hub = dialling_hub();
  auto cfg = *zp::peer_tls_config(hub->identity().cert, hub->identity().key, sink.fingerprint());
  auto dialed = run(io, zp::dial_pairing_link(*hub, sink.addr(), cfg));
  if (!dialed) {
    state.SkipWithError(dialed.error().message.c_str());
    return;
  }
  const std::string bytes = *zp::encode_frame(frame);
  auto& tls = *dialed->stream;
  for (auto _ : state) {
    auto ec = run(io, [&]() -> zu::Task<boost::system::error_code> {
      boost::system::error_code e;
      co_await asio::async_write(tls, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, e));
      co_return e;
    }());
    if (ec) state.SkipWithError(ec.message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
void BM_RawTlsWrite1MiB(benchmark::State& state) { raw_tls_write(state, mib_frame()); }
BENCHMARK(BM_RawTlsWrite1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RawTlsWrite1MiBText(benchmark::State& state) { raw_tls_write(state, mib_text_frame()); }
BENCHMARK(BM_RawTlsWrite1MiBText)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RawTlsWrite1MiBItem(benchmark::State& state) { raw_tls_write(state, mib_item_frame()); }
BENCHMARK(BM_RawTlsWrite1MiBItem)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encoding share of a FrameLink send.
void BM_Encode1MiBFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zp::encode_frame(mib_frame()));
}
BENCHMARK(BM_Encode1MiBFrame)->Unit(benchmark::kMillisecond);
void BM_Encode1MiBTextFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zp::encode_frame(mib_text_frame()));
}
BENCHMARK(BM_Encode1MiBTextFrame)->Unit(benchmark::kMillisecond);
void BM_Encode1MiBItemFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zp::encode_frame(mib_item_frame()));
}
BENCHMARK(BM_Encode1MiBItemFrame)->Unit(benchmark::kMillisecond);

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_DialToReady(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  auto hub = dialling_hub();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto link = run(io, zp::open_pairing_link(hub, sink.addr(), sink.fingerprint()));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!link) state.SkipWithError(link.error().message().c_str());
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_DialToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_BareTcpConnect(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    tcp::socket s(io);
    s.connect(sink.addr());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_BareTcpConnect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
