#pragma once
// The search operations of the history over a connection, transaction or statement, for the store's
// own files; the records and the `Store&` functions are in core/store/history/search.hpp.

#include "core/store/history/search.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// The search itself, on the caller's (read) connection. The count runs first; no row statement
// runs when the limit or the total is 0. A search that meets a damaged page, and every search with
// `row_by_row` (the file is known to be damaged), runs a row at a time: a text item whose row of
// `items` cannot be read is taken from the indexes and its body (`history_item_from_keys`), other
// rows that cannot be read are stepped over, and the total, the offset and the rows are those of
// the rows that can be read (the search fails with the damage only when not one row of the history
// can be read).
[[nodiscard]] StoreResult<SearchPage> run_search_query(sql::Connection& conn, const SearchQuery& query,
                                                       bool row_by_row = false);

// The same as the statements of `build_search` answer it, failing on the first damaged page.
[[nodiscard]] StoreResult<SearchPage> run_search_query_whole(sql::Connection& conn, const SearchQuery& query);

// The other list-row reads.
[[nodiscard]] StoreResult<std::vector<HistoryItem>> list_pinned_items(sql::Connection& conn);

[[nodiscard]] StoreResult<std::optional<HistoryItem>> latest_remote_item(sql::Connection& conn);

[[nodiscard]] StoreResult<std::optional<HistoryItem>> get_item_row(sql::Connection& conn, std::string_view id);

}  // namespace zorvane::store
