// Throughput of the JSON core on a typical cloud item: writing, counting, reading, and reading a
// tagged frame (two passes over its text).
#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "base/json_test_records.hpp"

namespace {

fixture::SyncItem sample_item() {
  fixture::SyncItem item;
  item.id = "01HZX3Q8M4V6R1T9K2B7N5C0DE";
  item.size = 123456789;
  item.blob_id = "blob-0001";
  item.hash.assign(1024, 0xA5);
  item.head.fill(0x3C);
  for (int i = 0; i < 8; ++i) item.blob_ids.push_back("blob-" + std::to_string(i) + " with \"quotes\"\tand tabs");
  item.created_at = 1'700'000'000'000;
  return item;
}

void BM_WriteItem(benchmark::State& state) {
  const auto item = sample_item();
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(zj::write_json(out, item));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteItem);

void BM_SizeItem(benchmark::State& state) {
  const auto item = sample_item();
  for (auto _ : state) benchmark::DoNotOptimize(zj::json_size(item));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zj::json_size(item)));
}
BENCHMARK(BM_SizeItem);

void BM_ReadItem(benchmark::State& state) {
  const std::string text = *zj::to_json(sample_item());
  for (auto _ : state) benchmark::DoNotOptimize(zj::from_json<fixture::SyncItem>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadItem);

void BM_ReadTaggedFrame(benchmark::State& state) {
  const std::string text = R"({"pad":")" + std::string(4096, 'x') + R"(","t":"hello","port":4242,"name":"desk"})";
  for (auto _ : state) benchmark::DoNotOptimize(zj::from_json<fixture::Frame>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTaggedFrame);

}  // namespace

BENCHMARK_MAIN();
