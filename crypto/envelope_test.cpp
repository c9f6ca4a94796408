/*
 * Tests the envelope code from two sides: against itself, by sealing, damaging and reopening, and
 * against outside answers, namely libsodium called directly and published vectors. The sealing
 * tests share kKey; where the bytes must be predictable they go through seal_with_nonce, since the
 * other routes draw a random nonce. The last tests cover the primitives below the envelope: key
 * derivation, constant-time comparison and the wiping of keys.
 */
#include "crypto/envelope.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "base/encoding.hpp"

namespace zorvane::crypto {
namespace {

std::vector<std::uint8_t> unhex(std::string_view h) { return base::hex_decode(h).value(); }

// Takes 32 bytes from the decoded text without testing its length, so h needs at least 64 hex
// digits.
Key32 key_of(std::string_view h) {
  const auto b = unhex(h);
  return Key32(std::span<const std::uint8_t, 32>(b.data(), 32));
}

// The expected ciphertext of the test vector belongs to this key; the other tests do not depend on
// its value.
const Key32 kKey = key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");

TEST(Envelope, EmptyPlaintextRoundTrips) {
  auto bytes = seal_envelope(kKey.span(), {}, {});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 41u);
  auto env = Envelope::parse(*bytes);
  ASSERT_TRUE(env);
  auto plain = open_envelope(kKey.span(), {}, *env);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST(Envelope, ParseChecksLengthBeforeVersion) {
  // 40 bytes of 7 are both too short and of an unknown version, and the length error has to win.
  // The 41 zero bytes below parse although nothing sealed them, because parsing looks at the form
  // and authenticates nothing.
  EXPECT_EQ(Envelope::parse(std::vector<std::uint8_t>(40, 7)).error(),
            ProtoError::invalid_envelope("too short"));
  EXPECT_TRUE(Envelope::parse(std::vector<std::uint8_t>(41, 0)));
  std::vector<std::uint8_t> v7(60, 0);
  v7[0] = 7;
  EXPECT_EQ(Envelope::parse(v7).error(), ProtoError::unsupported_version(7));
  EXPECT_EQ(CryptoError(Envelope::parse(v7).error()).message(),
            "protocol format error: unsupported envelope version 7");
  EXPECT_EQ(open_envelope_bytes(kKey.span(), {}, std::vector<std::uint8_t>(40, 0)).error().message(),
            "protocol format error: invalid envelope: too short");
  EXPECT_EQ(ProtoError::invalid_length(32, 31).message(), "invalid length: expected 32, got 31");
}

TEST(Envelope, EveryAlteredByteFailsToOpen) {
  const std::vector<std::uint8_t> aad = {1, 2, 3};
  const std::string text = "hello";
  auto sealed = seal_envelope(kKey.span(), aad, label_bytes(text)).value();
  ASSERT_EQ(sealed.size(), text.size() + 41);
  EXPECT_EQ(open_envelope_bytes(kKey.span(), std::vector<std::uint8_t>{1, 2, 4}, sealed).error(),
            CryptoError::Kind::DecryptionFailed);
  // Starts at 1 because byte 0 is the version, whose change gives a format error and not
  // DecryptionFailed. For "hello" the loop passes through the nonce at 1 to 24, the ciphertext at
  // 25 to 29 and the tag at 30 to 45.
  for (std::size_t i = 1; i < sealed.size(); ++i) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_EQ(open_envelope_bytes(kKey.span(), aad, bad).error(), CryptoError::Kind::DecryptionFailed)
        << "byte " << i;
  }
  auto ok = open_envelope_bytes(kKey.span(), aad, sealed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), text);
}

// A plaintext appended to the envelope's own buffer seals to the bytes seal_with_nonce gives for
// it; a buffer holding another count than announced is refused.
TEST(Envelope, SealsWhereThePlaintextWasWritten) {
  const std::vector<std::uint8_t> aad = {9, 8};
  // The last two cases miss the announced count on either side. "hello" in a buffer made for 4
  // still fits the 45 reserved bytes, as 25 + 5 is 30, so it is refused for its count and not for
  // a reallocation.
  struct Case {
    std::size_t announced;
    std::string written;
    bool sealed;
  } cases[] = {
      {0, "", true},
      {5, "hello", true},
      {300, std::string(300, 'z'), true},
      {5, "hell", false},
      {4, "hello", false},
  };
  for (const auto& c : cases) {
    auto buffer = envelope_buffer(c.announced).value();
    ASSERT_EQ(buffer.size(), kEnvelopeHeaderBytes);
    EXPECT_EQ(buffer[0], 0);
    buffer.insert(buffer.end(), c.written.begin(), c.written.end());
    Nonce nonce{};
    std::copy_n(buffer.begin() + 1, nonce.size(), nonce.begin());
    auto env = seal_buffer(kKey.span(), aad, std::move(buffer), c.announced);
    if (!c.sealed) {
      EXPECT_EQ(env.error(), CryptoError::Kind::PayloadEncoding) << c.announced << " " << c.written.size();
      continue;
    }
    ASSERT_TRUE(env) << c.announced;
    EXPECT_EQ(env->to_bytes(), seal_with_nonce(kKey.span(), nonce, aad, label_bytes(c.written))->to_bytes());
    auto back = open_envelope(kKey.span(), aad, *env).value();
    EXPECT_EQ(std::string(back.begin(), back.end()), c.written);
  }
}

