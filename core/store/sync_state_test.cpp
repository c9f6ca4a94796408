#include "core/store/sync_state.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include "core/store/internal/schema.hpp"
#include "core/store/test_support.hpp"
#include "core/store/internal/sync_state.hpp"

namespace zorvane::store {
namespace {

using testing::kv_text;
using testing::TempDir;

class SyncStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Connection::open(dir_.db_path(), sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c.has_value());
    conn_ = std::move(*c);
    ASSERT_TRUE(migrate_schema(*conn_).has_value());
  }
  void insert_row(std::int64_t last_seq, int enabled, int paused, std::string_view fingerprint_sql = "NULL") {
    ASSERT_TRUE(conn_->exec("INSERT OR REPLACE INTO sync_state (id, server_url, account, account_id, device_id, "
                            "last_seq, enabled, logged_in_at, paused, host_fingerprint) VALUES (1, 'https://s', "
                            "'me', 'acc', 'dev', " +
                            std::to_string(last_seq) + ", " + std::to_string(enabled) + ", -5, " +
                            std::to_string(paused) + ", " + std::string(fingerprint_sql) + ")")
                    .has_value());
  }
  TempDir dir_;
  std::unique_ptr<sql::Connection> conn_;
};

TEST_F(SyncStateTest, WithoutARowEverythingFallsBack) {
  EXPECT_EQ(load_sync_state(*conn_).value(), std::nullopt);
  EXPECT_EQ(active_sync_device_id(*conn_).value(), std::nullopt);
  EXPECT_FALSE(is_sync_paused(*conn_).value());
  EXPECT_EQ(load_device_id(*conn_).value(), std::nullopt);
  EXPECT_EQ(load_sync_account(*conn_).value(), (SyncAccount{false, 0}));
  ASSERT_TRUE(kv_set(*conn_, "last_device_id", std::string_view("D")).has_value());
  ASSERT_TRUE(kv_set(*conn_, "last_account_id", std::string_view("acc")).has_value());
  EXPECT_EQ(load_device_id(*conn_).value(), "D");
  EXPECT_EQ(load_sync_account(*conn_).value(), (SyncAccount{true, 0}));
  ASSERT_TRUE(set_last_seq(*conn_, 9).has_value());  // no row: nothing changes, no error
  ASSERT_TRUE(kv_set(*conn_, "sync_catching_up", std::string_view("1")).has_value());
  EXPECT_FALSE(load_history_sync_mode(*conn_).value());
}

TEST_F(SyncStateTest, RowReadsAndTheActiveDevice) {
  insert_row(-5, 1, 1);
  auto s = load_sync_state(*conn_).value();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (SyncState{"https://s", "me", "acc", "dev", 0, true, -5, std::nullopt}));
  EXPECT_EQ(active_sync_device_id(*conn_).value(), std::nullopt);  // paused
  EXPECT_TRUE(is_sync_paused(*conn_).value());
  ASSERT_TRUE(set_sync_paused(*conn_, false).has_value());
  EXPECT_EQ(active_sync_device_id(*conn_).value(), "dev");
  EXPECT_EQ(load_device_id(*conn_).value(), "dev");

  for (auto [seq, expected] : {std::pair{-5, 1}, {0, 1}, {1, 1}, {7, 7}}) {
    ASSERT_TRUE(set_last_seq(*conn_, seq).has_value());
    EXPECT_EQ(load_sync_account(*conn_).value(), (SyncAccount{true, expected})) << seq;
  }
  EXPECT_FALSE(load_history_sync_mode(*conn_).value());
  ASSERT_TRUE(request_history_sync(*conn_).has_value());
  EXPECT_EQ(load_sync_state(*conn_).value()->last_seq, 0);
  EXPECT_TRUE(load_history_sync_mode(*conn_).value());
}

TEST_F(SyncStateTest, MalformedRowsAreDatabaseErrors) {
  for (std::string_view fp : {"x'0011'", "'text'", "7"}) {
    insert_row(1, 1, 0, fp);
    auto s = load_sync_state(*conn_);
    ASSERT_FALSE(s.has_value()) << fp;
    EXPECT_EQ(s.error().kind, StoreErrorKind::Database);
  }
  insert_row(1, 1, 0, "zeroblob(32)");
  EXPECT_EQ(load_sync_state(*conn_).value()->host_fingerprint, Fingerprint{});
  ASSERT_TRUE(conn_->exec("UPDATE sync_state SET last_seq = 'many'").has_value());
  EXPECT_FALSE(load_sync_state(*conn_).has_value());
}

