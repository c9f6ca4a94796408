#include "platform/selection_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/formats.hpp"

namespace zorvane::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(UriList, LocalFilesOnly) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string data;
    std::optional<Paths> expected;
  };
  const std::vector<Case> cases = {
      {"CR LF lines, comments, percent escapes",
       "# copied\r\nfile:///home/u/a%20b.txt\r\nfile://localhost/tmp/%E4%B8%AD\r\n",
       Paths{"/home/u/a b.txt", "/tmp/\xE4\xB8\xAD"}},
      {"LF lines without a final break", "file:///a\nfile:///b", Paths{"/a", "/b"}},
      {"scheme in capitals", "FILE:///x", Paths{"/x"}},
      {"query and fragment dropped", "file:///x?y#z", Paths{"/x"}},
      {"web link", "https://example.org/", std::nullopt},
      {"file URI of another host", "file://server/share/x", std::nullopt},
      {"one bad entry spoils the list", "file:///a\nhttp://b/", std::nullopt},
      {"encoded NUL", "file:///a%00b", std::nullopt},
      {"broken escape", "file:///a%4", std::nullopt},
      {"not UTF-8 once decoded", "file:///a%FF", std::nullopt},
      {"no path", "file://", std::nullopt},
      {"only comments", "# nothing\r\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_uri_list(bytes_of(c.data)), c.expected) << c.name;
}

TEST(GnomeCopiedFiles, ActionLineThenUris) {
  const auto cut = parse_gnome_copied_files(bytes_of("cut\nfile:///tmp/a\nfile:///tmp/b"));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->paths, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  const auto copy = parse_gnome_copied_files(bytes_of(std::string("copy\nfile:///tmp/a\n") + '\0'));
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->cut);
  EXPECT_FALSE(parse_gnome_copied_files(bytes_of("move\nfile:///tmp/a")));
  EXPECT_FALSE(parse_gnome_copied_files(bytes_of("file:///tmp/a")));
  EXPECT_FALSE(parse_gnome_copied_files(bytes_of("copy\n")));
}

TEST(HtmlTarget, Encodings) {
  EXPECT_EQ(html_target_text(bytes_of("<b>x</b>")), "<b>x</b>");
  EXPECT_EQ(html_target_text(bytes_of("\xEF\xBB\xBF<b>x</b>")), "<b>x</b>");
  EXPECT_EQ(html_target_text(std::vector<std::uint8_t>{0xFF, 0xFE, '<', 0, 'p', 0, 0x2D, 0x4E}),
            "<p\xE4\xB8\xAD");
  EXPECT_EQ(html_target_text(std::vector<std::uint8_t>{0xFE, 0xFF, 0, '<', 0xD8, 0x00}), "<\xEF\xBF\xBD");
}

// HTML that an owner ends with a NUL keeps only what comes before it, also once it is wrapped in
// a CF_HTML document (where a NUL inside the fragment would cut off the end marker).
TEST(HtmlTarget, EndsAtTheFirstNul) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> data;
  } cases[] = {
      {"UTF-8", {'<', 'b', '>', 'x', 0, 'j'}},
      {"UTF-8 with a BOM", {0xEF, 0xBB, 0xBF, '<', 'b', '>', 'x', 0}},
      {"UTF-16LE", {0xFF, 0xFE, '<', 0, 'b', 0, '>', 0, 'x', 0, 0, 0, 'j', 0}},
      {"UTF-16BE", {0xFE, 0xFF, 0, '<', 0, 'b', 0, '>', 0, 'x', 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_target_text(c.data), "<b>x") << c.name;
    EXPECT_EQ(parse_cf_html(build_cf_html(html_target_text(c.data))), "<b>x") << c.name;
  }
}

}  // namespace
}  // namespace zorvane::platform

namespace zorvane::platform {
namespace {

TEST(UriList, WrittenListsReadBackAsTheSamePaths) {
  const std::vector<std::vector<std::string>> cases = {
      {"/tmp/a.txt"},
      {"/home/u/My Files/100%.txt", "/tmp/\xE4\xB8\xAD#?.png"},
      {"/"},
  };
  for (const auto& paths : cases) {
    const std::string list = file_uri_list(paths);
    EXPECT_EQ(parse_file_uri_list(std::span(reinterpret_cast<const std::uint8_t*>(list.data()), list.size())), paths)
        << list;
    const std::string copied = gnome_copied_files(paths);
    const auto parsed = parse_gnome_copied_files(std::span(reinterpret_cast<const std::uint8_t*>(copied.data()), copied.size()));
    ASSERT_TRUE(parsed) << copied;
    EXPECT_FALSE(parsed->cut);
    EXPECT_EQ(parsed->paths, paths);
  }
  EXPECT_EQ(file_uri_list({"/a b"}), "file:///a%20b\r\n");
}

}  // namespace
}  // namespace zorvane::platform
