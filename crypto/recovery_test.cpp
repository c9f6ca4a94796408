/*
 * Checks that a recovery code survives the trip from secret to text and back, and that the wrapped
 * data key opens only with the key derived from its own secret. Known base32 results pin the text
 * form independently of the parser, since a round trip alone would also pass with a wrong
 * alphabet. The typing tests vary one valid code: harmless changes must give the same secret,
 * others the one error message.
 */
#include "crypto/recovery.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "crypto/test_support.hpp"

namespace zorvane::crypto {
namespace {

using testing::filled_key;

// The step 13 is odd, so the 20 bytes are all different modulo 256 and a swapped or dropped byte
// breaks the comparison.
RecoverySecret secret_of(std::uint8_t seed) {
  RecoverySecret s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed * 31 + i * 13);
  return s;
}

TEST(RecoveryCode, FormatsInGroupsAndParsesBack) {
  const RecoverySecret secret = secret_of(3);
  const RecoveryCodeText code = format_recovery_code(secret);
  const std::string_view text = code.as_text();
  ASSERT_EQ(text.size(), 39u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each group of four and its dash take five places, so the dashes fall at 4, 9 and so on up to
    // 34.
    if (i % 5 == 4) {
      EXPECT_EQ(text[i], '-') << i;
    } else {
      EXPECT_TRUE((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '2' && text[i] <= '7')) << i;
    }
  }
  EXPECT_EQ(parse_recovery_code(text).value(), secret);

  // RFC 4648 base32 of 20 zero bytes, then of 20 bytes 0xFF.
  EXPECT_EQ(format_recovery_code(RecoverySecret()).as_text(), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
  RecoverySecret ones;
  std::fill(ones.data(), ones.data() + ones.size(), 0xFF);
  // Together with the case above this pins both ends of the alphabet: 'A' for 0 and '7' for 31.
  EXPECT_EQ(format_recovery_code(ones).as_text(), "7777-7777-7777-7777-7777-7777-7777-7777");
  // "foobar" is MZXW6YTBOI in RFC 4648; 20 bytes of it repeated give whole groups.
  RecoverySecret f;
  // Five bytes are 40 bits or eight characters, so each "fooba" encodes by itself to MZXW6YTB, and
  // four of them fill the 20 bytes.
  const char* foo = "foobafoobafoobafooba";
  std::copy(foo, foo + 20, f.data());
  EXPECT_EQ(format_recovery_code(f).as_text(), "MZXW-6YTB-MZXW-6YTB-MZXW-6YTB-MZXW-6YTB");
}

TEST(RecoveryCode, TypedForms) {
  const RecoverySecret secret = secret_of(5);
  const std::string code(format_recovery_code(secret).as_text());
  const std::string lower = zorvane::base::to_ascii_lower(code);
  std::string no_dashes;
  std::string spaced;
  for (char c : code) {
    if (c != '-') no_dashes += c;
    spaced += c == '-' ? ' ' : c;
  }
  // U+3000 is a three-byte white space character, so it is dropped only if the input is decoded as
  // UTF-8 and not examined byte by byte.
  for (const std::string& typed : {lower, no_dashes, spaced, code + "\n", "\u3000" + code + "\t"}) {
    auto parsed = parse_recovery_code(typed);
    ASSERT_TRUE(parsed) << typed;
    EXPECT_EQ(*parsed, secret) << typed;
  }
}

TEST(RecoveryCode, Refusals) {
  const std::string code(format_recovery_code(secret_of(6)).as_text());
  // These fail on length: 31 characters, 33 characters, nothing, and 31 characters followed by a
  // two-byte letter.
  std::vector<std::string> bad = {code.substr(1), code + "A", "", code.substr(0, 38) + "\xC3\xA9"};
  // The length stays at 32, so these digits must be refused by the alphabet lookup.
  for (char digit : {'0', '1', '8', '9'}) {
    std::string c = code;
    c[0] = digit;
    bad.push_back(c);
  }
  std::string non_ascii = code;
  // 32 characters but 33 bytes once the dashes are gone, so the byte count refuses it.
  non_ascii.replace(0, 1, "\xC3\x80");  // one character, two bytes
  bad.push_back(non_ascii);
  for (const auto& typed : bad) {
    EXPECT_EQ(parse_recovery_code(typed).error().message(), "invalid recovery code") << typed;
  }
}

TEST(RecoveryCode, ChunksAndNormalises) {
  const auto groups = chunk_recovery_code("ABCDEFGHIJ", 4);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[2], "IJ");
  // U+00A0 counts as white space and goes; the two-byte letter stays in lower case because only a
  // to z are raised.
  const auto n = normalize_recovery_code(" ab-c\u00A0d\xC3\xA9 ");
  EXPECT_EQ(std::string(n.begin(), n.end()), "ABCD\xC3\xA9");
}

TEST(Recovery, KeysAndWrappedDataKey) {
  const Key32 dk = filled_key(8);
  auto a = create_recovery(dk);
  // Same data key, new random secret: everything derived from the secret must differ between the
  // two runs.
  auto b = create_recovery(dk);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->secret == b->secret);
  EXPECT_FALSE(a->recovery_auth == b->recovery_auth);
  EXPECT_NE(a->wrapped_dk_recovery.to_bytes(), b->wrapped_dk_recovery.to_bytes());
  EXPECT_EQ(a->wrapped_dk_recovery.size(), 73u);

  const RecoveryKeys ka = derive_recovery_keys(a->secret);
  const Key32 locator = derive_recovery_locator(a->secret);
  EXPECT_EQ(ka.recovery_auth, a->recovery_auth);
  EXPECT_EQ(ka.kek, hkdf_sha256(a->secret.span(), "clip/v0/recovery-kek"));
  EXPECT_FALSE(ka.kek == ka.recovery_auth);
  EXPECT_FALSE(ka.kek == locator);
  EXPECT_FALSE(locator == ka.recovery_auth);

  const auto wrapped = a->wrapped_dk_recovery.to_bytes();
  EXPECT_EQ(unwrap_recovery_data_key(ka.kek, wrapped).value(), dk);
  // The envelope is well formed, so it parses and the wrong key is noticed only when opening.
  EXPECT_EQ(unwrap_recovery_data_key(derive_recovery_keys(b->secret).kek, wrapped).error(),
            CryptoError::Kind::DecryptionFailed);
  // 40 bytes are too few for an envelope, so parsing fails before the key is used, even though the
  // key is the right one.
  EXPECT_EQ(unwrap_recovery_data_key(ka.kek, std::vector<std::uint8_t>(40, 0)).error().message(),
            "protocol format error: invalid envelope: too short");
}

}  // namespace
}  // namespace zorvane::crypto
