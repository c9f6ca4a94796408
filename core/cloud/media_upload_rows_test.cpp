// The media upload queue in the store: which row is picked, what each queue write leaves, and
// that nothing is written once the session is no longer current.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/expected_macros.hpp"
#include "core/cloud/media_plan.hpp"
#include "core/cloud/media_upload.hpp"
#include "core/cloud/media_upload_queue.hpp"
#include "core/cloud/media_upload_rows.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/test_support.hpp"
#include "core/store/media/internal/media_uploads.hpp"
#include "base/ids.hpp"

namespace zorvane::cloud {
namespace {

using store::testing::exec;
using store::testing::item_id;

constexpr const char* kDevice = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

class MediaQueueTest : public store::testing::StoreTest {
 public:
  using store::testing::StoreTest::store_;
  void SetUp() override {
    StoreTest::SetUp();
    store::testing::sign_in(*store_, kDevice);
    {
      auto w = zorvane::store::StoreAccess::writer(*store_);
      session_.generation = w.reset_generation();
    }
    session_.account_id = "ACCOUNT";
    session_.device_id = kDevice;
    session_.server_url = "https://sync.example/";
  }
  // An item row of the kind and an upload row for it.
  void add_row(int n, int kind, std::string_view state, std::string_view extra_cols = "", std::string_view extra_vals = "") {
    exec(*store_, "INSERT INTO items (id, kind, category, hash, preview, size, char_count, device_id, created_at, last_used_at) "
                  "VALUES ('" + item_id(n) + "', " + std::to_string(kind) + ", " + std::to_string(kind) +
                      ", randomblob(32), '', 10, 0, 'd', 1, 1)");
    exec(*store_, "INSERT INTO media_upload (item_id, op_id, state, kind" + std::string(extra_cols) + ") VALUES ('" +
                      item_id(n) + "', 'op" + std::to_string(n) + "', '" + std::string(state) + "', " +
                      std::to_string(kind) + std::string(extra_vals) + ")");
  }
  std::string picked(bool hold = false) {
    auto job = next_media_upload(*store_, session_, hold);
    EXPECT_TRUE(job.has_value()) << job.error().message();
    return job && *job ? (*job)->op_id : std::string("none");
  }
  std::string text(std::string_view sql) {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto r = w->query_row(sql, [](const store::sql::Statement& st) -> store::StoreResult<std::string> {
      ZV_ASSIGN_OR_RETURN(auto v, st.get_opt_text(0));
      return v.value_or("NULL");
    });
    return r && *r ? **r : std::string("no row");
  }
  std::int64_t number(std::string_view sql) {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto r = w->query_row(sql, [](const store::sql::Statement& st) { return st.get_i64(0); });
    return r && *r ? **r : -1;
  }
  MediaUploadJob job_of(int n, std::string state = "uploading", bool files = false) {
    MediaUploadJob j;
    j.item_id = item_id(n);
    j.op_id = "op" + std::to_string(n);
    j.state = std::move(state);
    j.is_file_set = files;
    return j;
  }
  CloudSession session_;
};

TEST_F(MediaQueueTest, PickOrderAndHolds) {
  struct Case {
    const char* name;
    std::function<void(MediaQueueTest&)> setup;
    bool hold;
    const char* expected;
  };
  const Case cases[] = {
      {"cleanup and replan before older rows",
       [](MediaQueueTest& t) {
         t.add_row(1, 2, "queued");
         t.add_row(2, 2, "replan");
         t.add_row(3, 2, "cleanup");
       },
       false, "op2"},
      {"a row waiting for its retry time is passed over",
       [](MediaQueueTest& t) {
         t.add_row(1, 2, "queued", ", retry_at", ", 9000000000000000");
         t.add_row(2, 2, "queued");
       },
       false, "op2"},
      {"a failed row is taken only for a due quota retry",
       [](MediaQueueTest& t) {
         t.add_row(1, 2, "failed");
         t.add_row(2, 2, "failed", ", quota_retry_at", ", 0");
       },
       false, "op2"},
      {"a due quota retry waits while its kind is not synced",
       [](MediaQueueTest& t) {
         t.add_row(1, 3, "failed", ", quota_retry_at", ", 0");  // file sets are off by default
       },
       false, "none"},
      {"held images wait unless in cleanup; file sets go on",
       [](MediaQueueTest& t) {
         t.add_row(1, 2, "queued");
         t.add_row(2, 3, "queued");
       },
       true, "op2"},
  };
  for (const auto& c : cases) {
    exec(*store_, "DELETE FROM media_upload; DELETE FROM items;");
    c.setup(*this);
    EXPECT_EQ(picked(c.hold), c.expected) << c.name;
  }
}

TEST_F(MediaQueueTest, UnreadablePlanIsSetAsideAndThePickGoesOn) {
  add_row(1, 2, "uploading", ", plan", ", CAST('{not a plan' AS BLOB)");
  add_row(2, 3, "uploading", ", plan", ", CAST('{\"also\":1}' AS BLOB)");
  add_row(3, 2, "queued");
  EXPECT_EQ(picked(), "op3");
  EXPECT_EQ(text("SELECT state || '|' || failure || '|' || (plan IS NULL) FROM media_upload WHERE op_id = 'op1'"),
            std::string("failed|") + std::string(kFailureCannotEncode) + "|1");
  EXPECT_EQ(text("SELECT failure FROM media_upload WHERE op_id = 'op2'"), R"({"reason":"unsupported"})");
  // The media state reader parses a file set's failure as a refusal.
  EXPECT_TRUE(sync::FileSyncRejection::deserialize(text("SELECT failure FROM media_upload WHERE op_id = 'op2'")));
}

TEST_F(MediaQueueTest, FailureTextsAreTheStoredBytes) {
  auto bytes = [](const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); };
  EXPECT_EQ(std::string(kFailureServerRefused), bytes(u8"服务器拒绝媒体同步"));
  EXPECT_EQ(std::string(kFailureOriginalMissing), bytes(u8"本机原图不可用"));
  EXPECT_EQ(std::string(kFailureCannotEncode), bytes(u8"原图无法编码或超出同步限制"));
}

TEST_F(MediaQueueTest, ParkKeepsDeletesOnlyWhileTheAddMayBeOnTheServer) {
  for (const char* state : {"posting", "uploading"}) {
    exec(*store_, "DELETE FROM media_upload; DELETE FROM items; DELETE FROM outbox;");
    add_row(1, 2, state);
    for (int type : {1, 2, 4}) {
      exec(*store_, "INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('o" + std::to_string(type) + "', " +
                        std::to_string(type) + ", '" + item_id(1) + "', 1, x'00')");
    }
    QueueContext ctx{*store_, session_};
    const std::int64_t now = 1'000;
    ASSERT_TRUE(park_upload_for_quota(ctx, job_of(1, state), kFailureQuota, now).value());
    EXPECT_EQ(text("SELECT group_concat(type) FROM outbox"), std::string(state) == "posting" ? "4" : "NULL") << state;
    EXPECT_EQ(number("SELECT quota_retry_at FROM media_upload"), now + 21'600'000);
    EXPECT_EQ(text("SELECT state || failure FROM media_upload"), "cleanupquota");
  }
  // Another reason waits for nothing; a time near the end of the clock saturates.
  QueueContext ctx{*store_, session_};
  ASSERT_TRUE(park_upload_for_quota(ctx, job_of(1), kFailureLocal, 1).value());
  EXPECT_EQ(text("SELECT quota_retry_at FROM media_upload"), "NULL");
  ASSERT_TRUE(park_upload_for_quota(ctx, job_of(1), kFailureQuota, INT64_MAX - 5).value());
  EXPECT_EQ(number("SELECT quota_retry_at FROM media_upload"), INT64_MAX);
}

TEST_F(MediaQueueTest, FailDeletesLocalOrOrphanedRowsAndKeepsOthersWithoutPlan) {
  QueueContext ctx{*store_, session_};
  add_row(1, 2, "cleanup", ", failure, plan", ", 'local', x'01'");
  add_row(2, 2, "cleanup", ", failure, plan, quota_retry_at", ", 'quota', x'01', 77");
  add_row(3, 2, "cleanup", ", failure", ", 'quota'");
  exec(*store_, "DELETE FROM items WHERE id = '" + item_id(3) + "'");
  for (int n : {1, 2, 3}) ASSERT_TRUE(fail_media_upload(ctx, job_of(n)).value());
  EXPECT_EQ(text("SELECT group_concat(op_id || ':' || state || ':' || failure || ':' || quota_retry_at || ':' || "
                 "(plan IS NULL)) FROM media_upload"),
            "op2:failed:quota:77:1");
}

TEST_F(MediaQueueTest, EnqueueAddOnceAndItsPin) {
  QueueContext ctx{*store_, session_};
  add_row(1, 2, "uploading");
  exec(*store_, "UPDATE items SET pinned_at = 55");
  ASSERT_EQ(enqueue_media_add(ctx, job_of(1), "first", 9).value(), std::optional<bool>(true));
  ASSERT_EQ(enqueue_media_add(ctx, job_of(1), "second", 9).value(), std::optional<bool>(true));
  EXPECT_EQ(text("SELECT group_concat(type || ':' || ts) FROM outbox ORDER BY rowid"), "1:9,2:55");
  EXPECT_EQ(text("SELECT CAST(body AS TEXT) FROM outbox WHERE type = 1"), "first");
  EXPECT_EQ(text("SELECT state FROM media_upload"), "ready");

  // With images no longer synced nothing is written.
  add_row(2, 2, "uploading");
  store::SettingsPatch patch;
  patch.sync_images = false;
  ASSERT_TRUE(store_->update_settings(patch));
  EXPECT_EQ(enqueue_media_add(ctx, job_of(2), "x", 9).value(), std::optional<bool>(false));
  EXPECT_EQ(number("SELECT COUNT(*) FROM outbox WHERE item_id = '" + item_id(2) + "'"), 0);
}

TEST_F(MediaQueueTest, NothingIsWrittenOnceTheSessionIsNotCurrent) {
  add_row(1, 2, "ready");
  struct Case {
    const char* name;
    std::function<void(MediaQueueTest&)> change;
  };
  const Case cases[] = {
      {"signed out", [](MediaQueueTest& t) { exec(*t.store_, "DELETE FROM sync_state"); }},
      {"sync disabled", [](MediaQueueTest& t) { exec(*t.store_, "UPDATE sync_state SET enabled = 0"); }},
      {"another account", [](MediaQueueTest& t) { exec(*t.store_, "UPDATE sync_state SET account_id = 'OTHER'"); }},
      {"another server", [](MediaQueueTest& t) { exec(*t.store_, "UPDATE sync_state SET server_url = 'https://b.example'"); }},
  };
  for (const auto& c : cases) {
    exec(*store_, "DELETE FROM sync_state");
    store::testing::sign_in(*store_, kDevice);
    c.change(*this);
    QueueContext ctx{*store_, session_};
    const auto job = job_of(1, "ready");
    EXPECT_EQ(mark_upload_posting(ctx, job).value(), std::nullopt) << c.name;
    EXPECT_EQ(park_upload_for_quota(ctx, job, kFailureQuota, 1)->has_value(), false) << c.name;
    EXPECT_EQ(enqueue_media_add(ctx, job, "b", 1).value(), std::nullopt) << c.name;
    EXPECT_EQ(drop_upload_requeue_add(ctx, job).value(), std::nullopt) << c.name;
    EXPECT_EQ(media_item_exists(ctx, job).value(), std::nullopt) << c.name;
    EXPECT_EQ(text("SELECT state || '|' || IFNULL(failure, '') FROM media_upload"), "ready|") << c.name;
  }
  // The stored URL may differ by trailing '/' only.
  exec(*store_, "DELETE FROM sync_state");
  store::testing::sign_in(*store_, kDevice);
  QueueContext ctx{*store_, session_};
  EXPECT_EQ(mark_upload_posting(ctx, job_of(1, "ready")).value(), std::optional<bool>(true));
}

TEST_F(MediaQueueTest, DropRequeuesAddAsDelivered) {
  QueueContext ctx{*store_, session_};
  add_row(1, 2, "posting");
  exec(*store_, "INSERT INTO outbox (op_id, type, item_id, ts, body) VALUES ('op1', 1, '" + item_id(1) + "', 1, x'00')");
  EXPECT_EQ(drop_upload_requeue_add(ctx, job_of(1, "posting")).value(), std::optional<bool>(true));
  EXPECT_EQ(number("SELECT COUNT(*) FROM media_upload") + number("SELECT COUNT(*) FROM outbox"), 0);
  EXPECT_EQ(number("SELECT queued_add FROM items"), 1);
  EXPECT_EQ(drop_upload_requeue_add(ctx, job_of(1, "posting")).value(), std::optional<bool>(false));
}

TEST(MediaPlanLimits, ChunkSizeItemLimitAndFit) {
  sync::MediaServerInfo info;
  EXPECT_EQ(plan_limits(nullptr).chunk_size, 4'194'304u);
  EXPECT_EQ(plan_limits(nullptr).item_limit, 67'108'864u);
  info.max_chunk_bytes = 41;
  EXPECT_EQ(plan_limits(&info).chunk_size, 0u);
  EXPECT_FALSE(fitting_plan(100, plan_limits(&info)));  // no valid cut
  info.max_chunk_bytes = 1065;
  info.max_item_media_bytes = 1000;
  EXPECT_EQ(plan_limits(&info).chunk_size, 1024u);
  struct Case {
    std::uint64_t len;
    PlanLimits limits;
    bool fits;
  };
  const Case cases[] = {
      {67'108'864, plan_limits(nullptr), false},  // 64 MiB plus 16 × 41 is over 64 MiB
      {0, plan_limits(nullptr), true},            // one chunk of 41 bytes
      {100, {4'194'304, 145}, true},              // padded 104 + 41 exactly the limit
      {100, {4'194'304, 144}, false},
      {257 * 1024, {1024, UINT64_MAX}, false},  // more than 256 chunks
  };
  for (const auto& c : cases) EXPECT_EQ(fitting_plan(c.len, c.limits).has_value(), c.fits) << c.len;
}

TEST(MediaFailureReason, ByErrorKind) {
  auto api = [](std::uint16_t status, ApiErrorCode code) {
    MediaUploadError e;
    e.kind = MediaUploadError::Kind::Api;
    e.api = ApiError::api(status, code);
    return e;
  };
  MediaUploadError missing;
  missing.kind = MediaUploadError::Kind::Store;
  missing.store = invalid_image_error();
  MediaUploadError offline;
  offline.kind = MediaUploadError::Kind::Api;
  offline.api = ApiError::network("connection refused");
  struct Case {
    MediaUploadError error;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {api(413, ApiErrorCode::TooLarge), kFailureServerRefused},
      {api(507, ApiErrorCode::QuotaExceeded), kFailureQuota},
      {api(507, ApiErrorCode::CloudSpaceFull), kFailureQuota},
      {api(403, ApiErrorCode::DevicePaused), std::nullopt},
      {api(500, ApiErrorCode::Internal), std::nullopt},
      {missing, kFailureOriginalMissing},
      {offline, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_failure_reason(c.error), c.reason) << c.error.api.value_or(ApiError{}).message();
}

TEST_F(MediaQueueTest, WireItemCarriesThisDevice) {
  MediaUploadJob job = job_of(1);
  EXPECT_EQ(build_wire_item(job, kDevice).error(), invalid_image_error());
  proto::SyncItem item;
  item.id = item_id(1);
  item.device_id = "01HOLDDEVICE0000000000000A";
  item.created_at = 42;
  job.plan = item;
  auto op = build_wire_item(job, kDevice);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->device_id, kDevice);
  EXPECT_EQ(op->ts, 42);
  EXPECT_EQ(op->type, store::OpType::Add);
  ASSERT_TRUE(op->item);
  EXPECT_EQ(*op->item->find("device_id")->as_string(), kDevice);
}

}  // namespace
}  // namespace zorvane::cloud
