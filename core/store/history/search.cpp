#include "core/store/history/search.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "base/expected_macros.hpp"
#include "core/store/history/internal/item_keys.hpp"
#include "core/store/store.hpp"
#include "core/store/history/internal/items.hpp"
#include "core/store/history/internal/search.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/tools.hpp"
#include "base/utf8.hpp"
#include "base/text.hpp"

namespace zorvane::store {
namespace {

// One character of the search text: a scalar value, or one byte of an ill-formed sequence (which
// is never white space).
struct Char {
  std::size_t size = 1;
  bool white = false;
};

Char char_at(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  const auto c = base::next_utf8(text, next);
  if (!c) return Char{1, false};
  return Char{next - pos, base::is_unicode_white_space(*c)};
}

std::size_t char_count(std::string_view term) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < term.size(); pos += char_at(term, pos).size) ++n;
  return n;
}

bool is_long_term(std::string_view term) { return char_count(term) >= 3; }

std::string param_ref(int n) {
  std::string ref(1, '?');
  ref += std::to_string(n);
  return ref;
}

std::string limit_offset_line(int limit_param) {
  return "\nLIMIT " + param_ref(limit_param) + " OFFSET " + param_ref(limit_param + 1);
}

SqlParam category_param(const SearchQuery& q) {
  if (!q.category) return sql::Null{};
  return static_cast<std::int64_t>(*q.category);
}

void bind_params(sql::Statement& st, const std::vector<SqlParam>& params) {
  int i = 0;
  for (const auto& p : params) {
    ++i;
    std::visit([&](const auto& v) { st.bind(i, v); }, p);
  }
}

// Statements whose text grows with the number of short terms are prepared for each call; the
// others (a bounded set: one per shape and filter combination) stay in the connection's cache.
StoreResult<sql::Statement> prepare_for(sql::Connection& conn, std::string_view sql, bool cached) {
  return cached ? conn.prepare(sql) : conn.prepare_uncached(sql);
}

StoreResult<std::int64_t> count_with(sql::Connection& conn, const std::string& sql,
                                     const std::vector<SqlParam>& params, bool cached) {
  ZV_ASSIGN_OR_RETURN(auto st, prepare_for(conn, sql, cached));
  bind_params(st, params);
  ZV_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return std::int64_t{0};
  return st.get_i64(0);
}

StoreResult<std::vector<HistoryItem>> rows_with(sql::Connection& conn, std::string_view sql,
                                                const std::vector<SqlParam>& params, bool cached = true) {
  ZV_ASSIGN_OR_RETURN(auto st, prepare_for(conn, sql, cached));
  bind_params(st, params);
  std::vector<HistoryItem> out;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return out;
    ZV_ASSIGN_OR_RETURN(auto item, read_history_item(st));
    out.push_back(std::move(item));
  }
}

const std::string& select_list_rows() {
  static const std::string text = "SELECT\n" + std::string(kListRowColumns);
  return text;
}

}  // namespace

std::vector<std::string> split_search_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Char c = char_at(text, pos);
    if (c.white) {
      if (pos > start) terms.emplace_back(text.substr(start, pos - start));
      start = pos + c.size;
    }
    pos += c.size;
  }
  if (pos > start) terms.emplace_back(text.substr(start, pos - start));
  return terms;
}

std::string quote_fts_term(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 2);
  out.push_back('"');
  for (char c : term) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void push_filter_clause(int& next_param, std::vector<SqlParam>& params, std::string& clause,
                        std::string_view clause_template, SqlParam value) {
  const std::string ref = param_ref(next_param);
  for (std::size_t i = 0; i < clause_template.size(); ++i) {
    if (clause_template[i] == '?' && i + 1 < clause_template.size() && clause_template[i + 1] == '#') {
      clause += ref;
      ++i;
    } else {
      clause.push_back(clause_template[i]);
    }
  }
  params.push_back(std::move(value));
  ++next_param;
}

