/*
 * Exercises the clipboard readers against an in-memory clipboard, mostly with tables of named
 * cases that sit on either side of a limit. Small builders make the raw blocks byte by byte, so
 * malformed input can be expressed as easily as valid input. Tests that read content call offer,
 * run the reader and close the clipboard before offering again; window and registration tests use
 * a clipboard that is never opened. The case name is printed with a failure, since many cases
 * share one expectation line.
 */
#include "platform/readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/formats.hpp"
#include "platform/memory/memory_clipboard.hpp"

namespace zorvane::platform {
namespace {

using Entry = MemoryClipboard::Entry;

// Gives each test a fresh clipboard, so formats registered and contents set in one test do not
// reach another.
class Readers : public ::testing::Test {
 protected:
  // Puts the entries on the clipboard and opens it.
  void offer(std::vector<Entry> entries) {
    clipboard.set_contents(std::move(entries));
    // ASSERT_TRUE returns from this helper alone, so after a failed open the test itself still
    // runs on.
    ASSERT_TRUE(clipboard.open());
  }
  MemoryClipboard clipboard;
};

// Writes the low byte first and adds no terminator; a case that needs a 0 unit puts it in the
// string.
Bytes utf16le(const std::u16string& units) {
  Bytes b;
  for (const char16_t u : units) {
    b.push_back(static_cast<std::uint8_t>(u & 0xFF));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return b;
}

TEST_F(Readers, TextBlocks) {
  struct Case {
    const char* name;
    std::optional<Bytes> block;
    std::optional<std::string> expected;
  };
  // An empty block or a single byte holds no whole unit and reads as "", while a format offered
  // without data reads as none. The last case is one unit over the 16,777,218-byte limit.
  const std::vector<Case> cases = {
      {"1 byte is the empty text", Bytes{'a'}, ""},
      {"empty block", Bytes{}, ""},
      {"cut at the first 0 unit", utf16le(std::u16string(u"ab") + u'\0' + u"cd"), "ab"},
      {"no terminator", utf16le(u"xyz"), "xyz"},
      {"unpaired surrogate replaced", utf16le(std::u16string(u"a") + char16_t(0xDC00)), "a\xEF\xBF\xBD"},
      {"odd trailing byte ignored", Bytes{'h', 0, 'i'}, "h"},
      {"available without data", std::nullopt, std::nullopt},
      {"16,777,220 bytes", Bytes(16'777'220, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    offer({{kFormatUnicodeText, c.block}});
    EXPECT_EQ(read_clipboard_text(clipboard), c.expected) << c.name;
    clipboard.close();
  }
  // Exactly the limit and without a 0 unit: 8,388,609 units are decoded, which also covers the
  // unterminated path at full size.
  offer({{kFormatUnicodeText, Bytes(16'777'218, 0x41)}});
  const auto largest = read_clipboard_text(clipboard);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 8'388'609u * 3);  // U+4141 is three UTF-8 bytes
  clipboard.close();
  // With nothing offered the reader stops at the availability test.
  offer({});
  EXPECT_EQ(read_clipboard_text(clipboard), std::nullopt);
}

// The size may also cut the block: at 23 bytes the last byte of the height is missing, so the
// header test fails although the dimensions given are legal.
Bytes png(std::uint32_t width, std::uint32_t height, std::size_t size = 33) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (const std::uint32_t v : {width, height}) {
    // Most significant byte first, the order in which valid_png loads the dimensions.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  b.resize(size, 0);
  return b;
}

// Fills in the width and height and leaves the rest 0, the header's own size included, because
// valid_bitmap reads nothing else. The size must be at least 12 for these writes.
Bytes dib(std::int32_t width, std::int32_t height, std::size_t size = 40) {
  Bytes b(size, 0);
  for (int i = 0; i < 4; ++i) {
    // Converting to unsigned first gives a negative value its two's complement bytes, which the
    // reader turns back into the same negative number.
    b[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(width) >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (8 * i));
  }
  return b;
}

TEST(ImageBlocks, DimensionsAndHeaders) {
  struct Case {
    const char* name;
    Bytes block;
    ClipboardImageKind kind;
    bool valid;
  };
  Bytes bad_signature = png(10, 10);
  bad_signature[1] = 'X';
  // The area cases straddle 40,000,000 pixels: 16384 x 2441 is 39,993,344 and passes, 8000 x 5000
  // meets the limit exactly and passes, 8000 x 5001 is 40,008,000 and fails. 16385 x 1 fails on
  // its side alone.
  const std::vector<Case> cases = {
      {"png 1x1", png(1, 1), ClipboardImageKind::Png, true},
      {"png 23 bytes", png(1, 1, 23), ClipboardImageKind::Png, false},
      {"png width 0", png(0, 5), ClipboardImageKind::Png, false},
      {"png 16385 wide", png(16'385, 1), ClipboardImageKind::Png, false},
      {"png 16384 x 2441", png(16'384, 2'441), ClipboardImageKind::Png, true},
      {"png 16384 x 2442", png(16'384, 2'442), ClipboardImageKind::Png, false},
      {"png bad signature", bad_signature, ClipboardImageKind::Png, false},
      {"dib top-down", dib(100, -50), ClipboardImageKind::Dib, true},
      {"dibv5", dib(100, 50, 124), ClipboardImageKind::DibV5, true},
      {"dib negative width", dib(-100, 50), ClipboardImageKind::Dib, false},
      {"dib 39 bytes", dib(10, 10, 39), ClipboardImageKind::Dib, false},
      {"dib height minimum int", dib(10, INT32_MIN), ClipboardImageKind::Dib, false},
      {"dib 8000 x 5001", dib(8'000, 5'001), ClipboardImageKind::DibV5, false},
      {"dib 8000 x 5000", dib(8'000, 5'000), ClipboardImageKind::DibV5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_image_block(c.block, c.kind), c.valid) << c.name;
}

TEST_F(Readers, ImageReaderCopiesTheWholeBlock) {
  const FormatId png_id = clipboard.register_format("PNG");
  // 100 bytes are far more than the header check looks at, so equality below shows that the rest
  // of the block is copied too.
  offer({{png_id, png(2, 2, 100)}, {kFormatDib, Bytes{}}});
  EXPECT_EQ(read_clipboard_image(clipboard, png_id, ClipboardImageKind::Png), png(2, 2, 100));
  // An empty block falls under the reader's minimum of 1 byte; the DibV5 format on the next line
  // was not offered at all.
  EXPECT_EQ(read_clipboard_image(clipboard, kFormatDib, ClipboardImageKind::Dib), std::nullopt);
  EXPECT_EQ(read_clipboard_image(clipboard, kFormatDibV5, ClipboardImageKind::DibV5), std::nullopt);
}

// Only the low byte of the offset is stored, so p_files must stay between 1 and 255. The flag at
// offset 16 stays 0 for the offsets used here, which selects the narrow reader.
Bytes narrow_list(std::string_view names, std::uint32_t p_files = 20) {
  Bytes b(p_files, 0);
  b[0] = static_cast<std::uint8_t>(p_files);
  b.insert(b.end(), names.begin(), names.end());
  return b;
}

TEST_F(Readers, FileLists) {
  using Paths = std::vector<std::string>;
  const Paths two = {"/home/u/a b.txt", "/tmp/\xC3\xA9"};
  // A wide list built by hand: offset 20, the flag at 16 set, then "/a" with a lone high surrogate
  // and two closing 0 units.
  Bytes surrogate(20, 0);
  surrogate[0] = 20;
  surrogate[16] = 1;
  const Bytes units = utf16le(std::u16string(u"/a") + char16_t(0xD800) + u'\0' + u'\0');
  surrogate.insert(surrogate.end(), units.begin(), units.end());
  std::string many;
  // Three bytes a name make 98,308 bytes with the final 0, far below the block and character
  // limits, so the refusal can come only from the number of names.
  for (int i = 0; i < 32'769; ++i) many += std::string("/x") + '\0';
  many += '\0';

  struct Case {
    const char* name;
    Bytes block;
    std::optional<Paths> expected;
    // Compared in every case, so a refusal that should be silent fails the test if it writes a
    // line.
    std::string stderr_text;
  };
  // The narrow strings carry explicit lengths because they contain zeros, at which a plain literal
  // would be cut. In the one-byte case the block is 21 bytes with an offset of 20, too little for
  // a double zero.
  const std::vector<Case> cases = {
      {"wide list", *build_hdrop(two), two, ""},
      {"19 bytes", Bytes(19, 0), std::nullopt, ""},
      {"wide with unpaired surrogate", surrogate, std::nullopt,
       "zorvane: file capture skipped: clipboard error: non_unicode_path\n"},
      {"narrow list", narrow_list(std::string("/a\0/b\xC3\xA9\0\0", 9)), Paths{"/a", "/b\xC3\xA9"}, ""},
      {"narrow list at a later offset", narrow_list(std::string("/a\0\0", 4), 24), Paths{"/a"}, ""},
      {"narrow without double zero", narrow_list(std::string("/a\0/b", 5)), std::nullopt, ""},
      {"narrow empty list", narrow_list(std::string("\0\0", 2)), std::nullopt, ""},
      {"narrow pFiles leaves one byte", narrow_list(std::string("\0", 1)), std::nullopt, ""},
      {"narrow 32,769 names", narrow_list(many), std::nullopt, ""},
      {"narrow name not UTF-8", narrow_list(std::string("/\xFF\0\0", 4)), std::nullopt,
       "zorvane: non_unicode_path\n"},
  };
  for (const auto& c : cases) {
    offer({{kFormatHdrop, c.block}});
    ::testing::internal::CaptureStderr();
    // Capture starts after the clipboard is set up and ends right after the read, so the text
    // compared is the reader's own.
    EXPECT_EQ(read_clipboard_files(clipboard), c.expected) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
    clipboard.close();
  }
  Bytes oversized = *build_hdrop(two);
  // One byte over the limit. The padding follows a complete list, so the size is what makes it
  // unusable.
  oversized.resize(8'388'609, 0);
  offer({{kFormatHdrop, oversized}});
  EXPECT_EQ(read_clipboard_files(clipboard), std::nullopt);
}

TEST_F(Readers, NarrowNameBudget) {
  // All names together may hold 4,194,304 characters with one terminator each.
  const std::string long_name(4'194'302, 'a');
  // The first name uses 4,194,303 of the budget with its 0 and leaves 1, but "b" needs 2.
  std::string list = long_name + '\0' + "b" + '\0' + '\0';
  offer({{kFormatHdrop, narrow_list(list)}});
  EXPECT_EQ(read_clipboard_files(clipboard), std::nullopt);
  clipboard.close();
  // One character fewer leaves exactly 2, so "b" uses up the budget and both names are kept.
  list = std::string(4'194'301, 'a') + '\0' + "b" + '\0' + '\0';
  offer({{kFormatHdrop, narrow_list(list)}});
  const auto paths = read_clipboard_files(clipboard);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 2u);
}

TEST_F(Readers, DwordsAndCloudUpload) {
  const FormatId upload = clipboard.register_format("CanUploadToCloudClipboard");
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::uint32_t> dword;
    bool can_upload;
  };
  // The two results differ on purpose: no number can be read in "absent", "3 bytes" and "no data",
  // yet only the absent marker permits the upload.
  const std::vector<Case> cases = {
      {"absent", {}, std::nullopt, true},
      {"value 1", {{upload, MemoryClipboard::dword_block(1)}}, 1, true},
      {"value 0", {{upload, MemoryClipboard::dword_block(0)}}, 0, false},
      {"3 bytes", {{upload, Bytes{1, 0, 0}}}, std::nullopt, false},
      {"longer block, first 4 bytes", {{upload, Bytes{1, 0, 0, 0, 9, 9}}}, 1, true},
      {"no data", {{upload, std::nullopt}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    offer(c.entries);
    EXPECT_EQ(read_clipboard_dword(clipboard, upload), c.dword) << c.name;
    EXPECT_EQ(cloud_upload_allowed(clipboard, upload), c.can_upload) << c.name;
    clipboard.close();
  }
  // Id 0 is refused before the clipboard is consulted, so it does not matter that it is closed
  // here.
  EXPECT_FALSE(cloud_upload_allowed(clipboard, 0));
}

TEST_F(Readers, RichForms) {
  const FormatId html = clipboard.register_format("HTML Format");
  const FormatId rtf = clipboard.register_format("Rich Text Format");
  const Bytes doc = build_cf_html("<b>x</b>");
  // Ends in a 0 byte that the expected values leave out, since the RTF check drops it.
  const Bytes rtf_doc = {'{', '\\', 'r', 't', 'f', '1', '}', 0};
  Bytes big_html = doc;
  // One byte over kMaxHtmlBlock, to show that refusing the HTML leaves the RTF in place.
  big_html.resize(2'162'689, ' ');
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<CapturedRich> expected;
  };
  const std::vector<Case> cases = {
      {"html only", {{html, doc}}, CapturedRich{"<b>x</b>", std::nullopt}},
      {"rtf only", {{rtf, rtf_doc}}, CapturedRich{std::nullopt, Bytes(rtf_doc.begin(), rtf_doc.end() - 1)}},
      {"both", {{html, doc}, {rtf, rtf_doc}}, CapturedRich{"<b>x</b>", Bytes(rtf_doc.begin(), rtf_doc.end() - 1)}},
      {"html too large, rtf kept", {{html, big_html}, {rtf, rtf_doc}},
       CapturedRich{std::nullopt, Bytes(rtf_doc.begin(), rtf_doc.end() - 1)}},
      {"neither usable", {{html, Bytes{'x'}}, {rtf, Bytes{'n', 'o'}}}, std::nullopt},
      {"no rich formats", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    offer(c.entries);
    // Both ids have the same type, so swapping them would compile; the order is RTF, then HTML.
    EXPECT_EQ(read_clipboard_rich(clipboard, rtf, html), c.expected) << c.name;
    clipboard.close();
  }
}

TEST(SourceApp, FromWindow) {
  MemoryClipboard clipboard;
  struct Case {
    const char* name;
    WindowProcess process;
    std::optional<std::string> expected;
  };
  // Fields are the process id, the executable path and the title. "/" has no last component and
  // comes back whole, and this program's own process gives no source despite a valid path.
  const std::vector<Case> cases = {
      {"executable path", {42, "/usr/bin/xclip", "title"}, "xclip"},
      {"no process id", {0, "/usr/bin/xclip", std::nullopt}, std::nullopt},
      {"no image path", {42, std::nullopt, std::nullopt}, std::nullopt},
      {"empty image path", {42, "", std::nullopt}, std::nullopt},
      {"invalid UTF-8 replaced", {42, "/opt/app\xFF", std::nullopt}, "app\xEF\xBF\xBD"},
      {"no last component", {42, "/", std::nullopt}, "/"},
      {"bare name", {42, "tool", std::nullopt}, "tool"},
      {"this process", {MemoryClipboard::kOwnProcessId, "/usr/bin/zorvane", "Settings"}, std::nullopt},
  };
  // Starts at 1 because window 0 means no window; a new id for each case keeps the processes
  // apart.
  WindowId id = 1;
  for (const auto& c : cases) {
    clipboard.add_window(id, c.process);
    EXPECT_EQ(source_app_from_window(clipboard, id), c.expected) << c.name;
    ++id;
  }
  EXPECT_EQ(source_app_from_window(clipboard, 0), std::nullopt);
  // 999 was never added, so its process is unknown.
  EXPECT_EQ(source_app_from_window(clipboard, 999), std::nullopt);
}

TEST(SourceApp, WindowTitleAsACaptureCarriesIt) {
  std::string long_title;
  // The 400 pairs make 2,000 bytes. 204 pairs fill 1,020 and the two-byte character brings that to
  // 1,022; the three-byte one would end at 1,025, past the limit, so the cut falls at 1,022.
  for (int i = 0; i < 400; ++i) long_title += "\u00e9\u20ac";  // five bytes a pair
  struct Case {
    const char* name;
    std::optional<std::string> title, expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"UTF-8 kept as it is", "Notes \u2014 draft", "Notes \u2014 draft"},
      {"not UTF-8", "bad \xff", std::nullopt},
      {"cut at a character", long_title, long_title.substr(0, 1'022)},
  };
  for (const auto& c : cases) EXPECT_EQ(source_window_title(c.title), c.expected) << c.name;
  // Pins the limit that the 1,022 above was worked out from.
  EXPECT_EQ(kMaxSourceTitleBytes, 1'024u);
}

TEST(Formats, RegistrationAndAvailability) {
  MemoryClipboard clipboard;
  const FormatId a = register_clipboard_format(clipboard, "A");
  EXPECT_NE(a, 0u);
  // Registering a name again must give the same id.
  EXPECT_EQ(register_clipboard_format(clipboard, "A"), a);
  clipboard.fail_registration("B");
  EXPECT_EQ(register_clipboard_format(clipboard, "B"), 0u);
  // Puts an entry under id 0 as well, so the refusal below comes from the id and not from missing
  // content.
  clipboard.set_contents({{a, Bytes{1}}, {0, Bytes{1}}});
  EXPECT_TRUE(format_available(clipboard, a));
  EXPECT_FALSE(format_available(clipboard, 0));
}

}  // namespace
}  // namespace zorvane::platform
