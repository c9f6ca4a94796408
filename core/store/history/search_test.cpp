#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "base/expected_macros.hpp"
#include "core/store/internal/connections.hpp"

#include "core/store/history/history_testing.hpp"
#include "core/store/history/delete.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/search.hpp"
#include "core/store/history/tools.hpp"
#include "core/store/history/internal/items.hpp"

namespace zorvane::store {
namespace {

using testing::capture_text;
using testing::count_rows;

class SearchTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    conn_ = raw_conn();
  }

  SearchPage search(SearchQuery q) {
    auto page = store_->search(q);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    return page ? std::move(*page) : SearchPage{};
  }
  static SearchQuery query(std::string text, std::uint32_t limit = 50) {
    SearchQuery q;
    q.text = std::move(text);
    q.limit = limit;
    return q;
  }
  static std::vector<std::string> previews(const SearchPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.preview);
    return out;
  }
  // Marks an item as received from another device.
  void make_remote(const std::string& id, std::string_view device) {
    ASSERT_TRUE(conn_->execute("UPDATE items SET origin = 2, device_id = ?2 WHERE id = ?1", id, device).has_value());
  }

  std::unique_ptr<sql::Connection> conn_;
};

TEST_F(SearchTest, TermsOfEveryShape) {
  capture_text(*store_, "Alpha beta gamma", 1000);
  capture_text(*store_, "alphabet soup ok", 2000);
  capture_text(*store_, "nothing here", 3000);
  capture_text(*store_, "say \"quoted\" words", 4000);

  struct Case {
    const char* text;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"alpha", {"alphabet soup ok", "Alpha beta gamma"}},  // trigram index folds case
      {"ALPHA gamma", {"Alpha beta gamma"}},                 // every long term required
      {"alpha OK", {"alphabet soup ok"}},                    // long and short, short in any ASCII case
      {"ok", {"alphabet soup ok"}},                          // short only
      {"HA a", {"alphabet soup ok", "Alpha beta gamma"}},  // short terms fold ASCII case
      {"he", {"nothing here"}},
      {"\"quoted\"", {"say \"quoted\" words"}},              // quotes match literally
      {"\"quo", {"say \"quoted\" words"}},
      {"zzz", {}},
      {"alpha OR nothing", {}},                              // no FTS5 operators
      {"'); DELETE FROM items; --", {}},
  };
  for (const auto& c : cases) {
    const SearchPage page = search(query(c.text));
    EXPECT_EQ(previews(page), c.expect) << c.text;
    EXPECT_EQ(page.total, c.expect.size()) << c.text;
  }
  EXPECT_EQ(count_rows(*conn_, "SELECT COUNT(*) FROM items"), 4);
}

TEST_F(SearchTest, ListingsCategoriesAndPages) {
  capture_text(*store_, "https://example.com", 1000);
  capture_text(*store_, "plain words", 2000);
  capture_text(*store_, "https://example.org", 3000);

  SearchQuery links = query("");
  links.category = CategoryCode::Link;
  EXPECT_EQ(previews(search(links)), (std::vector<std::string>{"https://example.org", "https://example.com"}));

  SearchQuery total_only = query("   ", 0);
  const SearchPage counted = search(total_only);
  EXPECT_EQ(counted.total, 3u);
  EXPECT_TRUE(counted.items.empty());

  SearchQuery past_end = query("");
  past_end.offset = 10;
  const SearchPage empty = search(past_end);
  EXPECT_EQ(empty.total, 3u);
  EXPECT_TRUE(empty.items.empty());

  SearchQuery second = query("", 1);
  second.offset = 1;
  EXPECT_EQ(previews(search(second)), (std::vector<std::string>{"plain words"}));

  SearchQuery link_term = query("example");
  link_term.category = CategoryCode::Text;
  EXPECT_EQ(search(link_term).total, 0u);
}

TEST_F(SearchTest, TiesBreakByTheLaterInsert) {
  capture_text(*store_, "first same time", 5000);
  capture_text(*store_, "second same time", 5000);
  EXPECT_EQ(previews(search(query(""))), (std::vector<std::string>{"second same time", "first same time"}));
  EXPECT_EQ(previews(search(query("same"))), (std::vector<std::string>{"second same time", "first same time"}));
}

