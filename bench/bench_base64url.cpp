// The base64url coders on one blob chunk (256 KiB): libsodium's constant-time ones, kept for
// secrets, beside the table-driven ones the chunk frames use. Bytes per second of binary data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.hpp"

namespace zu = zorvane::base;

namespace {

constexpr std::size_t kChunk = 262'144;

// A linear congruential generator with a fixed seed, so each run codes the same bytes. The
// unsigned arithmetic wraps by definition, and the byte is taken from bits 16 to 23 because the
// lowest bits of such a generator repeat after very short periods.
std::vector<std::uint8_t> chunk_bytes() {
  std::vector<std::uint8_t> b(kChunk);
  std::uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

void BM_DecodeConstantTime(benchmark::State& state) {
  const std::string text = zu::base64url_encode(chunk_bytes());
  for (auto _ : state) benchmark::DoNotOptimize(zu::base64url_decode(text));
  // Counts the binary size, not the longer text, so decoders and encoders can be compared
  // directly: 1,000 iterations count as 262,144,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_DecodeConstantTime);

void BM_DecodeBulk(benchmark::State& state) {
  // The same text as in BM_DecodeConstantTime, so the two decoders differ only in the call
  // measured.
  const std::string text = zu::base64url_encode(chunk_bytes());
  for (auto _ : state) benchmark::DoNotOptimize(zu::base64url_decode_bulk(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_DecodeBulk);

void BM_EncodeConstantTime(benchmark::State& state) {
  const auto bytes = chunk_bytes();
  // Allocated once before the loop, so the encoders are timed without an allocation of their
  // output string.
  std::string out(zu::base64url_len(kChunk), '\0');
  for (auto _ : state) {
    zu::base64url_encode_to(bytes, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_EncodeConstantTime);

void BM_EncodeBulk(benchmark::State& state) {
  const auto bytes = chunk_bytes();
  std::string out(zu::base64url_len(kChunk), '\0');
  for (auto _ : state) {
    zu::base64url_encode_bulk_to(bytes, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_EncodeBulk);

}  // namespace

BENCHMARK_MAIN();
