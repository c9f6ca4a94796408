/*
 * Checks the CF_HTML, RTF and DROPFILES functions with round trips, hand-written malformed input
 * and sizes on both sides of each limit, and the prefixes of PlatformError messages. The HTML
 * cases use literal byte offsets, so changing a header string or a body moves the positions they
 * rely on. The file-list cases assemble their blocks with a separate helper, which keeps the
 * expected layout independent of the builder under test.
 */
#include "platform/formats.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zorvane::platform {
namespace {

// Keeps an embedded NUL only when given a std::string or a view with a length; a plain literal
// stops at its first NUL.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The 182 bytes are 105 of header, 14 of opening tags, 20 of start marker, 8 of fragment, 18 of
// end marker, 16 of closing text and the NUL, which EndHTML 181 leaves out.
TEST(CfHtml, BuildWritesPaddedOffsetsAndTrailingNul) {
  const Bytes doc = build_cf_html("abcdefgh");
  ASSERT_EQ(doc.size(), 182u);
  EXPECT_EQ(doc.back(), 0);
  EXPECT_EQ(text_of(doc),
            std::string("Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000181\r\n"
                        "StartFragment:0000000139\r\nEndFragment:0000000147\r\n"
                        "<html><body>\r\n<!--StartFragment-->abcdefgh<!--EndFragment-->\r\n"
                        "</body></html>") +
                '\0');
}

TEST(CfHtml, ParseReturnsWhatBuildWrapped) {
  // The padded fragment shows that white space survives, and the last one has exactly the largest
  // accepted size.
  for (const std::string& fragment : std::vector<std::string>{
           "<b>x</b>", " padded \r\n", "\xE4\xB8\xAD\xE6\x96\x87 <i>text</i>",
        std::string(1'048'576, 'a')}) {
    EXPECT_EQ(parse_cf_html(build_cf_html(fragment)), fragment) << fragment.substr(0, 20);
  }
}

struct ParseCase {
  const char* name;
  std::string doc;
  std::optional<std::string> expected;
};

TEST(CfHtml, ParseRulesAndFallbacks) {
  const std::string body = "<html><!--StartFragment-->MID<!--EndFragment--></html>";
  // Rows expecting none fail either in the header or because no fragment offset parsed, except the
  // blank fragment, which is found and then rejected. In the row with the plus sign the header
  // takes 21 + 17 = 38 bytes, so "<" is at 38 and "abc" spans 39 to 42. An unusable pair of
  // offsets does not fail the document: the whole body is returned instead.
  const std::vector<ParseCase> cases = {
      {"only StartHTML and EndHTML", "StartHTML:10\r\nEndHTML:20\r\n<html>abc</html>", {}},
      {"document starts with <", "<html>StartFragment:1</html>", {}},
      {"empty first line", "\r\nStartFragment:1\r\nEndFragment:2\r\n<b>x</b>", {}},
      {"line without colon", "Version 0.9\r\nStartFragment:1\r\n<b>x</b>", {}},
      {"header line not UTF-8", "Version:\xFF\r\nStartFragment:1\r\n<b>x</b>", {}},
      {"markers win over offsets", "StartFragment:0\r\nEndFragment:5\r\n" + body, "MID"},
      // This header is 34 bytes long; the body starts at 34.
      {"offsets when markers are missing", "StartFragment:35\r\nEndFragment:38\r\n<abc>", "abc"},
      {"lone + is invalid, other offset still counts",
       "StartFragment:+\r\nEndFragment:3\r\n<p>body</p>", "<p>body</p>"},
      {"offset before the body falls back to the body",
       "StartFragment:0\r\nEndFragment:4\r\n<p>b</p>", "<p>b</p>"},
      {"offsets past the end fall back to the body",
       "StartFragment:36\r\nEndFragment:9999999999\r\n<p>late</p>", "<p>late</p>"},
      {"negative and overflowing offsets", "StartFragment:-1\r\nEndFragment:99999999999999999999\r\n<p>x</p>", {}},
      {"repeated key replaces the earlier one",
       "StartFragment:1\r\nStartFragment:x\r\nEndFragment:y\r\n<p>x</p>", {}},
      {"plus sign and spaces around values",
       "StartFragment: +39 \r\nEndFragment:\t42\r\n<abc>", "abc"},
      {"bytes after a NUL are ignored",
       std::string("StartFragment:35\r\nEndFragment:38\r\n<abc>") + '\0' +
           "<!--StartFragment-->Z<!--EndFragment-->",
       "abc"},
      {"blank fragment", "StartFragment:0\r\nEndFragment:0\r\n<!--StartFragment--> \r\n\t<!--EndFragment-->", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cf_html(bytes_of(c.doc)), c.expected) << c.name;
  }
}

// A 92-byte header with all four offsets, written with 10 digits each.
std::string header(int sh, int eh, int sf, int ef) {
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "StartHTML:%010d\r\nEndHTML:%010d\r\nStartFragment:%010d\r\nEndFragment:%010d\r\n",
                sh, eh, sf, ef);
  return buf;
}