TEST_F(SearchTest, Filters) {
  const std::string a = testing::captured_id(*store_, "from app one", 1000);
  const std::string b = testing::captured_id(*store_, "from app two", 2000);
  const std::string c = testing::captured_id(*store_, "from elsewhere", 3000);
  ASSERT_TRUE(conn_->execute("UPDATE items SET source_app = '  Code.EXE ' WHERE id = ?1", a).has_value());
  ASSERT_TRUE(conn_->execute("UPDATE items SET source_app = 'code.exe' WHERE id = ?1", b).has_value());
  make_remote(c, "01J000000000000000000OTHER");

  struct Case {
    const char* name;
    SearchQuery q;
    std::vector<std::string> expect;
  };
  auto with = [](auto set) {
    SearchQuery q = query("");
    set(q);
    return q;
  };
  const Case cases[] = {
      {"app, trimmed and any case", with([](SearchQuery& q) { q.source_app = "\tcode.exe\xe3\x80\x80"; }),
       {"from app two", "from app one"}},
      {"blank app ignored", with([](SearchQuery& q) { q.source_app = "   "; }),
       {"from elsewhere", "from app two", "from app one"}},
      {"this device", with([](SearchQuery& q) { q.device_id = ""; }), {"from app two", "from app one"}},
      {"another device", with([](SearchQuery& q) { q.device_id = "01J000000000000000000OTHER"; }),
       {"from elsewhere"}},
      {"since is inclusive", with([](SearchQuery& q) { q.since_ms = 2000; }), {"from elsewhere", "from app two"}},
      {"until is exclusive", with([](SearchQuery& q) { q.until_ms = 2000; }), {"from app one"}},
      {"filters with a long term", with([](SearchQuery& q) {
         q.text = "from";
         q.device_id = "";
         q.until_ms = 2000;
       }),
       {"from app one"}},
      {"filters with short terms", with([](SearchQuery& q) {
         q.text = "tw o";
         q.source_app = "CODE.exe";
       }),
       {"from app two"}},
  };
  for (const auto& cs : cases) {
    const SearchPage page = search(cs.q);
    EXPECT_EQ(previews(page), cs.expect) << cs.name;
    EXPECT_EQ(page.total, cs.expect.size()) << cs.name;
  }
}

TEST_F(SearchTest, ShortTermsScanOnlyTheRecentWindow) {
  // 10,001 items, the oldest holding the only "qz".
  testing::exec_ok(*conn_, "BEGIN");
  for (int k = 0; k <= 10'000; ++k) {
    testing::FixtureItem item;
    item.id = "01J" + std::string(23 - std::to_string(k).size(), '0') + std::to_string(k);
    item.text = k == 0 ? "qz oldest" : "filler " + std::to_string(k);
    item.created_at = 1000 + k;
    testing::insert_fixture_item(*conn_, item);
  }
  testing::exec_ok(*conn_, "COMMIT");
  EXPECT_EQ(search(query("qz")).total, 0u);
  const SearchPage page = search(query("fi", 5));
  EXPECT_EQ(page.total, 10'000u);
  EXPECT_EQ(page.items.size(), 5u);
  EXPECT_EQ(page.items.front().preview, "filler 10000");
  // The long-term index has no window.
  EXPECT_EQ(search(query("oldest")).total, 1u);
}

TEST_F(SearchTest, OtherListRowReads) {
  const std::string a = testing::captured_id(*store_, "pinned first", 1000);
  const std::string b = testing::captured_id(*store_, "pinned second", 2000);
  const std::string r1 = testing::captured_id(*store_, "remote old", 3000);
  const std::string r2 = testing::captured_id(*store_, "remote new", 4000);
  ASSERT_TRUE(store_->set_pinned(b, true, 10).has_value());
  ASSERT_TRUE(store_->set_pinned(a, true, 20).has_value());
  make_remote(r1, "01J000000000000000000OTHER");
  make_remote(r2, "01J000000000000000000OTHER");

  auto pinned = store_->pinned_items();
  ASSERT_TRUE(pinned.has_value());
  ASSERT_EQ(pinned->size(), 2u);
  EXPECT_EQ((*pinned)[0].id, a);
  EXPECT_TRUE((*pinned)[0].pinned);

  auto latest = store_->latest_remote_item();
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, r2);
  EXPECT_FALSE((*latest)->is_local);
  ASSERT_TRUE(store_->set_pinned(r2, true, 30).has_value());
  latest = store_->latest_remote_item();
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, r1);

  auto row = store_->item_row(a);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->preview, "pinned first");
  EXPECT_EQ((*row)->device_id, "01HZZZZZZZZZZZZZZZZZZZZZZZ");
  auto missing = store_->item_row("01J00000000000000000000000");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

