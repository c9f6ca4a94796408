// The cost of LAN framing over the JSON core: a 4 MiB ops frame and a ping, encoded with their
// length prefix and read back as frames, beside the JSON core writing and reading the same
// OpBatch body alone.
#include <benchmark/benchmark.h>

#include <string>

#include "core/peer/wire/frame.hpp"
#include "base/json.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zj = zorvane::json;

namespace {

// About 4 MiB of operations of 1 KiB of text each, as one part of split_op_batch.
const zs::OpBatch& big_batch() {
  static const zs::OpBatch batch = [] {
    zs::OpBatch b;
    std::uint64_t charge = 0;
    for (std::uint64_t seq = 1;; ++seq) {
      zs::PeerOp op;
      op.origin = std::string(64, 'a');
      op.epoch = 7;
      op.seq = seq;
      op.op_id = "01HZX3Q8M4V6R1T9K2B7N5C0DE";
      op.item_id = "01HZX3Q8M4V6R1T9K2B7N5C0DF";
      op.ts = 1'700'000'000'000;
      op.content = zs::AddContent{std::string(1024, 'x') + "\"quoted\"\n", std::string("firefox"), std::nullopt,
                                  std::string("A page"), std::nullopt};
      const std::uint64_t size = zs::serialize_counted(op) + 1;
      if (charge + size > zp::kOpBatchPartLimit) break;
      charge += size;
      b.ops.push_back(std::move(op));
    }
    return b;
  }();
  return batch;
}

void BM_EncodeOpsFrame(benchmark::State& state) {
  const zp::Frame frame(zp::Frame::Ops{big_batch()});
  std::size_t n = 0;
  for (auto _ : state) {
    auto bytes = zp::encode_frame(frame);
    n = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeOpsFrame)->Unit(benchmark::kMillisecond);

// Into a fresh string each time, as encode_frame builds a fresh buffer.
void BM_WriteOpBatchJson(benchmark::State& state) {
  const auto& batch = big_batch();
  std::size_t n = 0;
  for (auto _ : state) {
    auto out = zj::to_json(batch);
    n = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_WriteOpBatchJson)->Unit(benchmark::kMillisecond);

void BM_DecodeOpsFrame(benchmark::State& state) {
  const std::string body = zp::encode_frame(zp::Frame::Ops{big_batch()})->substr(4);
  for (auto _ : state) benchmark::DoNotOptimize(zp::Frame::from_json(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeOpsFrame)->Unit(benchmark::kMillisecond);

void BM_ReadOpBatchJson(benchmark::State& state) {
  const std::string body = *zj::to_json(big_batch());
  for (auto _ : state) benchmark::DoNotOptimize(zj::from_json<zs::OpBatch>(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadOpBatchJson)->Unit(benchmark::kMillisecond);

void BM_EncodePing(benchmark::State& state) {
  const zp::Frame ping(zp::Frame::Ping{});
  for (auto _ : state) benchmark::DoNotOptimize(zp::encode_frame(ping));
}
BENCHMARK(BM_EncodePing);

void BM_DecodePing(benchmark::State& state) {
  const std::string body = R"({"t":"ping"})";
  for (auto _ : state) benchmark::DoNotOptimize(zp::Frame::from_json(body));
}
BENCHMARK(BM_DecodePing);

// The tagged read keeps "t" anywhere, so it walks the object twice; this is the one-pass read of
// the same members, for comparison.
void BM_ReadPingJson(benchmark::State& state) {
  const std::string body = R"({"t":"ping"})";
  for (auto _ : state) benchmark::DoNotOptimize(zj::parse(body));
}
BENCHMARK(BM_ReadPingJson);

}  // namespace

BENCHMARK_MAIN();
