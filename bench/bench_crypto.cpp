// Sealing and opening throughput beside libsodium's raw XChaCha20-Poly1305 measured in the same
// run: envelopes of item-payload sizes, whole text items (JSON and content hash included), and a
// 32 MiB media stream cut into 4 MiB chunks (the opener also hashes the plaintext).
//
// The work a text item's seal cannot leave out is measured alone beside it: the content hash
// (HMAC-SHA256 over the text) and the payload's JSON (counted, then written). From 256 KiB the
// hash runs on a thread beside the JSON and the seal, so the floor of BM_SealTextItem is the longer
// of the hash and the raw seal plus the JSON; below that it is the sum of all three.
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

// Runs each sealing or opening call of the crypto library next to a bare libsodium call over
// plaintext of the same size. Fixtures made before the timing loop hold the key, the buffers and,
// for the opening cases, data sealed once with that same key, so the loop times the call under
// test and little else. Results go to DoNotOptimize so that the work is not removed. After its
// loop a case reports plaintext bytes per pass through set_bytes, which makes the throughput
// figures of a pair comparable.
constexpr std::uint64_t kStreamBytes = 32ull << 20;
// 32 MiB over 4 MiB gives exactly 8 chunks. BM_RawAeadStream works on whole chunks only, so a
// stream size that is no multiple of this would process more bytes than set_bytes reports.
constexpr std::uint32_t kChunk = 4u << 20;
const std::string kItemId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Byte i of the key holds the value i. The key is the same on every call, which lets data sealed
// by one fixture be opened with a key built separately.
Key32 bench_key() {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Repeats the alphabet: index 25 is 'z' and index 26 is 'a' again. These are plain ASCII letters,
// so a TextItem made from them is valid UTF-8 and its JSON needs no escapes.
std::vector<std::uint8_t> plaintext(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>('a' + i % 26);
  return v;
}

// Call it after the loop, when iterations() is final. Callers pass the plaintext length without
// tags or framing: 1,000 passes over 1 KiB report 1,024,000 bytes.
void set_bytes(benchmark::State& state, std::uint64_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

// ---- raw libsodium -----------------------------------------------------------------------

// A payload of the benchmark's size, sealed once by libsodium directly.
struct RawPayload {
  // Members are initialised in the order they are declared, so n has to stay above the vectors
  // that take their size from it. The 16 extra bytes in sealed are for the Poly1305 tag that
  // libsodium appends: 1,024 bytes of plaintext need 1,040.
  explicit RawPayload(benchmark::State& state)
      : n(static_cast<std::size_t>(state.range(0))), plain(plaintext(n)), sealed(n + 16), out(n) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    // BM_RawAeadOpen never seals by itself; it relies on this first seal for a valid ciphertext.
    seal();
  }
  void seal() {
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, aad.data(), aad.size(),
                                               nullptr, nonce, key.data());
  }
  // True only when the tag matches. The key, the associated data and the nonce must be those of
  // the last seal().
  bool open() {
    unsigned long long len = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                      aad.data(), aad.size(), nonce, key.data()) == 0;
  }

  std::size_t n;
  Key32 key = bench_key();
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> aad = zc::item_aad(zc::SealPurpose::Payload, kItemId, zc::ItemKind::Text);
  std::uint8_t nonce[24] = {};
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> out;
};

void BM_RawAeadSeal(benchmark::State& state) {
  RawPayload p(state);
  for (auto _ : state) {
    p.seal();
    benchmark::DoNotOptimize(p.sealed.data());
    // After this step the nonce no longer belongs to the bytes in sealed, so open() would fail
    // until the next seal(). This case never opens. The byte wraps from 255 to 0.
    ++p.nonce[0];
  }
  set_bytes(state, p.n);
}

