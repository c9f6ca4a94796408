/*
 * Checks the UTF-8 functions against literal byte strings, and the white space test against ICU
 * directly. Valid samples cover all four encoded lengths, and the invalid ones each break a
 * different rule of the decoder.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace zorvane::base {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case { std::string_view bytes; bool valid; };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                    // é
      {"\xE4\xB8\xAD", true},                // 中
      {"\xF0\x9F\x98\x80", true},            // emoji
      {"\xC0\x80", false},                   // overlong NUL
      {"\xE0\x80\x80", false},               // overlong
      {"\xED\xA0\x80", false},               // surrogate
      {"\xF4\x90\x80\x80", false},           // above U+10FFFF
      {"\xE4\xB8", false},                   // truncated
      {"\x80", false},                       // lone continuation
      {"a\xFF" "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
  // The literal is split because a hex escape takes every hex digit that follows, and `b` is one.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE4\xB8" "x"), "\xEF\xBF\xBD" "x");
  // After ED only 80 to 9F may follow, so A0 does not join it; A0 and 80 cannot lead either, which
  // makes three replacements.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_TRUE(is_valid_utf8(utf8_lossy("\xF0\x9F\x98")));
}

TEST(Utf8, CountAndAppendRoundTrip) {
  EXPECT_EQ(utf8_scalar_count("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4u);
  EXPECT_FALSE(utf8_scalar_count("\xC3"));
  std::string s;
  for (char32_t c : {U'a', U'\u00e9', U'\u4e2d', U'\U0001F600'}) append_utf8(s, c);
  EXPECT_EQ(s, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  s.clear();
  append_utf8(s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
}

// The range runs past U+3000, the highest code point with the property, so the ICU path is
// compared as well as the ASCII one.
TEST(Utf8, WhiteSpaceAgreesWithTheUnicodeProperty) {
  // The ASCII shortcut must give exactly the property's answer.
  for (char32_t c = 0; c < 0x3100; ++c) {
    EXPECT_EQ(is_unicode_white_space(c), u_isUWhiteSpace(static_cast<UChar32>(c)) != 0) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace zorvane::base
