/*
 * Checks text sealing and opening from both ends: a sealed item must open to what went in, and a
 * changed one must fail with the expected error. Fixture supplies keys, ids and a sample payload;
 * plain() lends them to seal_item_payload, and the tests then alter the resulting SyncItem or
 * replace one of its envelopes. Envelopes built by hand under the right associated data reach the
 * checks that run after decryption, which a flipped byte could not.
 */
#include "crypto/item_seal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "crypto/test_support.hpp"

namespace zorvane::crypto {
namespace {

using testing::filled_key;
using testing::test_id;

struct Fixture {
  ItemKeys keys = derive_item_keys(filled_key(1));
  std::string id = test_id(1);
  std::string device = test_id(2);
  // The text has 5 characters but 6 bytes, since é takes two in UTF-8: char_count is 5 here while
  // plain() passes size 6.
  ItemPayload payload{"héllo", std::string("editor"), std::nullopt, 5};
  std::string preview = "hé";

  // The result holds views and a reference into this fixture, so the fixture must outlive it.
  PlainItem<ItemPayload> plain(ItemKind kind = ItemKind::Text) const {
    return PlainItem<ItemPayload>{id, device, payload, label_bytes(preview), 1700, 6, kind};
  }
};

// A short text, and large ones whose hash is taken beside the seal (from 256 KiB on).
TEST(ItemSeal, RoundTrips) {
  // One byte short of 256 KiB plus a two-byte é gives 262145 bytes; cutting off the é gives
  // 262143, so the two lengths fall on either side of the 262144 threshold.
  const std::string large = std::string(256 * 1024 - 1, 'x') + "é";
  for (const std::string& text : {std::string("héllo"), large.substr(0, 256 * 1024 - 1), large,
                                  std::string(1 << 20, 'y')}) {
    SCOPED_TRACE(text.size());
    Fixture f;
    f.payload.text = text;
    auto sealed = seal_item_payload(f.keys, f.plain());
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->id, f.id);
    EXPECT_EQ(sealed->device_id, f.device);
    EXPECT_EQ(sealed->kind, ItemKind::Text);
    EXPECT_EQ(sealed->created_at, 1700);
    EXPECT_EQ(sealed->size, 6u);
    EXPECT_FALSE(sealed->blob_id);
    const Digest expected = f.keys.content_hash(ItemKind::Text, label_bytes(text));
    EXPECT_EQ(sealed->hash, std::vector<std::uint8_t>(expected.begin(), expected.end()));
    EXPECT_TRUE(sealed->validate_all());

    auto opened = open_item_payload(f.keys, *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->payload, f.payload);
    EXPECT_EQ(opened->preview, f.preview);
  }
}

// The payload envelope is the item's JSON exactly as written below, sealed under the nonce the
// envelope carries: any other byte, in the text or in the cipher, shows here.
TEST(ItemSeal, PayloadIsTheExactJsonSealed) {
  Fixture f;
  struct Case {
    ItemPayload payload;
    std::string json;
  } cases[] = {
      {{"héllo", std::string("editor"), std::nullopt, 5},
       R"({"text":"héllo","source_app":"editor","source_title":null,"char_count":5})"},
      {{"", std::nullopt, std::nullopt, 0}, R"({"text":"","source_app":null,"source_title":null,"char_count":0})"},
      {{"a \"q\"\\\n\t\x01 漢字", std::nullopt, std::string("T\r"), 11},
       R"({"text":"a \"q\"\\\n\t\u0001 漢字","source_app":null,"source_title":"T\r","char_count":11})"},
      {{std::string(70000, 'x') + "\n", std::string("a"), std::string("b"), 70001},
       R"({"text":")" + std::string(70000, 'x') + R"(\n","source_app":"a","source_title":"b","char_count":70001})"},
  };
  for (const auto& c : cases) {
    f.payload = c.payload;
    const SyncItem sealed = seal_item_payload(f.keys, f.plain()).value();
    ASSERT_GT(sealed.payload.size(), kEnvelopeHeaderBytes);
    // The nonce differs per seal, so it is read back from the envelope, where it follows the
    // version byte at offset 0, and the expected envelope is sealed with it.
    Nonce nonce{};
    std::copy_n(sealed.payload.begin() + 1, nonce.size(), nonce.begin());
    const auto expected = seal_with_nonce(f.keys.item_key.span(), nonce,
                                          item_aad(SealPurpose::Payload, f.id, ItemKind::Text), label_bytes(c.json))
                              .value();
    EXPECT_EQ(sealed.payload, expected.to_bytes()) << c.json.substr(0, 80);
  }
}