FilterClause append_query_filters(const SearchQuery& query, int first_param) {
  FilterClause f;
  int next = first_param;
  if (query.source_app) {
    // Trimmed of all Unicode white space here; the database's TRIM removes spaces only.
    const std::string_view app = base::trim_white_space(*query.source_app);
    if (!app.empty()) {
      push_filter_clause(next, f.params, f.text, " AND TRIM(i.source_app) = ?# COLLATE NOCASE", std::string(app));
    }
  }
  if (query.device_id) {
    if (query.device_id->empty()) {
      f.text += " AND i.origin = 0";
    } else {
      push_filter_clause(next, f.params, f.text, " AND i.origin != 0 AND i.device_id = ?#", *query.device_id);
    }
  }
  if (query.since_ms) push_filter_clause(next, f.params, f.text, " AND i.last_used_at >= ?#", *query.since_ms);
  if (query.until_ms) push_filter_clause(next, f.params, f.text, " AND i.last_used_at < ?#", *query.until_ms);
  return f;
}

BuiltSearch build_search(const SearchQuery& query) {
  std::vector<std::string> long_terms;
  std::vector<std::string> short_terms;
  for (auto& term : split_search_terms(query.text)) {
    (is_long_term(term) ? long_terms : short_terms).push_back(std::move(term));
  }
  const int first_filter = !short_terms.empty() ? static_cast<int>(short_terms.size()) + 3 : !long_terms.empty() ? 3 : 2;
  FilterClause filters = append_query_filters(query, first_filter);

  // Short terms are ?3, ?4, ... in both shapes that have them.
  std::string term_conditions;
  for (std::size_t k = 0; k < short_terms.size(); ++k) {
    term_conditions += " AND instr(lower(b.text), lower(" + param_ref(static_cast<int>(k) + 3) + ")) > 0";
  }

  BuiltSearch b;
  auto& p = b.count_params;
  const auto add_filters_and_terms = [&] {
    for (auto& t : short_terms) p.emplace_back(t);
    for (auto& v : filters.params) p.push_back(v);
  };

  if (!long_terms.empty()) {
    std::string expr;
    for (std::size_t k = 0; k < long_terms.size(); ++k) {
      if (k > 0) expr += " AND ";
      expr += quote_fts_term(long_terms[k]);
    }
    p.emplace_back(std::move(expr));
    p.push_back(category_param(query));
    add_filters_and_terms();
    const int limit_param = static_cast<int>(p.size()) + 1;
    if (short_terms.empty()) {
      b.shape = SearchShape::FullText;
      const std::string from =
          "FROM items_fts f\nJOIN items i ON i.rowid = f.rowid\nWHERE items_fts MATCH ?1\n"
          "AND (?2 IS NULL OR i.category = ?2)" + filters.text;
      b.count_sql = "SELECT COUNT(*)\n" + from;
      b.rows_sql = "WITH top_ids AS (\nSELECT i.rowid AS rid, i.last_used_at\n" + from +
                   "\nORDER BY i.last_used_at DESC, i.rowid DESC" + limit_offset_line(limit_param) + "\n)\n" +
                   select_list_rows() + "\nFROM top_ids t\nJOIN items i ON i.rowid = t.rid\n" +
                   "ORDER BY t.last_used_at DESC, t.rid DESC";
    } else {
      b.shape = SearchShape::FullTextShort;
      const std::string from =
          "FROM items_fts f\nJOIN items i ON i.rowid = f.rowid\nJOIN item_bodies b ON b.item_rowid = f.rowid\n"
          "WHERE items_fts MATCH ?1\nAND (?2 IS NULL OR i.category = ?2)\nAND b.text IS NOT NULL" +
          term_conditions + filters.text;
      b.count_sql = "SELECT COUNT(*)\n" + from;
      b.rows_sql = select_list_rows() + "\n" + from + "\nORDER BY i.last_used_at DESC, i.rowid DESC" +
                   limit_offset_line(limit_param);
    }
  } else if (!short_terms.empty()) {
    b.shape = SearchShape::RecentScan;
    p.push_back(category_param(query));
    p.emplace_back(kRecentScanWindow);
    add_filters_and_terms();
    const int limit_param = static_cast<int>(p.size()) + 1;
    const std::string window = "FROM items i\nWHERE (?1 IS NULL OR i.category = ?1)" + filters.text +
                               "\nORDER BY i.last_used_at DESC, i.rowid DESC\nLIMIT ?2\n)\n";
    b.count_sql = "WITH recent AS (\nSELECT i.rowid AS rid\n" + window +
                  "SELECT COUNT(*)\nFROM recent r\nJOIN item_bodies b ON b.item_rowid = r.rid\n"
                  "WHERE b.text IS NOT NULL" + term_conditions;
    b.rows_sql = "WITH recent AS (\nSELECT i.rowid AS rid, i.last_used_at\n" + window + select_list_rows() +
                 "\nFROM recent r\nJOIN item_bodies b ON b.item_rowid = r.rid\nJOIN items i ON i.rowid = r.rid\n"
                 "WHERE b.text IS NOT NULL" + term_conditions + "\nORDER BY r.last_used_at DESC, r.rid DESC" +
                 limit_offset_line(limit_param);
  } else if (!filters.text.empty()) {
    b.shape = SearchShape::Filtered;
    p.push_back(category_param(query));
    add_filters_and_terms();
    const int limit_param = static_cast<int>(p.size()) + 1;
    const std::string where = "WHERE (?1 IS NULL OR i.category = ?1)" + filters.text;
    b.count_sql = "SELECT COUNT(*) FROM items i " + where;
    b.rows_sql = select_list_rows() + "\nFROM items i\n" + where + "\nORDER BY i.last_used_at DESC, i.rowid DESC" +
                 limit_offset_line(limit_param);
  } else {
    b.shape = SearchShape::Plain;
    if (query.category) {
      b.count_sql = "SELECT COUNT(*) FROM items WHERE category = ?1";
      p.push_back(category_param(query));
    } else {
      b.count_sql = "SELECT COUNT(*) FROM items";
    }
    b.rows_sql = select_list_rows() +
                 "\nFROM items i\nWHERE (?1 IS NULL OR i.category = ?1)\nORDER BY i.last_used_at DESC, i.rowid DESC\n"
                 "LIMIT ?2 OFFSET ?3";
    b.row_params = {category_param(query), std::int64_t{query.limit}, std::int64_t{query.offset}};
    return b;
  }
  b.row_params = b.count_params;
  b.row_params.emplace_back(std::int64_t{query.limit});
  b.row_params.emplace_back(std::int64_t{query.offset});
  return b;
}

