#include "base/encoding.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane::base {
namespace {

using namespace std::string_view_literals;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64url, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    std::string_view plain, text;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(bytes_of(c.plain)), c.text);
    EXPECT_EQ(base64url_len(c.plain.size()), c.text.size());
    auto back = base64url_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, bytes_of(c.plain));
  }
}

TEST(Base64url, RefusesEveryNonCanonicalText) {
  const std::string_view refused[] = {
      "AA==",    // padding, which libsodium accepts when told where decoding may stop
      "Zg=",     // partial padding
      "Zh",      // non-zero bits in the unused low part of the last character
      "Zm9",     // likewise for two bytes ("Zm8" is the canonical text)
      "Z",       // a length of 1 modulo 4
      "Zm9vY",   // five characters
      "Zm9v\n",  // white space
      "Zm+v",    // the standard alphabet's "+"
      "Zm/v",    // and "/"
      "Zm\xd0\xa8",  // bytes above 0x80, which the decoder alone maps onto the alphabet
      "\xff\xff\xff\xff",
  };
  for (std::string_view t : refused) {
    auto r = base64url_decode(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(decode_error_message(r.error()), "invalid base64url");
  }
}

TEST(Base64url, RoundTripsAcrossTheEncoderChunks) {
  for (std::size_t n : {767u, 768u, 769u, 2000u}) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string text = base64url_encode(b);
    ASSERT_EQ(text.size(), base64url_len(n));
    auto back = base64url_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
  }
}

// The bulk decoder must accept exactly the texts the other one accepts, with the same bytes: each
// text below has every byte value put at one position in turn (all 256 * 256 two-character texts,
// the last character of two- and three-byte tails, each position of whole groups, mid-text padding).
TEST(Base64url, BulkDecoderAgreesOnEveryByteAtEachPosition) {
  auto same = [](std::string_view t) {
    auto slow = base64url_decode(t);
    auto fast = base64url_decode_bulk(t);
    ASSERT_EQ(slow.has_value(), fast.has_value()) << testing::PrintToString(std::string(t));
    if (slow) {
      ASSERT_EQ(*slow, *fast) << t;
    }
  };
  std::string two(2, '\0');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      two[0] = static_cast<char>(a);
      two[1] = static_cast<char>(b);
      same(two);
    }
  }
  const std::string_view bases[] = {"", "Zm9v", "Zm8", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy", "-_8A", "Zm9vYmFyZm9vYmFyZm9v"};
  for (std::string_view base : bases) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string replaced(base);
        if (at < base.size()) replaced[at] = static_cast<char>(c);
        same(replaced);
        std::string inserted(base);
        inserted.insert(at, 1, static_cast<char>(c));
        same(inserted);
      }
    }
  }
}

TEST(Base64url, BulkCodersMatchTheOthersOnLongTexts) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 767u, 769u, 1000u, 262'144u}) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    const std::string text = base64url_encode(b);
    std::string fast(base64url_len(n), '\0');
    base64url_encode_bulk_to(b, fast.data());
    EXPECT_EQ(fast, text) << n;
    auto back = base64url_decode_bulk(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, b);
    // One character outside the alphabet anywhere in a long text is refused.
    if (n >= 1000) {
      std::string bad = text;
      bad[text.size() / 2] = '=';
      EXPECT_FALSE(base64url_decode_bulk(bad));
    }
  }
}

TEST(Hex, EncodesLowercaseAndDecodesStrictly) {
  EXPECT_EQ(hex_encode(bytes_of("")), "");
  EXPECT_EQ(hex_encode(bytes_of("\x00\x0f\xab\xff"sv)), "000fabff");
  EXPECT_EQ(*hex_decode("000fabff"), bytes_of("\x00\x0f\xab\xff"sv));
  EXPECT_FALSE(hex_decode("0"));
  EXPECT_FALSE(hex_decode("AB"));
  EXPECT_FALSE(hex_decode("0g"));
}

TEST(Hex, DigestReaderNamesItsFailures) {
  const std::string ok(64, 'a');
  auto d = decode_hex_digest(ok);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[31], 0xaa);
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {std::string(63, 'a'), "digest is not 64 hex digits"},
      {std::string(65, 'a'), "digest is not 64 hex digits"},
      {"A" + std::string(63, 'a'), "digest is not lowercase hex"},
      {std::string(63, 'a') + "g", "digest is not lowercase hex"},
  };
  for (const auto& c : cases) {
    auto r = decode_hex_digest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(decode_error_message(r.error()), c.message);
  }
}

}  // namespace
}  // namespace zorvane::base