// A history with one damaged page, as the panel reads it: pages of 200 rows, each asked from the
// number of rows it holds so far. The list reaches the oldest readable row and holds exactly the rows
// that a lookup of their own reads, in the list's order; a search finds the readable rows it
// matches; only a history of which not one row reads fails, with the damage.
class DamagedSearchTest : public ::testing::TestWithParam<testing::DamagedPage> {
 protected:
  static constexpr int kItems = 600;

  void SetUp() override {
    store_ = testing::open_test_store(dir_.path());
    ASSERT_NE(store_, nullptr);
    for (int k = 1; k <= kItems; ++k) capture_text(*store_, "item number " + std::to_string(k), 1000 + k);
    const auto page = testing::page_to_damage(*store_, GetParam());
    ASSERT_TRUE(page.has_value());
    store_.reset();  // closed, its log checkpointed into the file
    ASSERT_TRUE(testing::overwrite_page(dir_.db_path(), *page));
    store_ = testing::open_test_store(dir_.path());
    ASSERT_NE(store_, nullptr);
    // What reads row by row, newest first: the list row or, when it cannot be read, the item's text
    // in its body (the item is still the user's text); and whether the body reads.
    auto conn = StoreAccess::read(*store_);
    for (int rowid = kItems; rowid >= 1; --rowid) {
      auto row = conn->query_row("SELECT " + std::string(kListRowColumns) + " FROM items i WHERE i.rowid = ?1",
                                 read_history_item, rowid);
      auto body = conn->query_row("SELECT text FROM item_bodies WHERE item_rowid = ?1",
                                  [](const sql::Statement& r) { return r.get_text(0); }, rowid);
      const bool row_reads = row && *row;
      const bool body_reads = body && *body;
      if (!row_reads && !body_reads) continue;
      readable_.push_back(row_reads ? (*row)->preview : **body);
      if (body_reads) with_body_.push_back(**body);
      if (!row_reads) body_only_.emplace(rowid, **body);
    }
  }

  // Every page of the query as the panel loads them, or the first failure.
  StoreResult<std::vector<std::string>> walk(std::string text) {
    std::vector<std::string> shown;
    for (int pages = 0; pages < 100; ++pages) {
      SearchQuery q;
      q.text = text;
      q.offset = static_cast<std::uint32_t>(shown.size());
      q.limit = 200;
      ZV_ASSIGN_OR_RETURN(auto page, store_->search(q));
      for (auto& item : page.items) shown.push_back(std::move(item.preview));
      if (page.items.empty() || shown.size() >= page.total) break;
    }
    return shown;
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::vector<std::string> readable_;
  std::vector<std::string> with_body_;
  std::map<int, std::string> body_only_;  // rowid to text, of the items whose row cannot be read
};

TEST_P(DamagedSearchTest, TheListAndSearchesStepOverTheRowsThatCannotBeRead) {
  const auto matching = [](const std::vector<std::string>& rows, std::string_view term) {
    std::vector<std::string> out;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
                 [&](const std::string& r) { return r.find(term) != std::string::npos; });
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"the whole list", "", readable_},
      {"a search of the full-text index", "number", readable_},
      {"a search of a long and a short term", "number 7", matching(with_body_, "7")},
      {"a search of a short term", "42", matching(with_body_, "42")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto shown = walk(c.text);
    if (readable_.empty()) {
      ASSERT_FALSE(shown.has_value()) << "rows shown of a history none of whose rows reads";
      EXPECT_TRUE(sql::is_damage_error(shown.error())) << shown.error().message();
      continue;
    }
    ASSERT_TRUE(shown.has_value()) << shown.error().message();
    EXPECT_EQ(*shown, c.expect);
  }
  if (!readable_.empty()) {
    EXPECT_EQ(readable_.back(), "item number 1") << "the oldest item reads";
  }
}

