/*
 * Pins the byte layouts and key derivations that sealed data depends on, so a change that would
 * make items sealed earlier unreadable fails here. Many expected values are rebuilt apart from the
 * function under test: literal associated data, direct HMAC and HKDF calls, and envelopes sealed
 * by hand. The negative cases vary inputs such as purpose, kind, length or key and expect a
 * mismatch or a refusal.
 */
#include "crypto/keys.hpp"

#include <gtest/gtest.h>

#include "crypto/test_support.hpp"

namespace zorvane::crypto {
namespace {

using testing::filled_key;
using testing::test_id;

TEST(ItemKeys, SameDataKeySameKeysAndHashes) {
  const auto a = derive_item_keys(filled_key(1));
  const auto b = derive_item_keys(filled_key(1));
  const auto c = derive_item_keys(filled_key(2));
  EXPECT_EQ(a.item_key, b.item_key);
  EXPECT_EQ(a.hash_key, b.hash_key);
  // Both keys come from one data key and differ by HKDF label alone.
  EXPECT_FALSE(a.item_key == a.hash_key);
  EXPECT_EQ(a.hash_key, derive_hash_key(filled_key(1)));
  EXPECT_EQ(a.item_key, hkdf_sha256(filled_key(1).span(), "clip/v0/item"));
  const auto text = label_bytes("same text");
  EXPECT_EQ(a.content_hash(ItemKind::Text, text), b.content_hash(ItemKind::Text, text));
  EXPECT_NE(a.content_hash(ItemKind::Text, text), c.content_hash(ItemKind::Text, text));
}

TEST(ItemKeys, ContentHashCoversTheKindByte) {
  const auto keys = derive_item_keys(filled_key(9));
  const auto bytes = label_bytes("payload");
  const Digest as_text = keys.content_hash(ItemKind::Text, bytes);
  const Digest as_image = keys.content_hash(ItemKind::Image, bytes);
  EXPECT_NE(as_text, as_image);
  EXPECT_NE(as_text, hmac_sha256(keys.hash_key.span(), {bytes}));
  const std::uint8_t one = 1;
  // The kind byte goes in as a separate part before the content; with empty content, as below,
  // that byte is the whole message.
  EXPECT_EQ(as_text, hmac_sha256(keys.hash_key.span(), {Bytes(&one, 1), bytes}));
  EXPECT_EQ(keys.content_hash(ItemKind::Text, {}), hmac_sha256(keys.hash_key.span(), {Bytes(&one, 1)}));
}

TEST(PayloadMatchesHash, TheDigestTextMustBe32BytesWhoseFileHashMatches) {
  const auto keys = derive_item_keys(filled_key(4));
  Digest digest{};
  std::string text = "[";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The largest product is 31 * 7 = 217, so each value fits a byte without wrapping.
    digest[i] = static_cast<std::uint8_t>(i * 7);
    text += (i ? "," : "") + std::to_string(digest[i]);
  }
  text += "]";
  const Digest expected = keys.content_hash(ItemKind::File, digest);
  ASSERT_EQ(payload_matches_hash(text, expected, keys), digest);

  // The hash is of the file kind: the same bytes hashed as a text do not match.
  EXPECT_EQ(payload_matches_hash(text, keys.content_hash(ItemKind::Text, digest), keys), std::nullopt);
  Digest other = expected;
  other[0] ^= 1;
  EXPECT_EQ(payload_matches_hash(text, other, keys), std::nullopt);
  EXPECT_EQ(payload_matches_hash(text, Bytes(expected.data(), 31), keys), std::nullopt);

  std::string with_31 = text.substr(0, text.rfind(',')) + "]";
  // The text starts with "[0,7", so replacing the character at index 1 gives "[256,7", whose first
  // number does not fit a byte.
  std::string above_255 = text;
  above_255.replace(1, 1, "256");
  for (const std::string& bad : {with_31, above_255, std::string("[]"), std::string("not json"), text + "x"}) {
    EXPECT_EQ(payload_matches_hash(bad, expected, keys), std::nullopt) << bad;
  }
}

TEST(ItemAad, Layouts) {
  const std::string id = test_id(5);
  // The bytes of "clip/v0", purpose 1, then the id length 26 as a big-endian pair.
  std::vector<std::uint8_t> expected = {99, 108, 105, 112, 47, 118, 48, 1, 0, 26};
  expected.insert(expected.end(), id.begin(), id.end());
  expected.push_back(1);
  EXPECT_EQ(item_aad(SealPurpose::Payload, id, ItemKind::Text), expected);

  const auto chunk = media_chunk_aad(id, ItemKind::Image, 0, 3);
  // The item part is 7 + 1 + 2 + 26 + 1 = 37 bytes, which puts the kind at index 36; chunk index
  // and count add 8.
  ASSERT_EQ(chunk.size(), 45u);
  EXPECT_EQ(chunk[7], 5);
  EXPECT_EQ(chunk[36], 2);
  EXPECT_EQ(std::vector<std::uint8_t>(chunk.end() - 8, chunk.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 3}));
  const auto unknown = item_aad(SealPurpose::Preview, "x", ItemKind::Unknown);
  EXPECT_EQ(unknown.back(), 0);

  // The length field saturates while every id byte is still written.
  const std::string huge(70000, 'A');
  const auto sat = item_aad(SealPurpose::Payload, huge, ItemKind::File);
  // 11 is the 7-byte prefix, the purpose, two length bytes and the kind.
  ASSERT_EQ(sat.size(), 11 + huge.size());
  EXPECT_EQ(sat[8], 0xFF);
  EXPECT_EQ(sat[9], 0xFF);
}

TEST(WrappedKey, OpensOnlyWithItsPurposeAndLength) {
  const Key32 kek = filled_key(3);
  const Key32 dk = filled_key(4);
  auto wrapped = seal_data_key(kek, 4, dk);
  ASSERT_TRUE(wrapped);
  // 32 key bytes plus the envelope's 41.
  EXPECT_EQ(wrapped->size(), 73u);
  EXPECT_EQ(open_data_key(kek, 4, *wrapped).value(), dk);
  EXPECT_EQ(open_data_key(kek, 1, *wrapped).error(), CryptoError::Kind::DecryptionFailed);
  EXPECT_EQ(open_data_key(filled_key(5), 4, *wrapped).error(), CryptoError::Kind::DecryptionFailed);

  const std::uint8_t aad[8] = {'c', 'l', 'i', 'p', '/', 'v', '0', 4};
  // These envelopes use the right key and associated data, so they decrypt; the length check in
  // open_data_key is what refuses 31 and 33 bytes.
  for (std::size_t n : {31u, 33u}) {
    const std::vector<std::uint8_t> plain(n, 7);
    auto env = Envelope::parse(seal_envelope(kek.span(), aad, plain).value()).value();
    EXPECT_EQ(open_data_key(kek, 4, env).error(), CryptoError::Kind::DecryptionFailed) << n;
  }
}

}  // namespace
}  // namespace zorvane::crypto