TEST(ItemSeal, EmptyTextSizes) {
  Fixture f;
  f.payload = ItemPayload{"", std::nullopt, std::nullopt, 0};
  auto sealed = seal_item_payload(f.keys, f.plain()).value();
  // An envelope adds 41 bytes to its plaintext.
  EXPECT_EQ(sealed.payload.size(), 41 + f.payload.serialize()->size());
  // With no text bytes, the hashed message is just the kind byte, 1 for text.
  const std::uint8_t one = 1;
  const Digest h = hmac_sha256(f.keys.hash_key.span(), {Bytes(&one, 1)});
  EXPECT_EQ(sealed.hash, std::vector<std::uint8_t>(h.begin(), h.end()));
  EXPECT_TRUE(open_item_payload(f.keys, sealed));
}

TEST(ItemSeal, OpeningFailures) {
  Fixture f;
  const SyncItem good = seal_item_payload(f.keys, f.plain()).value();
  // The id, kind and purpose are associated data, so changing one breaks decryption before the
  // hash is looked at. The hash field lies outside the envelopes and is caught by recomputing it.
  // Shape errors come first: 40 bytes is one less than an empty envelope, and a bad preview
  // version is reported before the payload is opened.
  struct Case {
    const char* name;
    std::function<void(SyncItem&)> change;
    CryptoError expected;
  } cases[] = {
      {"hash byte", [](SyncItem& i) { i.hash[3] ^= 1; }, CryptoError::Kind::ContentHashMismatch},
      {"short hash", [](SyncItem& i) { i.hash.resize(31); }, CryptoError::Kind::ContentHashMismatch},
      {"kind", [](SyncItem& i) { i.kind = ItemKind::Image; }, CryptoError::Kind::DecryptionFailed},
      {"id", [](SyncItem& i) { i.id = test_id(9); }, CryptoError::Kind::DecryptionFailed},
      {"swapped", [](SyncItem& i) { std::swap(i.payload, i.preview); },
       CryptoError::Kind::DecryptionFailed},
      {"payload short", [](SyncItem& i) { i.payload.resize(40); },
       ProtoError::invalid_envelope("too short")},
      {"preview version", [](SyncItem& i) { i.preview[0] = 2; }, ProtoError::unsupported_version(2)},
      {"payload tag", [](SyncItem& i) { i.payload.back() ^= 1; }, CryptoError::Kind::DecryptionFailed},
  };
  for (const auto& c : cases) {
    SyncItem it = good;
    c.change(it);
    auto r = open_item_payload(f.keys, it);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().message();
  }
  auto other = derive_item_keys(filled_key(2));
  EXPECT_EQ(open_item_payload(other, good).error(), CryptoError::Kind::DecryptionFailed);
}

TEST(ItemSeal, UnreadablePlaintexts) {
  Fixture f;
  SyncItem it = seal_item_payload(f.keys, f.plain()).value();
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue. The envelope itself is valid, so it
  // decrypts and the UTF-8 check is what refuses it.
  const std::uint8_t bad_utf8[] = {0xC3, 0x28};
  it.preview = seal_envelope(f.keys.item_key.span(), item_aad(SealPurpose::Preview, f.id, ItemKind::Text),
                             bad_utf8)
                   .value();
  EXPECT_EQ(open_item_payload(f.keys, it).error().message(), "payload encoding error");

  SyncItem it2 = seal_item_payload(f.keys, f.plain()).value();
  // Well-formed JSON, but without the other payload fields, so parsing fails after a successful
  // decryption.
  it2.payload = seal_envelope(f.keys.item_key.span(), item_aad(SealPurpose::Payload, f.id, ItemKind::Text),
                              label_bytes(R"({"text":"x"})"))
                    .value();
  EXPECT_EQ(open_item_payload(f.keys, it2).error(), CryptoError::Kind::PayloadEncoding);
}

TEST(ItemSeal, RefusesOtherKindsAndBadText) {
  Fixture f;
  EXPECT_EQ(seal_item_payload(f.keys, f.plain(ItemKind::File)).error().message(),
            "unsupported item kind");
  // 0xFF occurs nowhere in UTF-8, so the JSON writer fails and no item is returned.
  f.payload.text = "\xFF";
  EXPECT_EQ(seal_item_payload(f.keys, f.plain()).error(), CryptoError::Kind::PayloadEncoding);
}

}  // namespace
}  // namespace zorvane::crypto
