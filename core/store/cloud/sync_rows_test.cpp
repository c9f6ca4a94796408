#include "core/store/cloud/internal/sync_rows.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/store/test_support.hpp"

namespace zs = zorvane::store;

namespace {

// Public, so that the cases of a table can collect.
class SyncRowsTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto c = zs::sql::Connection::open(dir_.path() / "rows.db", zs::sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c.has_value());
    conn_ = std::move(*c);
  }
  template <class R>
  zs::StoreResult<std::vector<R>> collect(const std::string& sql) {
    return conn_->query_rows(sql, [](const zs::sql::Statement& st) { return R::read(st); });
  }
  zs::testing::TempDir dir_;
  std::unique_ptr<zs::sql::Connection> conn_;
};

}  // namespace

TEST_F(SyncRowsTest, ProgressDigestsOfAnotherLengthReadAsZeros) {
  auto rows = collect<zs::ProgressRow>(
      "SELECT 'o', 1, 2, zeroblob(31), 0, 1 UNION ALL SELECT 'o', 2, 3, randomblob(33), 1, 0 "
      "UNION ALL SELECT 'o', 3, 4, x'" + std::string(64, 'a') + "', 0, 0 UNION ALL SELECT 'o', 4, 5, x'', 0, 0");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 4u);
  const std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 32> aa{};
  aa.fill(0xAA);
  EXPECT_EQ((*rows)[0].digest, zeros);
  EXPECT_TRUE((*rows)[0].want_list);
  EXPECT_EQ((*rows)[1].digest, zeros);
  EXPECT_TRUE((*rows)[1].forked);
  EXPECT_EQ((*rows)[2].digest, aa);
  EXPECT_EQ((*rows)[3].digest, zeros);
}

// Whole collections: a bad value anywhere fails all of them; optional columns take NULL.
TEST_F(SyncRowsTest, CollectionsAreWholeOrAnError) {
  struct Case {
    const char* name;
    std::function<bool(SyncRowsTest&)> ok;
  };
  const std::vector<Case> cases = {
      {"no rows is an empty list",
       [](SyncRowsTest& t) {
         auto r = t.collect<zs::ClearCandidate>("SELECT 'a', 0 WHERE 0");
         return r && r->empty();
       }},
      {"negative width fails the batch",
       [](SyncRowsTest& t) {
         auto r = t.collect<zs::MediaAnnounceRow>("SELECT 'a', 2, 1, 5, 5, x'01' UNION ALL SELECT 'b', 2, 1, -1, 5, x'01'");
         return !r && r.error().message().find("out of range") != std::string::npos;
       }},
      {"NULL width reads as absent",
       [](SyncRowsTest& t) {
         auto r = t.collect<zs::MediaAnnounceRow>("SELECT 'a', 3, 1, NULL, 7, x'01'");
         return r && r->size() == 1 && !(*r)[0].width && (*r)[0].height == 7u;
       }},
      {"kind beyond 32 bits fails",
       [](SyncRowsTest& t) { return !t.collect<zs::MediaAnnounceRow>("SELECT 'a', 4294967296, 1, 1, 1, x'01'"); }},
      {"NULL in a required column fails",
       [](SyncRowsTest& t) { return !t.collect<zs::CachedMediaRow>("SELECT 'a', NULL, 3"); }},
      {"outbox row without payload, held",
       [](SyncRowsTest& t) {
         auto r = t.collect<zs::PendingOutboxRow>("SELECT 'op', x'7b7d', NULL, 1");
         return r && r->size() == 1 && !(*r)[0].payload && (*r)[0].held;
       }},
      {"outbox row with payload, not held",
       [](SyncRowsTest& t) {
         auto r = t.collect<zs::PendingOutboxRow>("SELECT 'op', x'7b7d', x'01', 0");
         return r && (*r)[0].payload == std::vector<std::uint8_t>{1} && !(*r)[0].held;
       }},
      {"text where bytes are due fails",
       [](SyncRowsTest& t) { return !t.collect<zs::OutboxBodyRow>("SELECT 1, 'text'"); }},
      {"file stamps may be NULL",
       [](SyncRowsTest& t) {
         auto r = t.collect<zs::FileStampRow>("SELECT NULL, 5");
         return r && !(*r)[0].size && (*r)[0].mtime == 5;
       }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.ok(*this)) << c.name;
}

TEST(SyncRowSteps, UploadChunksAndHandledIds) {
  auto chunks = zs::plan_upload_chunks(10, 4, 3, 0, 3);
  ASSERT_TRUE(chunks.has_value());
  std::vector<std::uint64_t> lens;
  for (const auto& c : *chunks) {
    lens.push_back(c.sealed_len);
    EXPECT_EQ(c.id.size(), 26u);
  }
  EXPECT_EQ(lens, (std::vector<std::uint64_t>{45, 45, 43}));
  EXPECT_NE((*chunks)[0].id, (*chunks)[1].id);
  EXPECT_FALSE(zs::plan_upload_chunks(10, 4, 3, 0, 4).has_value());
  EXPECT_EQ(zs::plan_upload_chunks(10, 4, 3, 1, 1)->size(), 0u);

  std::vector<zs::MediaAnnounceRow> rows(3);
  rows[0].id = "a";
  rows[1].id = "b";
  rows[2].id = "c";
  auto kept = zs::drop_handled_ids(rows, {"b"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "a");
  EXPECT_EQ(kept[1].id, "c");
}