TEST_F(SyncStateTest, KeyValueOperationsBindBlobs) {
  ASSERT_TRUE(kv_set(*conn_, "sync_history", std::string_view("due")).has_value());
  ASSERT_TRUE(kv_set_flag(*conn_, "hash_dirty").has_value());
  auto types = conn_->query_rows("SELECT k || '=' || typeof(v) FROM kv WHERE k IN ('sync_history', 'hash_dirty') "
                                 "ORDER BY k",
                                 [](const sql::Statement& st) { return st.get_text(0); });
  EXPECT_EQ(*types, (std::vector<std::string>{"hash_dirty=blob", "sync_history=blob"}));
  EXPECT_TRUE(is_hash_dirty(*conn_).value());
  EXPECT_EQ(kv_text(*conn_, "hash_dirty"), "\x01");
  EXPECT_FALSE(needs_image_rehash(*conn_).value());
  ASSERT_TRUE(kv_delete(*conn_, "hash_dirty").has_value());
  ASSERT_TRUE(kv_delete(*conn_, "hash_dirty").has_value());
  EXPECT_FALSE(is_hash_dirty(*conn_).value());

  Fingerprint fp{};
  fp.fill(0xAB);
  EXPECT_EQ(last_host_fingerprint(*conn_).value(), std::nullopt);
  ASSERT_TRUE(kv_put_opt(*conn_, fp).has_value());
  EXPECT_EQ(last_host_fingerprint(*conn_).value(), fp);
  ASSERT_TRUE(kv_put_opt(*conn_, std::nullopt).has_value());
  EXPECT_EQ(last_host_fingerprint(*conn_).value(), std::nullopt);
  ASSERT_TRUE(kv_set(*conn_, "last_host_fingerprint", sql::Blob(sql::Bytes(31, 1))).has_value());
  EXPECT_FALSE(last_host_fingerprint(*conn_).has_value());

  ASSERT_TRUE(kv_set(*conn_, "peer_hash_key", sql::Blob(sql::Bytes(31, 1))).has_value());
  EXPECT_EQ(load_peer_hash_key(*conn_).value(), std::nullopt);
}

TEST_F(SyncStateTest, HistorySyncAnswers) {
  using K = SyncHistory::Kind;
  EXPECT_EQ(load_sync_history(*conn_).value(), (SyncHistory{K::NotSet, 0}));
  const std::pair<std::string_view, SyncHistory> cases[] = {
      {"due", {K::Due, 0}},
      {"+42", {K::Sequence, 42}},
      {"42", {K::Sequence, 42}},
      {"18446744073709551615", {K::Sequence, UINT64_MAX}},
      {"18446744073709551616", {K::Due, 0}},
      {"42x", {K::Due, 0}},
      {"-1", {K::Due, 0}},
      {"+", {K::Due, 0}},
      {"", {K::Due, 0}},
  };
  for (const auto& [value, expected] : cases) {
    ASSERT_TRUE(kv_set(*conn_, "sync_history", value).has_value());
    EXPECT_EQ(load_sync_history(*conn_).value(), expected) << value;
  }
}

TEST(DataKeyCheckTest, HashIncludesTheZeroSeparator) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // sha256(b"clip/v0/dk-check" + b"\0" + bytes(range(32)))
  EXPECT_EQ(dk_check_hash(key), "377531c29e96cc8a72a76b78d906357b63b81aec653918b275384c33419d6221");
}

TEST(DataKeyCheckTest, ConstantTimeEquality) {
  const sql::Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(ct_eq(a, b));
  EXPECT_FALSE(ct_eq(a, c));
  EXPECT_FALSE(ct_eq(a, d));
  EXPECT_TRUE(ct_eq(sql::Bytes{}, sql::Bytes{}));
}

}  // namespace
}  // namespace zorvane::store