// An item whose row cannot be read is listed as what the indexes and its body hold of it, and its
// content (what a paste and the preview read) is its text.
TEST_P(DamagedSearchTest, AnItemWhoseRowCannotBeReadIsListedAndReadFromItsBody) {
  if (body_only_.empty()) GTEST_SKIP() << "every readable text's row reads";
  SearchQuery q;
  q.limit = kItems;
  auto page = store_->search(q);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  std::map<std::string, HistoryItem> by_preview;
  for (const auto& item : page->items) by_preview.emplace(item.preview, item);
  for (const auto& [rowid, text] : body_only_) {
    SCOPED_TRACE(text);
    const auto it = by_preview.find(text);
    ASSERT_NE(it, by_preview.end()) << "not listed";
    const HistoryItem& item = it->second;
    EXPECT_EQ(item.kind, ItemKindCode::Text);
    EXPECT_EQ(item.category, CategoryCode::Text);
    EXPECT_EQ(item.char_count, text.size());
    EXPECT_EQ(item.last_used_at, 1000 + rowid);
    EXPECT_EQ(item.created_at, 1000 + rowid);
    EXPECT_FALSE(item.pinned);
    EXPECT_EQ(item.source_app, std::nullopt);
    EXPECT_FALSE(item.is_local) << "the device is not known";
    auto content = store_->item_content(item.id);
    ASSERT_TRUE(content.has_value()) << content.error().message();
    EXPECT_EQ(content->text, text);
    EXPECT_EQ(content->kind, ItemKindCode::Text);
  }
  // A pin or a removal of such an item fails with the damage and changes nothing.
  const std::string id = by_preview.at(body_only_.begin()->second).id;
  auto pinned = store_->set_pinned(id, true, 5000);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_TRUE(sql::is_damage_error(pinned.error())) << pinned.error().message();
  auto removed = store_->remove_item(id);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(sql::is_damage_error(removed.error())) << removed.error().message();
  auto again = store_->search(q);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->items, page->items);
}

// What a paste reads of an item whose row reads is what the export takes of it: the body, or when
// the body cannot be read, the preview that holds the whole text; an item whose text is lost fails
// with the damage, as before.
TEST_P(DamagedSearchTest, APasteReadsTheTextTheExportTakes) {
  int from_preview = 0;
  for (int rowid = 1; rowid <= kItems; ++rowid) {
    auto exported = store_->export_page(rowid - 1, 1);
    if (!exported || exported->empty() || exported->front().rowid != rowid) continue;  // its row does not read
    const ExportRow& row = exported->front();
    SCOPED_TRACE(row.id);
    auto content = store_->item_content(row.id);
    if (row.text_unreadable) {
      ASSERT_FALSE(content.has_value()) << "read although the export could not";
      EXPECT_TRUE(sql::is_damage_error(content.error())) << content.error().message();
      continue;
    }
    ASSERT_TRUE(content.has_value()) << content.error().message();
    EXPECT_EQ(content->text, row.text);
    EXPECT_EQ(content->kind, ItemKindCode::Text);
    auto conn = StoreAccess::read(*store_);
    if (!conn->query_row("SELECT text FROM item_bodies WHERE item_rowid = ?1",
                         [](const sql::Statement& r) { return r.get_text(0); }, rowid)) {
      ++from_preview;
    }
  }
  if (GetParam() == testing::DamagedPage::BodiesMiddleLeaf) {
    EXPECT_GT(from_preview, 0) << "no body was unreadable";
  }
}

INSTANTIATE_TEST_SUITE_P(EachDamagedPage, DamagedSearchTest, ::testing::ValuesIn(testing::kDamagedPages),
                         [](const auto& info) { return std::string(testing::damaged_page_name(info.param)); });

}  // namespace
}  // namespace zorvane::store
