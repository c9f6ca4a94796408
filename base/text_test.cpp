#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::base {
namespace {

TEST(NormalizeText, LineEndsAndWhiteSpaceTrim) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"\r\n  a\r\rb \n", "a\n\nb"},
      {"a \n b", "a \n b"},
      {" \t\r\n\u00a0\u3000", ""},
      {"", ""},
      {"\u2000\u200ax y\u2003", "x y"},
      {"\u200bx", "\u200bx"},         // zero-width space is not White_Space
      {"a\r\n\r\nb", "a\n\nb"},
      {"x\r", "x"},
      {"Mixed Case  \tinner", "Mixed Case  \tinner"},
      {"\u0085line\u2028", "line"},   // NEL and LINE SEPARATOR are White_Space
      {"\xff \xff", "\xff \xff"},     // invalid bytes are not white space, and stay as they are
      {"  \xe3\x80", "\xe3\x80"},     // a truncated U+3000 at the end is not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

TEST(TrimWhiteSpace, KeepsInnerTextAsIs) {
  EXPECT_EQ(trim_white_space(" \u3000a\r\nb\t\r"), "a\r\nb");
  EXPECT_EQ(trim_white_space("\u00a0"), "");
  EXPECT_EQ(trim_white_space("x"), "x");
  // Even an all-space text trims to a view inside it (at its end), as the store's callers expect.
  const std::string_view spaces = " \u00a0 ";
  EXPECT_EQ(trim_white_space(spaces).data(), spaces.data() + spaces.size());
}

TEST(TakeChars, CountsScalarValues) {
  EXPECT_EQ(take_chars("a\u00e9\u4e2d\U0001F600z", 4), "a\u00e9\u4e2d\U0001F600");
  EXPECT_EQ(take_chars("abc", 10), "abc");
  EXPECT_EQ(take_chars("abc", 0), "");
  // A stray byte counts as one character; a truncated sequence is never read past the end.
  EXPECT_EQ(take_chars("\xff\xe4\xb8", 2), "\xff\xe4");
}

TEST(CharCountWithin, CutsOnCharacterBoundaries) {
  struct Case { std::string text; std::size_t limit; std::optional<std::size_t> count; std::string prefix; };
  const Case cases[] = {
      {"a\u00e9", 2, 1, "a"},         // the cut would fall inside U+00E9
      {"a\u00e9", 3, std::nullopt, "a\u00e9"},
      {"a\u00e9", 9, std::nullopt, "a\u00e9"},
      {"abc", 0, 0, ""},
      {"\u4e2d\u4e2d", 5, 1, "\u4e2d"},
      {"\U0001F600x", 3, 0, ""},
      {"\x80\x80\x80\x80", 2, 2, "\x80\x80"},  // stray continuation bytes are one character each
      {"ab\xe4\xb8", 3, 3, "ab\xe4"},          // a truncated sequence: each byte its own character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count_within(c.text, c.limit), c.count) << c.text << " / " << c.limit;
    EXPECT_EQ(utf8_prefix_within(c.text, c.limit), c.prefix) << c.text << " / " << c.limit;
  }
}

TEST(Tokens, PrintableTokenRule) {
  EXPECT_TRUE(is_printable_token("a"));
  EXPECT_TRUE(is_printable_token(std::string(1024, '~')));
  EXPECT_TRUE(is_printable_token("!tok.en_-123~"));
  EXPECT_FALSE(is_printable_token(""));
  EXPECT_FALSE(is_printable_token(std::string(1025, 'a')));
  EXPECT_FALSE(is_printable_token("tok en"));
  EXPECT_FALSE(is_printable_token("tok\x7f"));
  EXPECT_FALSE(is_printable_token("t\u00e9"));
  EXPECT_FALSE(is_printable_token(std::string_view("a\0b", 3)));
}

TEST(Tokens, KeepTokenChars) {
  EXPECT_EQ(keep_token_chars("Win dows_11!", 16), "Windows_11");
  EXPECT_EQ(keep_token_chars("abcdefghijklmnopqrstuvwxyz", 16), "abcdefghijklmnop");
  EXPECT_EQ(keep_token_chars("\u00e9-\u4e2d_x", 16), "-_x");
  EXPECT_EQ(keep_token_chars("abc", 0), "");
}

TEST(StripInvisible, RemovesControlAndFormatCharacters) {
  EXPECT_EQ(strip_invisible_chars("a\u200db\ufeffc\u200ad"), "abc\u200ad");
  EXPECT_EQ(strip_invisible_chars(std::string("\x01\t\n\x7f", 4) + "\u0085\u00ad\u061c\u180e\u200b\u200f\u202a"
                                  "\u202e\u2060\u2069x"),
            "x");
  EXPECT_EQ(strip_invisible_chars("\u00a0\u200a\u2070 \u4e2d"), "\u00a0\u200a\u2070 \u4e2d");
  EXPECT_EQ(strip_invisible_chars(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(strip_invisible_chars("\xff\u200b\xe4"), "\xff\xe4");
}

TEST(AsciiCase, OnlyTheTwentySixLettersChange) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = i >= 'A' && i <= 'Z';
    const bool lower = i >= 'a' && i <= 'z';
    EXPECT_EQ(ascii_lower(c), upper ? static_cast<char>(i + 32) : c) << i;
    EXPECT_EQ(ascii_upper(c), lower ? static_cast<char>(i - 32) : c) << i;
  }
  // UTF-8 passes through untouched: no byte of "\u00c9" or "\u0130" is an ASCII letter.
  EXPECT_EQ(to_ascii_lower("HeLLo-\u00c9\u0130_Z9"), "hello-\u00c9\u0130_z9");
  EXPECT_EQ(to_ascii_upper("abc\u00e9\xff{"), "ABC\u00e9\xff{");
  EXPECT_EQ(to_ascii_lower(""), "");
}

TEST(AsciiCase, CaseBlindComparisons) {
  struct Case { std::string_view a; std::string_view b; bool equal; bool a_starts_with_b; bool a_ends_with_b; };
  const Case cases[] = {
      {"HTTPS", "https", true, true, true},
      {"Content-Length", "content-length", true, true, true},
      {"https", "http", false, true, false},
      {"app.EXE", ".exe", false, false, true},
      {"", "", true, true, true},
      {"x", "", false, true, true},
      {"", "x", false, false, false},
      {"[", "{", false, false, false},                  // '[' + 32 is '{': only letters fold
      {"@", "`", false, false, false},
      {"\u00c9", "\u00e9", false, false, false},        // no folding beyond ASCII
      {"ZORVANE://pair", "zorvane://", false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(istarts_with_ascii(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
    EXPECT_EQ(iends_with_ascii(c.a, c.b), c.a_ends_with_b) << c.a << " / " << c.b;
  }
  static_assert(iequals_ascii("Linux", "LINUX") && istarts_with_ascii("File://x", "file://"));
}

TEST(PercentDecode, EscapesOfTwoHexDigitsOnly) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"plain", "plain"},        {"a%20b", "a b"},   {"%5f%5F", "__"}, {"%00", std::string(1, '\0')},
      {"%", std::nullopt},       {"%4", std::nullopt}, {"%4g", std::nullopt}, {"ab%", std::nullopt},
      {"%25%32%30", "%20"},      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

}  // namespace
}  // namespace zorvane::base
