// Fixtures of the sync bookkeeping tests: stores with a LAN identity, rows written by hand, and
// small readers of single values. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/history/capture.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/journal/peer_log.hpp"
#include "core/store/store.hpp"
#include "core/store/test_support.hpp"
#include "core/store/journal/internal/peer_log.hpp"
#include "base/overloaded.hpp"

namespace zorvane::store::testing {

inline std::string device_hex(char c) { return std::string(64, c); }

// Runs `f(conn)` inside one write transaction of the store and fails the test on an error.
template <class F>
auto in_tx(Store& store, F&& f) {
  auto r = StoreAccess::write(store, [&](sql::Transaction& tx) { return f(tx.conn()); });
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r;
}

// One integer (NULL as none) of the first row, on the writer.
inline std::optional<std::int64_t> int_value(Store& store, std::string_view sql) {
  auto w = StoreAccess::writer(store);
  auto v = w->query_row(sql, [](const sql::Statement& st) { return st.get_opt_i64(0); });
  EXPECT_TRUE(v.has_value()) << v.error().message();
  if (!v || !*v) return std::nullopt;
  return **v;
}

inline std::optional<std::string> text_value(Store& store, std::string_view sql) {
  auto w = StoreAccess::writer(store);
  auto v = w->query_row(sql, [](const sql::Statement& st) { return st.get_opt_bytes(0); });
  EXPECT_TRUE(v.has_value()) << v.error().message();
  if (!v || !*v || !**v) return std::nullopt;
  return std::string((***v).begin(), (***v).end());
}

inline void exec(Store& store, std::string_view sql) {
  auto w = StoreAccess::writer(store);
  auto r = w->exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// Gives the store's LAN identity the device id, keeping its epoch.
inline void set_peer_device(Store& store, const std::string& device) {
  auto w = StoreAccess::writer(store);
  auto r = w->execute("UPDATE peer_self SET device = ?1 WHERE id = 1", device);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

inline PeerSelfRow peer_self_of(Store& store) {
  auto w = StoreAccess::writer(store);
  auto r = load_peer_self(*w);
  EXPECT_TRUE(r.has_value());
  return r ? *r : PeerSelfRow{};
}

// A signed-in sync state row.
inline void sign_in(Store& store, std::string_view device_id, bool enabled = true, bool paused = false,
                    std::int64_t last_seq = 0, std::int64_t logged_in_at = 0) {
  auto w = StoreAccess::writer(store);
  auto r = w->execute(
      "INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled, logged_in_at, "
      "paused) VALUES (1, 'https://sync.example', 'me', 'ACCOUNT', ?1, ?2, ?3, ?4, ?5)",
      device_id, last_seq, enabled, logged_in_at, paused);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// A listener's event in short: "remote", "items top=ID" ("none" for no item), "settings", "damaged".
inline std::string event_text(const StoreEvent& e) {
  return std::visit(base::Overloaded{
                        [](const RemoteItemsChanged&) -> std::string { return "remote"; },
                        [](const ItemsChanged& c) -> std::string { return "items top=" + c.top_id.value_or("none"); },
                        [](const SettingsChanged&) -> std::string { return "settings"; },
                        [](const DatabaseDamaged&) -> std::string { return "damaged"; },
                    },
                    e);
}

// Captures a text the way the clipboard watcher does; the new (or reused) item's id.
inline std::string capture_text(Store& store, const std::string& text, std::int64_t at) {
  ClipCapture c;
  c.captured_at = at;
  c.text.assign(text.begin(), text.end());
  auto out = store.ingest_clip(c, 0, true);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out && out->item_id ? *out->item_id : std::string();
}

// A stable valid item id for a test number.
inline std::string item_id(int n) {
  std::string s = "01J0000000000000000000";
  const std::string digits = std::to_string(1000 + n);
  return s + digits.substr(digits.size() - 4);
}

}  // namespace zorvane::store::testing
