// Helpers of the text history's tests: captures with a chosen time, row counts, and the rows of
// other devices. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/test_support.hpp"
#include "core/store/history/capture.hpp"
#include "base/json.hpp"

namespace zorvane::store::testing {

inline ClipCapture text_capture(std::string_view text, std::optional<std::int64_t> at = std::nullopt,
                                std::optional<std::string> app = std::nullopt) {
  ClipCapture c;
  c.captured_at = at;
  c.text.assign(text.begin(), text.end());
  c.source_app = std::move(app);
  return c;
}

// Captures a shareable text; fails the test unless it was stored or reused.
// A copied file list of these paths, as the clipboard offers it.
inline ClipCapture files_capture(const std::vector<std::filesystem::path>& paths, std::int64_t at) {
  std::vector<std::string> list;
  for (const auto& p : paths) list.push_back(p.string());
  ClipCapture c;
  c.kind = static_cast<std::uint8_t>(ItemKindCode::Files);
  const std::string text = json::to_json(list).value();
  c.text.assign(text.begin(), text.end());
  c.captured_at = at;
  return c;
}

inline IngestOutcome capture_text(Store& store, std::string_view text, std::optional<std::int64_t> at = std::nullopt,
                                  std::optional<std::string> app = std::nullopt, bool shareable = true) {
  auto out = store.ingest_clip(text_capture(text, at, std::move(app)), 0, shareable);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  if (!out) return {};
  EXPECT_NE(out->status, IngestStatus::Ignored) << out->reason.value_or("");
  return std::move(*out);
}

inline std::string captured_id(Store& store, std::string_view text, std::int64_t at) {
  return capture_text(store, text, at).item_id.value_or("");
}

inline std::int64_t count_rows(sql::Connection& conn, std::string_view sql) {
  auto n = conn.query_row(sql, [](const sql::Statement& r) { return r.get_i64(0); });
  EXPECT_TRUE(n.has_value()) << n.error().message();
  return n && *n ? **n : -1;
}

template <class... A>
inline std::int64_t count_rows(sql::Connection& conn, std::string_view sql, const A&... args) {
  auto n = conn.query_row(sql, [](const sql::Statement& r) { return r.get_i64(0); }, args...);
  EXPECT_TRUE(n.has_value()) << n.error().message();
  return n && *n ? **n : -1;
}

inline void exec_ok(sql::Connection& conn, std::string_view script) {
  auto r = conn.exec(script);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// A signed-in, enabled cloud sync state row (cloud sync is active).
inline void sign_in_sync(sql::Connection& conn, std::string_view device_id = "01J00000000000000000000DEV",
                         std::int64_t last_seq = 7) {
  auto r = conn.execute(
      "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at) "
      "VALUES (1, 'https://sync.example', 'me', 'ACC', ?1, ?2, 1, 1)",
      device_id, last_seq);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// Records every store event.
// The store's events as they come; a background thread of the store (the clean-up, the damage
// reports) may send one while the test reads them.
class EventLog {
 public:
  void attach(Store& store) {
    store.add_settings_listener([this](StoreEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    });
  }
  [[nodiscard]] std::vector<StoreEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  [[nodiscard]] std::vector<ItemsChanged> items() const {
    std::vector<ItemsChanged> out;
    for (const auto& e : events()) {
      if (const auto* i = std::get_if<ItemsChanged>(&e)) out.push_back(*i);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<StoreEvent> events_;
};

// A page of the database file to damage: its number and the file's page size.
struct PageAt {
  std::int64_t page = 0;
  std::int64_t page_size = 0;
};
// The pages the damaged-history tests overwrite, each named by what it holds.
enum class DamagedPage : std::uint8_t {
  ItemsMiddleLeaf,     // a leaf of `items` in the middle of its rows
  ItemsLastLeaf,       // the leaf of `items` where new rows go
  ItemsRoot,           // the root page of `items`, on the way to every row
  RecentIndexFirstLeaf,  // the first leaf of `idx_items_recent`, where new rows' entries go
  BodiesMiddleLeaf,    // a leaf of `item_bodies` in the middle of its rows
  KvPage,              // the one page of `kv`: the settings, the schema version, the hash keys
};
inline std::string_view damaged_page_name(DamagedPage p) {
  switch (p) {
    case DamagedPage::ItemsMiddleLeaf: return "items_middle_leaf";
    case DamagedPage::ItemsLastLeaf: return "items_last_leaf";
    case DamagedPage::ItemsRoot: return "items_root";
    case DamagedPage::RecentIndexFirstLeaf: return "recent_index_first_leaf";
    case DamagedPage::BodiesMiddleLeaf: return "bodies_middle_leaf";
    case DamagedPage::KvPage: return "kv_page";
  }
  return "";
}
// The page's number and the file's page size, read on an open store through dbstat; none (with the
// reason as a test message) when the table or index fills only one leaf page.
inline std::optional<PageAt> page_to_damage(Store& store, DamagedPage which) {
  auto conn = StoreAccess::read(store);
  auto size = conn->query_row("PRAGMA page_size", [](const sql::Statement& r) { return r.get_i64(0); });
  const std::string table = which == DamagedPage::BodiesMiddleLeaf       ? "item_bodies"
                            : which == DamagedPage::RecentIndexFirstLeaf ? "idx_items_recent"
                            : which == DamagedPage::KvPage               ? "kv"
                                                                         : "items";
  auto pages = conn->query_rows("SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path",
                                [](const sql::Statement& r) { return r.get_i64(0); }, table);
  auto root = conn->query_row("SELECT rootpage FROM sqlite_schema WHERE name = ?1",
                              [](const sql::Statement& r) { return r.get_i64(0); }, table);
  if (!size || !*size || !pages || !root || !*root) {
    ADD_FAILURE() << "no page size, dbstat or root page of " << table;
    return std::nullopt;
  }
  if (which == DamagedPage::KvPage) {
    // The few rows of `kv` sit on its root page.
    if (pages->size() != 1) {
      ADD_FAILURE() << "kv fills " << pages->size() << " leaf pages";
      return std::nullopt;
    }
    return PageAt{**root, **size};
  }
  if (pages->size() < 2) {
    ADD_FAILURE() << table << " fills only " << pages->size() << " leaf page";
    return std::nullopt;
  }
  switch (which) {
    case DamagedPage::ItemsMiddleLeaf:
    case DamagedPage::BodiesMiddleLeaf: return PageAt{(*pages)[pages->size() / 2], **size};
    case DamagedPage::ItemsLastLeaf: return PageAt{pages->back(), **size};
    case DamagedPage::ItemsRoot: return PageAt{**root, **size};
    case DamagedPage::RecentIndexFirstLeaf: return PageAt{pages->front(), **size};
    case DamagedPage::KvPage: return PageAt{**root, **size};
  }
  return std::nullopt;
}
inline constexpr DamagedPage kDamagedPages[] = {DamagedPage::ItemsMiddleLeaf, DamagedPage::ItemsLastLeaf,
                                                DamagedPage::ItemsRoot, DamagedPage::RecentIndexFirstLeaf,
                                                DamagedPage::BodiesMiddleLeaf};

// The page's bytes as the file holds them.
inline std::string page_bytes(const std::filesystem::path& db, const PageAt& at) {
  std::ifstream file(db, std::ios::binary);
  file.seekg((at.page - 1) * at.page_size);
  std::string out(static_cast<std::size_t>(at.page_size), '\0');
  file.read(out.data(), static_cast<std::streamsize>(out.size()));
  return file.good() ? out : std::string();
}

// Overwrites the page in the database file, which no connection may hold open, with 0xA5 bytes.
inline bool overwrite_page(const std::filesystem::path& db, const PageAt& leaf) {
  std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((leaf.page - 1) * leaf.page_size);
  const std::string junk(static_cast<std::size_t>(leaf.page_size), '\xA5');
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  return file.good();
}

}  // namespace zorvane::store::testing
