// Verifying an update package: the signature check of a 100 MiB package against BLAKE2b-512 of the
// same bytes alone, which is the check's own hashing (the signature covers that digest).
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/update/minisign.hpp"
#include "core/update/test_signer.hpp"

namespace {

using namespace zorvane::update;

constexpr std::size_t kPackageBytes = 100u << 20;

struct Package {
  std::vector<std::uint8_t> bytes;
  PublicKey key;
  std::string signature;

  // The signer lives only in the constructor; what stays is the bytes, the signature and the
  // public key, read back from its text form.
  Package() : bytes(kPackageBytes) {
    testing::Signer signer;
    // A fixed seed gives the same package on every run. The seed array is a temporary that lasts
    // until the call returns.
    randombytes_buf_deterministic(bytes.data(), bytes.size(), std::array<unsigned char, 32>{7}.data());
    testing::Signer::Options o;
    // The version here matches the one BM_VerifyPackage passes in; change both together.
    o.trusted = "timestamp:1\tfile:zorvane.tar.gz\tversion:1.3.0";
    signature = signer.sign(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), o);
    key = *parse_public_key(signer.public_key_text());
  }
};

const Package& package() {
  // Made once on first use, ahead of the timing loops, and shared by both benchmarks, so they hash
  // the same 100 MiB.
  static const Package p;
  return p;
}

void BM_VerifyPackage(benchmark::State& state) {
  const Package& p = package();
  for (auto _ : state) {
    auto ok = verify_release_bytes(p.key, p.signature, p.bytes, "1.3.0");
    if (!ok) state.SkipWithError("the package did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPackageBytes));
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond);

void BM_Blake2b512(benchmark::State& state) {
  const Package& p = package();
  std::array<unsigned char, 64> digest{};
  for (auto _ : state) {
    // A 64-byte output and no key make this plain BLAKE2b-512, the hash the signature check is
    // measured against.
    crypto_generichash(digest.data(), digest.size(), p.bytes.data(), p.bytes.size(), nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPackageBytes));
}
BENCHMARK(BM_Blake2b512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