TEST(CfHtml, InvalidUtf8FallsBackRuleByRule) {
  // The offsets in this test are absolute and hold only while the header has this length.
  ASSERT_EQ(header(0, 0, 0, 0).size(), 92u);
  // Body from 92: "<p>" at 92-94, "\xFF" at 95, "<b>" at 96-98, "\xFF" at 99, "t" at 100.
  const std::string body = "<p>\xFF<b>\xFFt";
  // The fragment offsets hold invalid UTF-8: StartHTML/EndHTML are used next.
  EXPECT_EQ(parse_cf_html(bytes_of(header(96, 99, 95, 96) + body)), "<b>");
  // Both ranges invalid, and the body is not UTF-8 either.
  EXPECT_EQ(parse_cf_html(bytes_of(header(96, 100, 95, 96) + body)), std::nullopt);
  // Both ranges invalid, the body is valid: the body.
  EXPECT_EQ(parse_cf_html(bytes_of(header(94, 200, 90, 94) + "<p>ok</p>")), "<p>ok</p>");
  // Markers around invalid UTF-8 skip the fragment offsets (which would give "<!--") and go to
  // StartHTML/EndHTML.
  const std::string marked = "<!--StartFragment-->\xFF<!--EndFragment-->";
  // Bytes 92 to 95 are the first three of the start marker itself, which proves that the StartHTML
  // range was used.
  EXPECT_EQ(parse_cf_html(bytes_of(header(92, 95, 92, 96) + marked)), "<!-");
}

TEST(CfHtml, FragmentLimit) {
  std::string big(1'048'577, 'a');
  // The builder has no size limit, so the refusal comes from the parser: one byte over is none,
  // with no fallback to a wider range.
  EXPECT_EQ(parse_cf_html(build_cf_html(big)), std::nullopt);
  EXPECT_EQ(parse_cf_html(Bytes{}), std::nullopt);
  // The leading NUL cuts the document to nothing.
  EXPECT_EQ(parse_cf_html(Bytes{0, 'a'}), std::nullopt);
}

TEST(CfHtml, HeaderIsNotReadBeyond1024Bytes) {
  std::string doc = "StartFragment:2000\r\nEndFragment:2001\r\n";
  while (doc.size() < 1'030) doc += "Pad:1\r\n";
  doc += "<p>after the header scan</p>";
  // The body starts where the scan stopped, inside the padding; no offset rule applies, so the
  // body is the fragment.
  const auto parsed = parse_cf_html(bytes_of(doc));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->ends_with("<p>after the header scan</p>"));
  EXPECT_TRUE(parsed->starts_with("Pad:1"));
}

TEST(Rtf, CheckPayload) {
  // The explicit length 14 carries the NUL and the junk into the string: 9 bytes of RTF, 1 NUL, 4
  // of junk.
  EXPECT_EQ(check_rtf_payload(bytes_of(std::string("{\\rtf1 x}\0junk", 14))), bytes_of("{\\rtf1 x}"));
  EXPECT_EQ(check_rtf_payload(bytes_of("{\\rt")), std::nullopt);
  EXPECT_EQ(check_rtf_payload(bytes_of("{\\rtf")), bytes_of("{\\rtf"));
  EXPECT_EQ(check_rtf_payload(bytes_of("hello {\\rtf1}")), std::nullopt);
  Bytes big = bytes_of("{\\rtf1");
  // The filler makes the document one byte too long; dropping that byte below must make it
  // acceptable.
  big.resize(1'048'577, 'x');
  EXPECT_EQ(check_rtf_payload(big), std::nullopt);
  big.resize(1'048'576);
  EXPECT_EQ(check_rtf_payload(big), big);
}

TEST(Rtf, NulTerminatedCopy) {
  EXPECT_EQ(nul_terminated_copy(Bytes{}), (Bytes{0}));
  EXPECT_EQ(nul_terminated_copy(bytes_of("ab")), (Bytes{'a', 'b', 0}));
  EXPECT_EQ(nul_terminated_copy(Bytes{'a', 0}), (Bytes{'a', 0}));
}

// Writes a block without any validation, so that malformed ones can be made. Only the low byte of
// `p_files` is stored, so it must stay below 256, and a value under 20 would cut the header short.
Bytes dropfiles(std::uint32_t p_files, std::uint32_t wide, const std::u16string& list) {
  Bytes b(20, 0);
  b[0] = static_cast<std::uint8_t>(p_files);
  b[16] = static_cast<std::uint8_t>(wide);
  b.resize(p_files, 0);
  for (const char16_t u : list) {
    b.push_back(static_cast<std::uint8_t>(u & 0xFF));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return b;
}

TEST(Hdrop, BuildLayout) {
  const std::vector<std::string> one = {"C:\\a"};
  const auto block = build_hdrop(one);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, dropfiles(20, 1, std::u16string(u"C:\\a") + u'\0' + u'\0'));
  // The 20-byte header is followed by six two-byte units: four characters, the end of the name and
  // the end of the list.
  EXPECT_EQ(block->size(), 32u);
}

