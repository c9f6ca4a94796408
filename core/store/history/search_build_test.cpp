// The statements a search builds: shape, parameter numbering and quoting. What they find is in
// search_test.cpp.
#include <gtest/gtest.h>

#include "core/store/history/search.hpp"
#include "core/store/internal/connections.hpp"

namespace zorvane::store {
namespace {

// std::get throws when the variant holds another type, so text_of and int_of also check the kind
// of a parameter, not just its value.
std::string text_of(const SqlParam& p) { return std::get<std::string>(p); }
std::int64_t int_of(const SqlParam& p) { return std::get<std::int64_t>(p); }
bool is_null(const SqlParam& p) { return std::holds_alternative<sql::Null>(p); }

TEST(SearchBuild, SplitsAtUnicodeWhiteSpaceAndKeepsRepeats) {
  // The separators include U+3000 and U+00A0. The literal is broken after their escapes because
  // the following "c" and "a" are hex digits and would be read as part of the escape.
  EXPECT_EQ(split_search_terms(" a\tbb\xe3\x80\x80" "ccc\xc2\xa0" "a \n"),
            (std::vector<std::string>{"a", "bb", "ccc", "a"}));
  EXPECT_TRUE(split_search_terms(" \xe2\x80\xa8\t").empty());
}

TEST(SearchBuild, QuotesFullTextTerms) {
  EXPECT_EQ(quote_fts_term("abc"), "\"abc\"");
  EXPECT_EQ(quote_fts_term("say \"hi\""), "\"say \"\"hi\"\"\"");
  // Inside an FTS5 string OR and * are ordinary characters, so typed operators are searched for as
  // text.
  EXPECT_EQ(quote_fts_term("a OR b*"), "\"a OR b*\"");
}

TEST(SearchBuild, FilterClausesNumberFromTheGivenParameter) {
  SearchQuery q;
  // The ideographic space and the tab are trimmed before binding, as SQL TRIM would remove spaces
  // only.
  q.source_app = "\xe3\x80\x80 Code.exe \t";
  q.device_id = "DEV";
  q.since_ms = 10;
  q.until_ms = 20;
  const FilterClause f = append_query_filters(q, 5);
  EXPECT_EQ(f.text,
            " AND TRIM(i.source_app) = ?5 COLLATE NOCASE AND i.origin != 0 AND i.device_id = ?6"
            " AND i.last_used_at >= ?7 AND i.last_used_at < ?8");
  ASSERT_EQ(f.params.size(), 4u);
  EXPECT_EQ(text_of(f.params[0]), "Code.exe");
  EXPECT_EQ(text_of(f.params[1]), "DEV");
  EXPECT_EQ(int_of(f.params[2]), 10);
  EXPECT_EQ(int_of(f.params[3]), 20);

  SearchQuery local;
  // A blank application adds neither a condition nor a number, and an empty device adds a
  // condition without a parameter, so the time bound still gets the first number, ?2.
  local.source_app = "  \t ";
  local.device_id = "";
  local.until_ms = 3;
  const FilterClause g = append_query_filters(local, 2);
  EXPECT_EQ(g.text, " AND i.origin = 0 AND i.last_used_at < ?2");
  ASSERT_EQ(g.params.size(), 1u);
}

TEST(SearchBuild, ChoosesTheShapeAndNumbersItsParameters) {
  struct Case {
    const char* text;
    bool filtered;
    SearchShape shape;
    std::vector<std::string> must_contain;
  };
  // The numbers follow the binding order. For "hello ab", ?1 is the full-text expression, ?2 the
  // category, ?3 the short term, ?4 the time filter, then limit and offset. For "ab c", ?1 is the
  // category and ?2 the scan window, so the terms again start at ?3.
  const Case cases[] = {
      {"hello", false, SearchShape::FullText, {"WHERE items_fts MATCH ?1", "i.last_used_at >= ?3", "LIMIT ?4 OFFSET ?5"}},
      {"hello ab", false, SearchShape::FullTextShort,
       {"instr(lower(b.text), lower(?3)) > 0", "i.last_used_at >= ?4", "LIMIT ?5 OFFSET ?6"}},
      {"ab c", false, SearchShape::RecentScan,
       {"LIMIT ?2\n)", "lower(?3)", "lower(?4)", "i.last_used_at >= ?5", "LIMIT ?6 OFFSET ?7"}},
      {"  ", true, SearchShape::Filtered, {"i.last_used_at >= ?2", "LIMIT ?3 OFFSET ?4"}},
      {"", false, SearchShape::Plain, {"LIMIT ?2 OFFSET ?3"}},
  };
  for (const auto& c : cases) {
    SearchQuery q;
    q.text = c.text;
    q.limit = 50;
    q.offset = 7;
    // Plain is chosen only when no filter yields a condition, so its case must leave the time
    // unset.
    if (c.filtered || c.shape != SearchShape::Plain) q.since_ms = 100;
    const BuiltSearch b = build_search(q);
    EXPECT_EQ(b.shape, c.shape) << c.text;
    for (const auto& piece : c.must_contain) {
      EXPECT_NE(b.rows_sql.find(piece), std::string::npos) << c.text << ": " << piece << "\n" << b.rows_sql;
    }
    ASSERT_GE(b.row_params.size(), 2u);
    EXPECT_EQ(int_of(b.row_params[b.row_params.size() - 2]), 50);
    EXPECT_EQ(int_of(b.row_params.back()), 7);
    // The text never carries a term.
    EXPECT_EQ(b.rows_sql.find("hello"), std::string::npos);
    EXPECT_EQ(b.count_sql.find("hello"), std::string::npos);
  }
}

TEST(SearchBuild, FullTextExpressionJoinsQuotedLongTerms) {
  SearchQuery q;
  // The quoted word has five characters and counts as long, while "ab" has two and becomes a
  // parameter of its own after the category.
  q.text = "abc x\"y\"z ab";
  q.category = CategoryCode::Code;
  const BuiltSearch b = build_search(q);
  EXPECT_EQ(b.shape, SearchShape::FullTextShort);
  ASSERT_EQ(b.count_params.size(), 3u);
  EXPECT_EQ(text_of(b.count_params[0]), "\"abc\" AND \"x\"\"y\"\"z\"");
  EXPECT_EQ(int_of(b.count_params[1]), 3);
  EXPECT_EQ(text_of(b.count_params[2]), "ab");
}

TEST(SearchBuild, PlainListingCountsByCategoryOnlyWhenGiven) {
  SearchQuery all;
  EXPECT_EQ(build_search(all).count_sql, "SELECT COUNT(*) FROM items");
  EXPECT_TRUE(build_search(all).count_params.empty());
  // The row statement keeps its category condition even without a category; binding NULL to ?1
  // switches it off.
  EXPECT_TRUE(is_null(build_search(all).row_params[0]));

  SearchQuery links;
  links.category = CategoryCode::Link;
  const BuiltSearch b = build_search(links);
  EXPECT_EQ(b.count_sql, "SELECT COUNT(*) FROM items WHERE category = ?1");
  ASSERT_EQ(b.count_params.size(), 1u);
  EXPECT_EQ(int_of(b.count_params[0]), 2);
}

TEST(SearchBuild, RecentScanWindowIsTheSecondParameter) {
  SearchQuery q;
  q.text = "xy";
  const BuiltSearch b = build_search(q);
  ASSERT_EQ(b.count_params.size(), 3u);
  EXPECT_TRUE(is_null(b.count_params[0]));
  // The count is bound to the window too, since it counts matches only within those recent rows.
  EXPECT_EQ(int_of(b.count_params[1]), kRecentScanWindow);
  EXPECT_EQ(text_of(b.count_params[2]), "xy");
}

}  // namespace
}  // namespace zorvane::store
