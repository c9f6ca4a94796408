// Hashing, text normalisation and id generation: the per-capture costs of the kernel.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"

namespace {

using namespace zorvane::base;

void BM_Sha256(benchmark::State& state) {
  // Built once before the timed loop, so allocating and filling the string is not measured.
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(sha256({text_bytes(data)}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// At 64 bytes the padding already needs a second SHA-256 block, so fixed costs weigh most; at 1
// MiB the per-byte speed dominates.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_NormHashText(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  // Two spaces and a CRLF surround the letters, so an argument of 64 passes 68 bytes in.
  const std::string text = "  " + std::string(static_cast<std::size_t>(state.range(0)), 'a') + "\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(norm_hash_text(key, text));
  // Counts the letters only, without the four whitespace bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NormHashText)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_NewUlid(benchmark::State& state) {
  // The clock is read inside the loop, so its cost is part of each measured id.
  for (auto _ : state) benchmark::DoNotOptimize(new_ulid(now_ms()));
}
BENCHMARK(BM_NewUlid);

}  // namespace

BENCHMARK_MAIN();
