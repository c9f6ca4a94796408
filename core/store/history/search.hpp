#pragma once
// The panel's history search: one page of list rows, most recently used first, and the total.
//
// The search text is split at Unicode white space. Terms of three or more characters go through
// the trigram full-text index as quoted phrases; shorter ones are substring tests. Every term and
// filter value is a bound parameter: no user text ever becomes SQL text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/store/classify.hpp"
#include "core/store/history/items.hpp"
#include "core/store/sql_fwd.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

struct SearchQuery {
  std::string text;
  std::optional<CategoryCode> category;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;  // 0 asks for the total only
  std::optional<std::string> source_app;
  std::optional<std::string> device_id;  // empty: items captured on this device
  std::optional<std::int64_t> since_ms;  // inclusive, on last_used_at
  std::optional<std::int64_t> until_ms;  // exclusive
};

struct SearchPage {
  std::vector<HistoryItem> items;
  std::uint64_t total = 0;
};

// How many of the most recently used items a search of only short terms looks at.
inline constexpr std::int64_t kRecentScanWindow = 10'000;

// A bound value of a built statement: NULL, an integer or a text.
using SqlParam = std::variant<sql::Null, std::int64_t, std::string>;

// The terms of a search text in input order (repeats kept).
[[nodiscard]] std::vector<std::string> split_search_terms(std::string_view text);

// The term as one FTS5 string: double quotes doubled, the whole wrapped in double quotes.
[[nodiscard]] std::string quote_fts_term(std::string_view term);

struct FilterClause {
  std::string text;
  std::vector<SqlParam> params;
};

// Replaces each "?#" of the template by "?" and the running number, appends it to the clause and
// the value to the parameters, and advances the number.
void push_filter_clause(int& next_param, std::vector<SqlParam>& params, std::string& clause,
                        std::string_view clause_template, SqlParam value);

// The filter conditions of the query, numbered from `first_param`.
[[nodiscard]] FilterClause append_query_filters(const SearchQuery& query, int first_param);

enum class SearchShape : char { FullText = 'A', FullTextShort = 'B', RecentScan = 'C', Filtered = 'D', Plain = 'E' };

// The statements of one search. The row statement takes `row_params` (which already end with the
// limit and the offset).
struct BuiltSearch {
  SearchShape shape = SearchShape::Plain;
  std::string count_sql;
  std::vector<SqlParam> count_params;
  std::string rows_sql;
  std::vector<SqlParam> row_params;
};

[[nodiscard]] BuiltSearch build_search(const SearchQuery& query);

}  // namespace zorvane::store