TEST(Hdrop, BuildRefusesBadLists) {
  const auto refused = [](std::vector<std::string> paths) {
    const auto r = build_hdrop(paths);
    return !r && r.error() == PlatformError::clipboard("invalid DROPFILES");
  };
  EXPECT_TRUE(refused({}));
  EXPECT_TRUE(refused({"/a", ""}));
  EXPECT_TRUE(refused({std::string("/a\0b", 4)}));
  EXPECT_TRUE(refused({"/bad\xFF"}));
  // These blocks stay under 200 KB, so it is the number of paths that decides, not the size.
  EXPECT_TRUE(refused(std::vector<std::string>(32'769, "/x")));
  EXPECT_FALSE(refused(std::vector<std::string>(32'768, "/x")));
  // The path units must end by byte 8,388,606, leaving the final 0 unit inside 8 MiB.
  const std::size_t fits = (8'388'608 - 20 - 4) / 2;
  EXPECT_FALSE(refused({std::string(fits, 'a')}));
  EXPECT_TRUE(refused({std::string(fits + 1, 'a')}));
}

TEST(Hdrop, ParseRoundTrip) {
  // The last path holds a character outside the basic plane, so the round trip also covers a
  // surrogate pair.
  const std::vector<std::string> paths = {"/home/u/a.txt", "/tmp/\xE4\xB8\xAD", "/x/\xF0\x9F\x98\x80"};
  const auto block = build_hdrop(paths);
  ASSERT_TRUE(block);
  EXPECT_EQ(parse_hdrop(*block), paths);
}

TEST(Hdrop, ParseRefusesMalformedBlocks) {
  const std::u16string ok = std::u16string(u"/a") + u'\0' + u'\0';
  struct Case {
    const char* name;
    Bytes block;
    const char* error;
  };
  Bytes short_block = dropfiles(20, 1, ok);
  short_block.resize(19);
  Bytes odd = dropfiles(20, 1, ok);
  // Patched in afterwards because passing 21 to the helper would also move the list, whereas here
  // only the header field is wrong.
  odd[0] = 21;
  Bytes beyond = dropfiles(20, 1, ok);
  beyond[0] = 200;
  const std::vector<Case> cases = {
      {"19 bytes", short_block, "invalid DROPFILES"},
      {"pFiles odd", odd, "invalid DROPFILES"},
      {"pFiles beyond the block", beyond, "invalid DROPFILES"},
      {"fWide 0", dropfiles(20, 0, ok), "invalid DROPFILES"},
      {"no final 0 unit", dropfiles(20, 1, std::u16string(u"/a") + u'\0'), "invalid DROPFILES"},
      {"name not terminated", dropfiles(20, 1, u"/abc"), "invalid DROPFILES"},
      {"empty list", dropfiles(20, 1, std::u16string(2, u'\0')), "invalid DROPFILES"},
      {"unpaired surrogate", dropfiles(20, 1, std::u16string(u"/a") + char16_t(0xD800) + u'\0' + u'\0'),
       "non_unicode_path"},
  };
  for (const auto& c : cases) {
    // The error text matters as much as the failure: an unpaired surrogate must be told apart from
    // a malformed block.
    const auto r = parse_hdrop(c.block);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), PlatformError::clipboard(c.error)) << c.name;
    EXPECT_EQ(r.error().message(), std::string("clipboard error: ") + c.error) << c.name;
  }
  // A larger pFiles and trailing bytes after the list are fine.
  EXPECT_EQ(parse_hdrop(dropfiles(24, 1, ok)), (std::vector<std::string>{"/a"}));
}

TEST(Hdrop, ParseLimits) {
  std::u16string many;
  // One name too many in a block of about 196 KB, far below the size limit, so only the count can
  // refuse it.
  for (int i = 0; i < 32'769; ++i) many += std::u16string(u"/x") + u'\0';
  many += u'\0';
  EXPECT_FALSE(parse_hdrop(dropfiles(20, 1, many)));
  Bytes huge = dropfiles(20, 1, std::u16string(u"/a") + u'\0' + u'\0');
  // The list itself is valid and trailing bytes are normally accepted, so the single byte over 8
  // MiB is the only reason to refuse.
  huge.resize(8'388'609, 0);
  EXPECT_FALSE(parse_hdrop(huge));
}

// Fixes the prefix of each kind of error, which tests elsewhere compare as part of the full
// message.
TEST(PlatformErrorText, EachVariantHasItsPrefix) {
  EXPECT_EQ(PlatformError::invalid_hotkey_spec("x").message(), "invalid hotkey spec: x");
  EXPECT_EQ(PlatformError::hotkey_registration("x").message(), "hotkey registration failed: x");
  EXPECT_EQ(PlatformError::clipboard("x").message(), "clipboard error: x");
  EXPECT_EQ(PlatformError::watcher("x").message(), "watcher error: x");
  EXPECT_EQ(PlatformError::settings("x").message(), "settings error: x");
  EXPECT_EQ(PlatformError::unsupported("x").message(), "unsupported on this platform: x");
}

}  // namespace
}  // namespace zorvane::platform
