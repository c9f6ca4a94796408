/*
 * Checks on plain values which captured HTML and RTF forms survive sanitizing, how change stamps
 * are ordered, and which time the next stamp gets. The sanitize tests judge the two forms
 * independently: one can be dropped while the other stays, and the result is nullopt once neither
 * is left. The stamp tests belong together: next_rich_ts moves past the previous stamp's time when
 * the clock has not, so a later change also compares greater.
 */
#include "core/store/history/rich.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvane::store {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Rich, SanitizeKeepsOnlyWellFormedForms) {
  struct Case {
    const char* name;
    CapturedRich in;
    std::optional<CapturedRich> out;
  };
  std::string nul_html = "<b>x</b>";
  // Appended by itself, because a string built from a literal would end at an embedded NUL.
  nul_html.push_back('\0');
  auto rtf_nuls = bytes("{\\rtf1 x}");
  rtf_nuls.insert(rtf_nuls.end(), 3, 0);
  const Case cases[] = {
      {"both kept", {"<b>x</b>", bytes("{\\rtf1 x}")}, CapturedRich{"<b>x</b>", bytes("{\\rtf1 x}")}},
      {"html with NUL dropped, rtf kept", {nul_html, bytes("{\\rtf1}")}, CapturedRich{std::nullopt, bytes("{\\rtf1}")}},
      {"trailing NULs of rtf dropped", {std::nullopt, rtf_nuls}, CapturedRich{std::nullopt, bytes("{\\rtf1 x}")}},
      {"rtf of 4 bytes dropped", {std::nullopt, bytes("{\\rt")}, std::nullopt},
      {"rtf exactly the head kept", {std::nullopt, bytes("{\\rtf")}, CapturedRich{std::nullopt, bytes("{\\rtf")}},
      {"rtf of NULs only dropped", {std::nullopt, std::vector<std::uint8_t>(8, 0)}, std::nullopt},
      {"rtf without the head dropped", {std::nullopt, bytes("hello world")}, std::nullopt},
      {"empty html dropped", {std::string(), std::nullopt}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_rich_forms(c.in), c.out) << c.name;
}

TEST(Rich, SanitizeSizeLimits) {
  CapturedRich max{std::string(kMaxRichHtmlBytes, 'h'), bytes("{\\rtf")};
  // resize keeps the five head bytes and fills only the tail, so the form sits exactly at the
  // limit and still begins as RTF.
  max.rtf->resize(kMaxRichRtfBytes, 'r');
  EXPECT_EQ(sanitize_rich_forms(max), max);

  CapturedRich over = max;
  over.html->push_back('h');
  over.rtf->push_back('r');
  // Each form is one byte too long, so both go and nothing remains.
  EXPECT_EQ(sanitize_rich_forms(over), std::nullopt);

  // Trailing NULs do not count against the limit.
  CapturedRich padded{std::nullopt, max.rtf};
  padded.rtf->push_back(0);
  EXPECT_EQ(sanitize_rich_forms(padded), (CapturedRich{std::nullopt, max.rtf}));
}

TEST(Rich, StampsOrderByTimeThenOpBytes) {
  EXPECT_LT((RichStamp{1, "Z"}), (RichStamp{2, "A"}));
  EXPECT_LT((RichStamp{5, "AB"}), (RichStamp{5, "AC"}));
  EXPECT_LT((RichStamp{5, "AB"}), (RichStamp{5, "ABC"}));
  EXPECT_EQ((RichStamp{5, "AB"}), (RichStamp{5, "AB"}));
  EXPECT_LT((RichStamp{std::numeric_limits<std::int64_t>::min(), ""}), (RichStamp{0, ""}));
}

TEST(Rich, NextStampTimeStaysAboveThePreviousOne) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(next_rich_ts(100, std::nullopt), 100);
  EXPECT_EQ(next_rich_ts(100, RichStamp{50, "x"}), 100);
  EXPECT_EQ(next_rich_ts(100, RichStamp{100, "x"}), 101);
  EXPECT_EQ(next_rich_ts(100, RichStamp{500, "x"}), 501);
  // At the int64 maximum one more would overflow, so the time stays equal instead of rising.
  EXPECT_EQ(next_rich_ts(100, RichStamp{kMax, "x"}), kMax);
}

}  // namespace
}  // namespace zorvane::store
