/*
 * Checks the naming functions against fixed results: cleaning and device names first, then the
 * byte limit, then clashes inside a file set. The inputs to be cut have sizes chosen so that one
 * byte too many or too few changes the expected text.
 */
#include "core/store/safe_names.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

namespace zorvane::store {
namespace {

TEST(SafeFileName, MakesNamesSafe) {
  struct Case {
    std::string in, out;
  };
  // "COM0", "CO" and "console" are near misses: a digit outside 1 to 9, a stem under three
  // characters, and a device name that only starts a longer word.
  const Case cases[] = {
      {"con.txt", "_con.txt"},   {"Con .log", "_Con .log"}, {"LPT9", "_LPT9"},     {"com\u00B9", "_com\u00B9"},
      {"COM0", "COM0"},          {"CO", "CO"},              {"console", "console"}, {"a<b>.txt", "a_b_.txt"},
      {"name. . ", "name"},      {"", "_"},                 {"CON", "_CON"},       {"tab\there", "tab_here"},
      {"e\u0301.txt", "\u00E9.txt"},  // composed
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
}

TEST(TruncateFileName, KeepsTheExtensionAndWholeCharacters) {
  const std::string long_pdf = std::string(296, 'a') + ".pdf";
  const std::string cut = truncate_file_name(long_pdf, "");
  EXPECT_EQ(cut.size(), 255U);
  EXPECT_TRUE(cut.ends_with(".pdf"));
  // 255 bytes less four for the suffix and four for ".pdf" leave 247 for the stem.
  const std::string suffixed = truncate_file_name(long_pdf, " (2)");
  EXPECT_EQ(suffixed, std::string(247, 'a') + " (2).pdf");
  // 256 bytes without a dot: a two-byte character straddling byte 255 is left out whole.
  const std::string wide = std::string(254, 'a') + "\u00E9";
  EXPECT_EQ(safe_file_name(wide), std::string(254, 'a'));
  EXPECT_EQ(safe_file_name(std::string(251, 'a') + "   " + "\u00E9"), std::string(251, 'a'));  // and blanks at the cut go
  EXPECT_EQ(truncate_file_name(".profile", " (2)"), ".profile (2)");
}

TEST(UniqueFileNames, GivesClashingNamesNumbers) {
  using E = proto::MediaFileEntry;
  const auto names = unique_file_names({E{"Report.txt", 1}, E{"report.txt", 1}, E{"a", 0, true}, E{"a/Report.txt", 1},
                                        E{"a/x:y", 1}, E{"e\u0301", 1}, E{"\u00E9", 1}});
  ASSERT_TRUE(names.has_value());
  // The decomposed and the composed é become the same name, so the later one gets a number;
  // "a/Report.txt" keeps its name because clashes are counted per folder.
  EXPECT_EQ(*names, (std::vector<std::string>{"Report.txt", "report (2).txt", "a", "a/Report.txt", "a/x_y",
                                              "\u00E9", "\u00E9 (2)"}));
  EXPECT_FALSE(unique_file_names({E{"a/b.txt", 1}, E{"a", 0, true}}).has_value());
  // A renamed folder carries its contents along.
  const auto moved = unique_file_names({E{"d", 0, true}, E{"D", 0, true}, E{"D/f", 1}});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->back(), "D (2)/f");
}

}  // namespace
}  // namespace zorvane::store