namespace {

// ---- the search on a damaged file ----
//
// A search over a damaged page fails as a whole: the list and the count read every row they pass.
// The search then runs again a row at a time: the rows' places in the list order come from the
// indexes (their pages are not those of the rows), each row is read by itself, a text item whose
// row cannot be read is taken from what the indexes hold of it and its body, and any other row that
// cannot be read is stepped over. The total and the offset count the rows that can be read, so the
// pages of the list follow each other as on a sound file, down to the oldest readable item.

// A row's place in the list order.
struct ListKey {
  std::int64_t last_used_at = 0;
  std::int64_t rowid = 0;
  friend auto operator<=>(const ListKey&, const ListKey&) = default;
};

// The indexes that hold every row's last use beside its rowid; each is read without the table.
constexpr std::array<std::string_view, 3> kListKeySources = {
    "SELECT last_used_at, rowid FROM items INDEXED BY idx_items_used",
    "SELECT last_used_at, rowid FROM items INDEXED BY idx_items_recent",
    "SELECT last_used_at, rowid FROM items INDEXED BY idx_items_cat",
};

// Every row's place, most recently used first. The first index that reads to its end answers; when
// each meets damage, what they read before it is put together.
StoreResult<std::vector<ListKey>> list_keys(sql::Connection& conn) {
  std::vector<ListKey> keys;
  std::optional<StoreError> damage;
  for (const auto source : kListKeySources) {
    ZV_ASSIGN_OR_RETURN(auto st, conn.prepare(source));
    const std::size_t before = keys.size();
    bool whole = true;
    for (;;) {
      auto row = st.step();
      if (!row && sql::is_damage_error(row.error())) {
        whole = false;
        if (!damage) damage = row.error();
        break;
      }
      if (!row) return fail(std::move(row).error());
      if (!*row) break;
      ZV_ASSIGN_OR_RETURN(auto key, (st.row_as<ListKey, std::int64_t, std::int64_t>()));
      keys.push_back(key);
    }
    if (whole) {
      keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(before));
      break;
    }
  }
  // Not one index reads: the rows' places are not known.
  if (keys.empty() && damage) return fail(std::move(*damage));
  std::sort(keys.begin(), keys.end(), std::greater<>());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The rowids the full-text index matches for the search's long terms.
StoreResult<std::vector<std::int64_t>> full_text_rowids(sql::Connection& conn, const std::string& expr) {
  ZV_ASSIGN_OR_RETURN(auto ids, conn.query_rows("SELECT rowid FROM items_fts WHERE items_fts MATCH ?1",
                                                [](const sql::Statement& r) { return r.get_i64(0); }, expr));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// One row's test against the query: ?1 the rowid, then the category, the short terms and the
// filters. Its two columns: whether the row passes the category and filters, and whether it also
// holds every short term.
struct RowTest {
  std::string sql;
  std::vector<SqlParam> params;  // from ?2 on
};

RowTest row_test(const SearchQuery& query, const std::vector<std::string>& short_terms) {
  RowTest t;
  t.params.push_back(category_param(query));
  std::string terms;
  for (std::size_t k = 0; k < short_terms.size(); ++k) {
    terms += " AND instr(lower(b.text), lower(" + param_ref(static_cast<int>(k) + 3) + ")) > 0";
    t.params.emplace_back(short_terms[k]);
  }
  FilterClause filters = append_query_filters(query, static_cast<int>(short_terms.size()) + 3);
  for (auto& v : filters.params) t.params.push_back(std::move(v));
  const std::string base = "(?2 IS NULL OR i.category = ?2)" + filters.text;
  // A NULL of a comparison (no source application, no body) is a row the search does not find.
  const std::string passes = "IFNULL(" + base + ", 0)";
  if (short_terms.empty()) {
    t.sql = "SELECT " + passes + ", " + passes + "\nFROM items i WHERE i.rowid = ?1";
  } else {
    t.sql = "SELECT " + passes + ", IFNULL((" + base + ") AND b.text IS NOT NULL" + terms + ", 0)" +
            "\nFROM items i LEFT JOIN item_bodies b ON b.item_rowid = i.rowid WHERE i.rowid = ?1";
  }
  return t;
}

// The search a row at a time; it fails with the damage only when not one row of the history reads.
StoreResult<SearchPage> run_search_row_by_row(sql::Connection& conn, const SearchQuery& query) {
  std::vector<std::string> long_terms;
  std::vector<std::string> short_terms;
  for (auto& term : split_search_terms(query.text)) {
    (is_long_term(term) ? long_terms : short_terms).push_back(std::move(term));
  }
  std::optional<std::vector<std::int64_t>> matched;
  if (!long_terms.empty()) {
    std::string expr;
    for (std::size_t k = 0; k < long_terms.size(); ++k) expr += (k > 0 ? " AND " : "") + quote_fts_term(long_terms[k]);
    ZV_ASSIGN_OR_RETURN(matched, full_text_rowids(conn, expr));
  }
  // Only short terms: they are looked for among the most recently used rows that pass the filters.
  const bool recent_scan = long_terms.empty() && !short_terms.empty();
  ZV_ASSIGN_OR_RETURN(const auto keys, list_keys(conn));
  const RowTest test = row_test(query, short_terms);
  ZV_ASSIGN_OR_RETURN(auto test_st, conn.prepare_uncached(test.sql));
  ZV_ASSIGN_OR_RETURN(auto row_st, conn.prepare(select_list_rows() + "\nFROM items i WHERE i.rowid = ?1"));

  // Whether the row is one the search finds; none when it cannot be read.
  std::int64_t window = 0;
  std::optional<StoreError> damage;
  const auto finds = [&](std::int64_t rowid) -> StoreResult<std::optional<bool>> {
    test_st.reset();
    test_st.bind(1, rowid);
    int i = 1;
    for (const auto& p : test.params) std::visit([&](const auto& v) { test_st.bind(++i, v); }, p);
    auto found = test_st.step();
    if (!found && sql::is_damage_error(found.error())) {
      if (!damage) damage = found.error();
      return std::optional<bool>{};
    }
    if (!found) return fail(std::move(found).error());
    if (!*found) return std::optional<bool>{false};
    ZV_ASSIGN_OR_RETURN(auto passes, (test_st.columns<bool, bool>()));
    if (std::get<0>(passes)) ++window;
    return std::optional<bool>{std::get<1>(passes)};
  };
  // The row as the list shows it; none when it cannot be read.
  const auto list_row = [&](std::int64_t rowid) -> StoreResult<std::optional<HistoryItem>> {
    row_st.reset();
    row_st.bind(1, rowid);
    auto found = row_st.step();
    if (!found && sql::is_damage_error(found.error())) return std::optional<HistoryItem>{};
    if (!found) return fail(std::move(found).error());
    if (!*found) return std::optional<HistoryItem>{};
    ZV_ASSIGN_OR_RETURN(auto item, read_history_item(row_st));
    return std::optional<HistoryItem>{std::move(item)};
  };

  // A text item whose row of `items` cannot be read is tested and listed from what the indexes hold
  // of it and its body; the indexes are read once, at the first such row. A filter that no index
  // answers (the source application, the device) cannot test it: it counts as unreadable.
  std::optional<std::map<std::int64_t, ExportKey>> item_keys;
  const bool unanswerable_filter = query.source_app.has_value() || query.device_id.has_value();
  struct FromKeys {
    bool readable = false;
    std::optional<HistoryItem> found;
  };
  const auto from_keys = [&](const ListKey& at) -> StoreResult<FromKeys> {
    if (unanswerable_filter) return FromKeys{};
    if (!item_keys) {
      ZV_ASSIGN_OR_RETURN(item_keys, read_item_keys(conn));
    }
    const auto k = item_keys->find(at.rowid);
    if (k == item_keys->end()) return FromKeys{};
    auto text = read_body_text(conn, at.rowid);
    if (!text && sql::is_damage_error(text.error())) return FromKeys{};
    if (!text) return fail(std::move(text).error());
    if (!*text) return FromKeys{};
    ExportKey key = k->second;
    key.last_used_at = at.last_used_at;
    auto item = history_item_from_keys(key, **text);
    if (!item) return FromKeys{};
    FromKeys out{true, std::nullopt};
    if (query.category && key.category != query.category) return out;
    if (query.since_ms && at.last_used_at < *query.since_ms) return out;
    if (query.until_ms && at.last_used_at >= *query.until_ms) return out;
    ++window;
    // The short terms as the row test compares them: SQLite's lower() folds ASCII letters only.
    const std::string lowered = base::to_ascii_lower(**text);
    for (const auto& term : short_terms) {
      if (lowered.find(base::to_ascii_lower(term)) == std::string::npos) return out;
    }
    out.found = std::move(item);
    return out;
  };

  SearchPage page;
  std::uint64_t read = 0;
  for (const auto& key : keys) {
    if (matched && !std::binary_search(matched->begin(), matched->end(), key.rowid)) continue;
    if (recent_scan && window >= kRecentScanWindow) break;
    ZV_ASSIGN_OR_RETURN(auto found, finds(key.rowid));
    if (!found) {
      ZV_ASSIGN_OR_RETURN(auto row, from_keys(key));
      if (!row.readable) continue;
      ++read;
      if (!row.found) continue;
      if (page.total >= query.offset && page.items.size() < query.limit) page.items.push_back(std::move(*row.found));
      ++page.total;
      continue;
    }
    ++read;
    if (!*found) continue;
    if (page.total >= query.offset && page.items.size() < query.limit) {
      ZV_ASSIGN_OR_RETURN(auto item, list_row(key.rowid));
      if (!item) continue;
      page.items.push_back(std::move(*item));
    }
    ++page.total;
  }
  if (damage && read == 0) return fail(std::move(*damage));
  return page;
}

}  // namespace

StoreResult<SearchPage> run_search_query(sql::Connection& conn, const SearchQuery& query, bool row_by_row) {
  if (!row_by_row) {
    auto page = run_search_query_whole(conn, query);
    if (page || !sql::is_damage_error(page.error())) return page;
  }
  return run_search_row_by_row(conn, query);
}

StoreResult<SearchPage> run_search_query_whole(sql::Connection& conn, const SearchQuery& query) {
  const BuiltSearch b = build_search(query);
  const bool cached = b.shape != SearchShape::FullTextShort && b.shape != SearchShape::RecentScan;
  ZV_ASSIGN_OR_RETURN(auto count, count_with(conn, b.count_sql, b.count_params, cached));
  SearchPage page;
  page.total = non_negative(count);
  if (query.limit == 0 || page.total == 0) return page;
  ZV_ASSIGN_OR_RETURN(auto rows, rows_with(conn, b.rows_sql, b.row_params, cached));
  page.items = std::move(rows);
  return page;
}

StoreResult<std::vector<HistoryItem>> list_pinned_items(sql::Connection& conn) {
  return rows_with(conn, select_list_rows() + "\nFROM items i\nWHERE i.pinned_at IS NOT NULL ORDER BY i.pinned_at DESC",
                   {});
}

StoreResult<std::optional<HistoryItem>> latest_remote_item(sql::Connection& conn) {
  return conn.query_row(select_list_rows() +
                            "\nFROM items i\nWHERE i.origin != 0 AND i.pinned_at IS NULL\n"
                            "ORDER BY i.created_at DESC, i.id DESC LIMIT 1",
                        read_history_item);
}

StoreResult<std::optional<HistoryItem>> get_item_row(sql::Connection& conn, std::string_view id) {
  return conn.query_row(select_list_rows() + "\nFROM items i WHERE i.id = ?1", read_history_item, id);
}

// ---- Store ----

StoreResult<SearchPage> Store::search(const SearchQuery& query) {
  // Once the file is known to be damaged, every search counts only the rows that read, so that
  // pages asked by offset follow each other: a whole search passes over the rows an offset skips
  // without reading them, damaged or not.
  const bool damaged = database_damage().has_value();
  auto conn = read();
  return run_search_query(*conn, query, damaged);
}

StoreResult<std::vector<HistoryItem>> Store::pinned_items() {
  auto conn = read();
  return list_pinned_items(*conn);
}

StoreResult<std::optional<HistoryItem>> Store::latest_remote_item() {
  auto conn = read();
  return zorvane::store::latest_remote_item(*conn);
}

StoreResult<std::optional<HistoryItem>> Store::item_row(std::string_view id) {
  auto conn = read();
  return get_item_row(*conn, id);
}

}  // namespace zorvane::store
