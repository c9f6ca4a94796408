/*
 * Pins the suffix rules from both ends: how raw list entries are normalised or refused, how whole
 * settings are validated, and how paths are judged afterwards. The messages are compared in full,
 * so a change of wording or of the order of the checks fails here.
 */
#include "core/store/file_filter.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

namespace zorvane::store {
namespace {

TEST(FileFilterTest, NormalizesSuffixes) {
  // Pairs of raw entry and stored form. The last entry has exactly 32 characters, the longest that
  // is accepted.
  const std::pair<std::string_view, std::string_view> ok[] = {
      {" .Jpeg ", "jpeg"},      {"*.tar.gz", "gz"},       {"..txt", "txt"},
      {"", ""},                 {".", ""},                {"PDF", "pdf"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},  // Äpfel: full Unicode lower case
      {"abcdefghijklmnopqrstuvwxyzabcdef", "abcdefghijklmnopqrstuvwxyzabcdef"},
  };
  for (const auto& [raw, want] : ok) {
    auto n = normalize_file_suffix(raw);
    // ASSERT ends the test before an error result would be dereferenced below.
    ASSERT_TRUE(n.has_value()) << raw << ": " << n.error().message();
    EXPECT_EQ(*n, want);
  }
  // 32 non-ASCII letters: more than 32 bytes, but 32 characters.
  std::string wide;
  // Each letter takes two bytes, so the suffix is 64 bytes long and would fail a limit counted in
  // bytes.
  for (int i = 0; i < 32; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(normalize_file_suffix(wide).has_value());

  // "ab*" is refused because asterisks are stripped only at the front; the last entry has 33
  // characters, one too many.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"a b", "invalid argument: invalid file suffix character"},
      {"a/b", "invalid argument: invalid file suffix character"},
      {"x\x7f", "invalid argument: invalid file suffix character"},
      {"a\"b", "invalid argument: invalid file suffix character"},
      {"ab*", "invalid argument: invalid file suffix character"},
      {"abcdefghijklmnopqrstuvwxyzabcdefg", "invalid argument: file suffix exceeds 32 characters"},
  };
  for (const auto& [raw, message] : refused) {
    auto n = normalize_file_suffix(raw);
    ASSERT_FALSE(n.has_value()) << raw;
    EXPECT_EQ(n.error().message(), message);
  }
}

TEST(FileFilterTest, ValidatesTierAndLists) {
  Settings s;
  // All three spellings normalise to "txt", so one entry remains.
  s.sync_file_exclude = {"TXT", "txt", ".txt"};
  s.sync_file_include = {"Doc"};
  ASSERT_TRUE(validate_file_sync_settings(s).has_value());
  EXPECT_EQ(s.sync_file_exclude, std::vector<std::string>{"txt"});
  EXPECT_EQ(s.sync_file_include, std::vector<std::string>{"doc"});

  // One value below the smallest tier, one between 10 and 25, and one above the largest.
  for (std::uint32_t tier : {0u, 20u, 101u}) {
    Settings t;
    t.sync_files_max_mb = tier;
    // This entry is invalid as well; the tier message expected below shows that the size is
    // checked before the lists.
    t.sync_file_exclude = {"a b"};
    EXPECT_EQ(validate_file_sync_settings(t).error().message(), "invalid argument: invalid file sync size tier");
  }
  Settings many;
  // Starts the count at zero whatever the defaults hold.
  many.sync_file_include.clear();
  for (int i = 0; i < 200; ++i) many.sync_file_include.push_back("e" + std::to_string(i));
  many.sync_file_include.push_back("E0");  // 201 entries, 200 distinct
  ASSERT_TRUE(validate_file_sync_settings(many).has_value());
  EXPECT_EQ(many.sync_file_include.size(), 200u);
  // The list was rewritten to its 200 distinct entries above, so this one is the 201st distinct
  // suffix.
  many.sync_file_include.push_back("e200");
  EXPECT_EQ(validate_file_sync_settings(many).error().message(),
            "invalid argument: file suffix list exceeds 200 entries");
}

TEST(FileFilterTest, JudgesFilesBySuffix) {
  Settings include;
  include.sync_file_filter = FileSyncFilter::Include;
  Settings include_txt = include;
  include_txt.sync_file_include = {"txt"};
  Settings exclude_none;
  // An empty entry stands for files without a suffix.
  exclude_none.sync_file_exclude = {""};
  // The cases point at the settings above, which must outlive them.
  struct Case {
    const Settings* s;
    std::string_view path;
    bool is_dir;
    std::optional<FileFilterRefusal> want;
  };
  const Settings defaults;
  // The folder "photos.2023" is judged like a file because its name has a suffix. ".bashrc" counts
  // as having none, since std::filesystem does not treat a leading dot as the start of an
  // extension.
  const Case cases[] = {
      {&include, "a.txt", false, FileFilterRefusal{"txt", FileSyncFilter::Include}},
      {&include, "folder", true, std::nullopt},
      {&include, "photos.2023", true, FileFilterRefusal{"2023", FileSyncFilter::Include}},
      {&include_txt, "dir/a.TXT", false, std::nullopt},
      {&include_txt, "a.md", false, FileFilterRefusal{"md", FileSyncFilter::Include}},
      {&defaults, "setup.EXE", false, FileFilterRefusal{"exe", FileSyncFilter::Exclude}},
      {&defaults, "notes.txt", false, std::nullopt},
      {&defaults, "README", false, std::nullopt},
      {&exclude_none, "README", false, FileFilterRefusal{"", FileSyncFilter::Exclude}},
      {&exclude_none, ".bashrc", false, FileFilterRefusal{"", FileSyncFilter::Exclude}},
      {&exclude_none, "folder", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_extension_filter(*c.s, c.path, c.is_dir), c.want) << c.path;
  }
}

}  // namespace
}  // namespace zorvane::store
