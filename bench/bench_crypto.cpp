// Sealing and opening throughput beside libsodium's raw XChaCha20-Poly1305 measured in the same
// run: envelopes of item-payload sizes, whole text items (JSON and content hash included), and a
// 32 MiB media stream cut into 4 MiB chunks (the opener also hashes the plaintext).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/item_seal.hpp"
#include "crypto/media.hpp"

namespace {

namespace zc = zorvane::crypto;
using zorvane::Key32;

constexpr std::uint64_t kStreamBytes = 32ull << 20;
constexpr std::uint32_t kChunk = 4u << 20;
const std::string kItemId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

Key32 bench_key() {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

std::vector<std::uint8_t> plaintext(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>('a' + i % 26);
  return v;
}

void set_bytes(benchmark::State& state, std::uint64_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

// ---- raw libsodium -----------------------------------------------------------------------

void BM_RawAeadSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto key = bench_key();
  const auto plain = plaintext(n);
  const auto aad = zc::item_aad(zc::SealPurpose::Payload, kItemId, zc::ItemKind::Text);
  std::vector<std::uint8_t> out(n + 16);
  std::uint8_t nonce[24] = {};
  for (auto _ : state) {
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), n, aad.data(), aad.size(),
                                               nullptr, nonce, key.data());
    benchmark::DoNotOptimize(out.data());
    ++nonce[0];
  }
  set_bytes(state, n);
}

void BM_RawAeadOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto key = bench_key();
  const auto plain = plaintext(n);
  const auto aad = zc::item_aad(zc::SealPurpose::Payload, kItemId, zc::ItemKind::Text);
  std::vector<std::uint8_t> sealed(n + 16);
  std::vector<std::uint8_t> out(n);
  const std::uint8_t nonce[24] = {};
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, aad.data(), aad.size(),
                                             nullptr, nonce, key.data());
  for (auto _ : state) {
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                   aad.data(), aad.size(), nonce, key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, n);
}

// ---- envelopes ---------------------------------------------------------------------------

void BM_SealEnvelope(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto key = bench_key();
  const auto plain = plaintext(n);
  for (auto _ : state) {
    auto env = zc::seal_envelope(key.span(), zc::item_aad(zc::SealPurpose::Payload, kItemId, zc::ItemKind::Text),
                                 plain);
    benchmark::DoNotOptimize(env->data());
  }
  set_bytes(state, n);
}

void BM_OpenEnvelope(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto key = bench_key();
  const auto aad = zc::item_aad(zc::SealPurpose::Payload, kItemId, zc::ItemKind::Text);
  const auto sealed = zc::seal_envelope(key.span(), aad, plaintext(n)).value();
  for (auto _ : state) {
    auto plain = zc::open_envelope_bytes(key.span(),
                                         zc::item_aad(zc::SealPurpose::Payload, kItemId, zc::ItemKind::Text),
                                         sealed);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  set_bytes(state, n);
}

// ---- whole text items --------------------------------------------------------------------

zc::ItemPayload text_payload(std::size_t n) {
  const auto bytes = plaintext(n);
  return zc::ItemPayload{std::string(bytes.begin(), bytes.end()), std::string("editor"), std::nullopt, n};
}

void BM_SealTextItem(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto keys = zc::derive_item_keys(bench_key());
  const auto payload = text_payload(n);
  const std::string preview(std::min<std::size_t>(n, 200), 'p');
  const zc::PlainItem<zc::ItemPayload> item{kItemId, kItemId, payload, zc::label_bytes(preview), 1, n,
                                            zc::ItemKind::Text};
  for (auto _ : state) {
    auto sealed = zc::seal_item_payload(keys, item);
    benchmark::DoNotOptimize(sealed->payload.data());
  }
  set_bytes(state, n);
}

void BM_OpenTextItem(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto keys = zc::derive_item_keys(bench_key());
  const auto payload = text_payload(n);
  const std::string preview(std::min<std::size_t>(n, 200), 'p');
  const zc::PlainItem<zc::ItemPayload> item{kItemId, kItemId, payload, zc::label_bytes(preview), 1, n,
                                            zc::ItemKind::Text};
  const auto sealed = zc::seal_item_payload(keys, item).value();
  for (auto _ : state) {
    auto opened = zc::open_item_payload(keys, sealed);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->payload.text.data());
  }
  set_bytes(state, n);
}