TEST(Envelope, FreshNonceEverySeal) {
  auto a = seal_envelope(kKey.span(), {}, label_bytes("same")).value();
  auto b = seal_envelope(kKey.span(), {}, label_bytes("same")).value();
  EXPECT_NE(a, b);
}

TEST(Envelope, ToBytesReproducesParsedInput) {
  auto sealed = seal_envelope(kKey.span(), {}, label_bytes("x")).value();
  auto env = Envelope::parse(sealed).value();
  EXPECT_EQ(env.to_bytes(), sealed);
  EXPECT_EQ(std::move(env).into_bytes(), sealed);
}

// The envelope is XChaCha20-Poly1305 (IETF) exactly as libsodium defines it: its own API called
// directly, and the published test vector, agree with the sealing path byte for byte.
TEST(Envelope, AgreesWithLibsodiumAndTheTestVector) {
  // sodium_init returns 1 when the library is already set up and -1 on failure, so both 0 and 1
  // are accepted.
  ASSERT_GE(sodium_init(), 0);
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto nonce_bytes = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Nonce nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());

  auto env = seal_with_nonce(kKey.span(), nonce, aad, label_bytes(text)).value();
  ASSERT_EQ(env.size(), text.size() + 41);
  EXPECT_EQ(env.version(), 0);

  std::vector<std::uint8_t> direct(text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  // The nullptr is libsodium's secret-nonce argument, which this construction does not use.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                direct.data(), &n, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                aad.data(), aad.size(), nullptr, nonce.data(), kKey.data()),
            0);
  EXPECT_EQ(std::vector<std::uint8_t>(env.ciphertext().begin(), env.ciphertext().end()), direct);

  const std::string expected_ct =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda"
      "7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565"
      "d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  EXPECT_EQ(base::hex_encode(env.ciphertext()), expected_ct);

  // And libsodium opens what the sealing path made.
  std::vector<std::uint8_t> back(text.size());
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(back.data(), &n, nullptr,
                                                       env.ciphertext().data(),
                                                       env.ciphertext().size(), aad.data(),
                                                       aad.size(), nonce.data(), kKey.data()),
            0);
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
}

TEST(Primitives, HkdfWithoutSaltIsTheZeroSalt) {
  // RFC 5869 test case 3: zero-length salt and info.
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  // The RFC's output is 42 bytes long; the key is its first 32, since HKDF gives a shorter request
  // the same leading bytes.
  EXPECT_EQ(base::hex_encode(hkdf_sha256(ikm, "").span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // HMAC pads a short key with zeros to its block size, so an empty salt and 32 zero bytes act as
  // the same key.
  const std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(hkdf_sha256(ikm, "clip/v0/item"), hkdf_sha256(ikm, "clip/v0/item", zeros));
}

TEST(Primitives, ConstantTimeEqualityNeedsEqualLengths) {
  const std::vector<std::uint8_t> a = {1, 2, 3};
  EXPECT_TRUE(ct_equal(a, std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(ct_equal(a, std::vector<std::uint8_t>{1, 2, 4}));
  // {1, 2} is a prefix of a, so a comparison limited to the shorter length would take the two as
  // equal.
  EXPECT_FALSE(ct_equal(a, std::vector<std::uint8_t>{1, 2}));
}

TEST(Secret, WipesItselfAndWhatItWasMovedFrom) {
  // The key is built in storage that outlives it, so its bytes can be read once the destructor has
  // run.
  alignas(Key32) unsigned char storage[sizeof(Key32)];
  auto* k = new (storage) Key32();
  std::fill(k->data(), k->data() + 32, 0xAA);
  Key32 moved = std::move(*k);
  for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ((*k)[i], 0) << "moved-from byte " << i;
  // The move has already left zeros here; without new contents the check after the destructor
  // would pass even if the destructor wiped nothing.
  std::fill(k->data(), k->data() + 32, 0xBB);
  k->~Key32();
  for (unsigned char b : storage) ASSERT_EQ(b, 0);
  EXPECT_EQ(moved[0], 0xAA);
}

}  // namespace
}  // namespace zorvane::crypto
