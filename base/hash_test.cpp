/*
 * Pins the hashes to fixed digests, so that a change in how the parts, key or text are fed to
 * OpenSSL shows up as a different value. Hashes are compared as hex where the expected value is a
 * literal, and directly where two calls must agree.
 */
#include "base/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::base {
namespace {

std::string hex_of(const Digest& d) { return digest_hex(d); }

TEST(Sha256, KnownDigests) {
  // No parts at all gives the digest of the empty message.
  EXPECT_EQ(hex_of(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of(sha256({text_bytes("abc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Parts are hashed as one message.
  EXPECT_EQ(sha256({text_bytes("a"), text_bytes(""), text_bytes("bc")}), sha256({text_bytes("abc")}));

  const std::string million(1'000'000, 'a');
  Sha256 h;
  // 4096 does not divide the length: 244 full pieces are followed by one of 576 bytes, which
  // substr cuts to what is left.
  for (std::size_t i = 0; i < million.size(); i += 4096) h.update(text_bytes(std::string_view(million).substr(i, 4096)));
  // Moving in mid-hash must carry the state of all pieces fed so far; `h` has no context
  // afterwards.
  Sha256 moved = std::move(h);
  EXPECT_EQ(hex_of(moved.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 4231 test cases 1, 2 and 6 (the last with a key longer than the block), and an empty key.
TEST(HmacSha256, Rfc4231Vectors) {
  const std::vector<std::uint8_t> key1(20, 0x0b);
  EXPECT_EQ(hex_of(hmac_sha256(key1, {text_bytes("Hi There")})),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // The message is split in two to show that part borders do not affect the MAC.
  EXPECT_EQ(hex_of(hmac_sha256(text_bytes("Jefe"), {text_bytes("what do ya want "), text_bytes("for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::vector<std::uint8_t> key6(131, 0xaa);
  EXPECT_EQ(hex_of(hmac_sha256(key6, {text_bytes("Test Using Larger Than Block-Size Key - Hash Key First")})),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex_of(hmac_sha256({}, {text_bytes("abc")})),
            "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
}

TEST(NormHash, HashesTheNormalisedTextAfterTheTextKind) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const std::uint8_t kind = 0x01;
  // Rebuilds the hash by hand from the kind byte and a text that normalising leaves alone, which
  // fixes the layout of the hashed message.
  EXPECT_EQ(norm_hash_text(key, "x"), hmac_sha256(key, {Bytes(&kind, 1), text_bytes("x")}));
  // Line ends and outer spaces are normalised away, but letter case still tells texts apart.
  EXPECT_EQ(norm_hash_text(key, "x\r\n"), norm_hash_text(key, " x"));
  EXPECT_NE(norm_hash_text(key, "x"), norm_hash_text(key, "X"));
  std::array<std::uint8_t, 32> other = key;
  other[0] = 8;
  EXPECT_NE(norm_hash_text(key, "x"), norm_hash_text(other, "x"));
}

TEST(DigestHex, LowercaseTwoDigitsPerByte) {
  // 0x00 and 0x0f check that leading zeros are kept.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(digest_hex(bytes), "000fa0ff");
  EXPECT_EQ(digest_hex({}), "");
}

}  // namespace
}  // namespace zorvane::base