// ---- a 32 MiB media stream ---------------------------------------------------------------

void BM_RawAeadStream(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto key = bench_key();
  const auto plain = plaintext(kChunk);
  std::vector<std::uint8_t> out(kChunk + 16);
  std::uint8_t nonce[24] = {};
  const bool open = state.range(0) == 1;
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), kChunk, nullptr, 0, nullptr,
                                             nonce, key.data());
  std::vector<std::uint8_t> back(kChunk);
  for (auto _ : state) {
    for (std::uint64_t done = 0; done < kStreamBytes; done += kChunk) {
      if (open) {
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(back.data(), &len, nullptr, out.data(), out.size(),
                                                       nullptr, 0, nonce, key.data()) != 0) {
          state.SkipWithError("open failed");
        }
      } else {
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), kChunk, nullptr, 0,
                                                   nullptr, nonce, key.data());
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::DoNotOptimize(back.data());
    }
  }
  set_bytes(state, kStreamBytes);
}

// Raw AEAD open plus the SHA-256 every verified download computes: the opener's own baseline.
void BM_RawAeadStreamOpenAndHash(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto key = bench_key();
  const auto plain = plaintext(kChunk);
  std::vector<std::uint8_t> sealed(kChunk + 16);
  std::vector<std::uint8_t> back(kChunk);
  const std::uint8_t nonce[24] = {};
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), kChunk, nullptr, 0, nullptr,
                                             nonce, key.data());
  for (auto _ : state) {
    zc::Sha256 h;
    for (std::uint64_t done = 0; done < kStreamBytes; done += kChunk) {
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(back.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                     nullptr, 0, nonce, key.data()) != 0) {
        state.SkipWithError("open failed");
      }
      h.update(back);
    }
    benchmark::DoNotOptimize(h.finish());
  }
  set_bytes(state, kStreamBytes);
}

struct Stream {
  zc::ItemKeys keys = zc::derive_item_keys(bench_key());
  Key32 media_key = bench_key();
  zc::MediaPlan plan = zc::MediaPlan::create(kStreamBytes, kChunk).value();
  std::vector<std::uint8_t> plain = plaintext(kStreamBytes);
};

void BM_SealMediaStream(benchmark::State& state) {
  Stream s;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < s.plan.chunks; ++i) {
      const zc::Bytes part(s.plain.data() + std::uint64_t{i} * kChunk, s.plan.chunk_real_len(i));
      auto env = zc::seal_media_chunk(s.plan, s.media_key, kItemId, zc::ItemKind::Image, i, part);
      auto bytes = std::move(*env).into_bytes();
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  set_bytes(state, kStreamBytes);
}

void BM_OpenMediaStream(benchmark::State& state) {
  Stream s;
  zc::OpenedMedia media;
  media.media_key = s.media_key;
  media.plan = s.plan;
  media.item_id = kItemId;
  media.kind = zc::ItemKind::Image;
  const auto sha = zc::sha256({s.plain});
  media.manifest.sha256.assign(sha.begin(), sha.end());
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::uint32_t i = 0; i < s.plan.chunks; ++i) {
    const zc::Bytes part(s.plain.data() + std::uint64_t{i} * kChunk, s.plan.chunk_real_len(i));
    chunks.push_back(zc::seal_media_chunk(s.plan, s.media_key, kItemId, zc::ItemKind::Image, i, part)->to_bytes());
  }
  for (auto _ : state) {
    zc::MediaOpener opener(media);
    for (const auto& c : chunks) {
      auto part = opener.open_chunk(c);
      if (!part) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(part->data());
    }
    if (!std::move(opener).finish()) state.SkipWithError("hash mismatch");
  }
  set_bytes(state, kStreamBytes);
}

#define PAYLOAD_SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_RawAeadSeal)->PAYLOAD_SIZES;
BENCHMARK(BM_SealEnvelope)->PAYLOAD_SIZES;
BENCHMARK(BM_RawAeadOpen)->PAYLOAD_SIZES;
BENCHMARK(BM_OpenEnvelope)->PAYLOAD_SIZES;
BENCHMARK(BM_SealTextItem)->PAYLOAD_SIZES;
BENCHMARK(BM_OpenTextItem)->PAYLOAD_SIZES;
BENCHMARK(BM_RawAeadStream)->ArgName("open")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealMediaStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawAeadStreamOpenAndHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMediaStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