void BM_RawAeadOpen(benchmark::State& state) {
  RawPayload p(state);
  for (auto _ : state) {
    if (!p.open()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(p.out.data());
  }
  set_bytes(state, p.n);
}

// ---- envelopes ---------------------------------------------------------------------------

void BM_SealEnvelope(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto key = bench_key();
  const auto plain = plaintext(n);
  for (auto _ : state) {
    // The associated data is built again on each pass, so its cost is part of the figure; the raw
    // case builds it once in its fixture.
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
    // Purpose, item id and kind must equal those given at sealing, since a difference in the
    // associated data makes authentication fail.
    auto plain = zc::open_envelope_bytes(key.span(),
                                         zc::item_aad(zc::SealPurpose::Payload, kItemId, zc::ItemKind::Text),
                                         sealed);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  set_bytes(state, n);
}

// ---- whole text items --------------------------------------------------------------------

struct TextItem {
  // The text is exactly n bytes long, while the JSON made from the payload is longer because of
  // its field names and the other fields. The cases report n.
  explicit TextItem(benchmark::State& state) : n(static_cast<std::size_t>(state.range(0))) {
    const auto bytes = plaintext(n);
    payload = zc::ItemPayload{std::string(bytes.begin(), bytes.end()), std::string("editor"), std::nullopt, n};
  }
  // Puts a new PlainItem together from the members on each call. BM_SealTextItem calls it inside
  // its loop, so this assembly is timed with the seal.
  zc::PlainItem<zc::ItemPayload> item() const {
    return {kItemId, kItemId, payload, zc::label_bytes(preview), 1, n, zc::ItemKind::Text};
  }

  std::size_t n;
  // Derived once per fixture, which keeps key derivation out of the timed loops.
  zc::ItemKeys keys = zc::derive_item_keys(bench_key());
  zc::ItemPayload payload;
  std::string preview = std::string(200, 'p');
};

void BM_SealTextItem(benchmark::State& state) {
  const TextItem t(state);
  for (auto _ : state) {
    auto sealed = zc::seal_item_payload(t.keys, t.item());
    benchmark::DoNotOptimize(sealed->payload.data());
  }
  set_bytes(state, t.n);
}

void BM_OpenTextItem(benchmark::State& state) {
  const TextItem t(state);
  const auto sealed = zc::seal_item_payload(t.keys, t.item()).value();
  for (auto _ : state) {
    auto opened = zc::open_item_payload(t.keys, sealed);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->payload.text.data());
  }
  set_bytes(state, t.n);
}

// The content hash of the item's text alone.
void BM_TextContentHash(benchmark::State& state) {
  const TextItem t(state);
  for (auto _ : state) {
    auto hash = t.keys.content_hash(zc::ItemKind::Text, zc::label_bytes(t.payload.text));
    benchmark::DoNotOptimize(hash.data());
  }
  set_bytes(state, t.n);
}

// The payload's JSON alone: its length counted, then written into a buffer of that size.
void BM_TextPayloadJson(benchmark::State& state) {
  const TextItem t(state);
  for (auto _ : state) {
    // A new string on each pass makes the allocation part of the measured work; a string kept
    // between passes would pay for it only once.
    std::string json;
    json.reserve(static_cast<std::size_t>(zorvane::json::json_size(t.payload)));
    if (!zorvane::json::write_json(json, t.payload)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(json.data());
  }
  set_bytes(state, t.n);
}

// ---- a 32 MiB media stream ---------------------------------------------------------------

// mode 0 seals, 1 opens, 2 opens and hashes the plaintext as every verified download does (the
// media opener's own baseline).
void BM_RawAeadStream(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto key = bench_key();
  // One chunk stands for the whole stream and is processed 8 times per pass, so the raw case
  // touches less memory than the 32 MiB held by Stream.
  const auto plain = plaintext(kChunk);
  std::vector<std::uint8_t> sealed(kChunk + 16);
  std::vector<std::uint8_t> back(kChunk);
  const std::uint8_t nonce[24] = {};
  const auto mode = state.range(0);
  unsigned long long len = 0;
  const auto seal_chunk = [&] {
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), kChunk, nullptr, 0,
                                               nullptr, nonce, key.data());
  };
  // Modes 1 and 2 open this ciphertext again and again; mode 0 overwrites it with its own seals.
  seal_chunk();
  for (auto _ : state) {
    // Built and finished in all three modes, but only mode 2 feeds it. In the other two it hashes
    // an empty message, a tiny cost beside 32 MiB.
    zc::Sha256 h;
    for (std::uint64_t done = 0; done < kStreamBytes; done += kChunk) {
      if (mode == 0) {
        seal_chunk();
      } else if (crypto_aead_xchacha20poly1305_ietf_decrypt(back.data(), &len, nullptr, sealed.data(),
                                                            sealed.size(), nullptr, 0, nonce,
                                                            key.data()) != 0) {
        state.SkipWithError("open failed");
      }
      // Must follow the decryption, which fills back with the plaintext to be hashed.
      if (mode == 2) h.update(back);
      benchmark::DoNotOptimize(sealed.data());
      benchmark::DoNotOptimize(back.data());
    }
    benchmark::DoNotOptimize(h.finish());
  }
  set_bytes(state, kStreamBytes);
}

// Holds the full plaintext, so chunk i can be cut at offset i * 4 MiB; chunk 3 starts at byte
// 12,582,912.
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
      // Widening i first keeps the offset in 64 bits; in 32 bits the product would wrap at 4 GiB,
      // which is chunk 1,024.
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
  // The digest covers the whole plaintext, not single chunks, because the opener's finish() is
  // checked once after the last chunk.
  const auto sha = zc::sha256({s.plain});
  media.manifest.sha256.assign(sha.begin(), sha.end());
  // Sealed ahead of the loop and kept in index order. The loop feeds them in that order, and
  // open_chunk is given no index.
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::uint32_t i = 0; i < s.plan.chunks; ++i) {
    const zc::Bytes part(s.plain.data() + std::uint64_t{i} * kChunk, s.plan.chunk_real_len(i));
    chunks.push_back(zc::seal_media_chunk(s.plan, s.media_key, kItemId, zc::ItemKind::Image, i, part)->to_bytes());
  }
  for (auto _ : state) {
    // finish() is called on an rvalue and uses the opener up, so each pass needs a new one.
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

// Starts without an arrow because the uses write "->" in front of it. The sizes are 1 KiB, 64 KiB
// and 1 MiB; only the last is past the 256 KiB from which the hash has its own thread.
#define PAYLOAD_SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_RawAeadSeal)->PAYLOAD_SIZES;
BENCHMARK(BM_SealEnvelope)->PAYLOAD_SIZES;
BENCHMARK(BM_RawAeadOpen)->PAYLOAD_SIZES;
BENCHMARK(BM_OpenEnvelope)->PAYLOAD_SIZES;
BENCHMARK(BM_SealTextItem)->PAYLOAD_SIZES;
BENCHMARK(BM_OpenTextItem)->PAYLOAD_SIZES;
BENCHMARK(BM_TextContentHash)->PAYLOAD_SIZES;
BENCHMARK(BM_TextPayloadJson)->PAYLOAD_SIZES;
BENCHMARK(BM_RawAeadStream)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealMediaStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMediaStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
