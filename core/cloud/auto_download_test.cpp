#include "core/cloud/auto_download.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zc = zorvane::cloud;
using zorvane::SyncDownloadError;
using Kind = zorvane::SyncDownloadError::Kind;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

void push(zc::AutoDownloadQueue& q, std::vector<zorvane::store::AutoDownloadCandidate> list) {
  std::lock_guard lock(q.mutex);
  for (auto& c : list) q.pending.push_back(std::move(c));
}

// The failure table as the engine keeps it.
struct DownloadFailures {
  std::map<std::string, std::string> texts;
  zc::RecordDownloadFailure record() {
    return [this](const std::string& id, std::string text) { texts[id] = std::move(text); };
  }
};

std::vector<std::string> pending_ids(zc::AutoDownloadQueue& q) {
  std::lock_guard lock(q.mutex);
  std::vector<std::string> out;
  for (const auto& c : q.pending) out.push_back(c.item_id);
  return out;
}

TEST(AutoDownloadQueue, NextDropsOversizedAndOffEmptiesWithoutTouchingTheJob) {
  zc::AutoDownloadQueue q;
  push(q, {{"big", 30 * kMiB}, {"small", 5 * kMiB}, {"later", 1}});
  auto t = zc::next_auto_download(q, true, 10 * kMiB);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->item_id, "small");
  EXPECT_EQ(pending_ids(q), std::vector<std::string>{"later"});
  EXPECT_FALSE(zc::next_auto_download(q, false, 10 * kMiB));
  EXPECT_TRUE(pending_ids(q).empty());
  EXPECT_FALSE(t->cancel.is_cancelled());
  std::lock_guard lock(q.mutex);
  ASSERT_TRUE(q.current);
  EXPECT_EQ(q.current->item_id, "small");
}

TEST(AutoDownloadQueue, RequestsJoinTheRunningJobOnceAndTakeQueuedItemsOut) {
  zc::AutoDownloadQueue q;
  DownloadFailures failures;
  push(q, {{"a", 1}, {"b", 2}, {"b", 3}, {"c", 4}});
  auto t = zc::next_auto_download(q, true, 100);
  ASSERT_TRUE(t);

  auto first = zc::finish_matching_request(q, "a");
  ASSERT_TRUE(std::holds_alternative<zc::JoinedDownload>(first));
  auto second = zc::finish_matching_request(q, "a");
  ASSERT_TRUE(std::holds_alternative<SyncDownloadError>(second));
  EXPECT_EQ(std::get<SyncDownloadError>(second).kind, Kind::InProgress);

  EXPECT_TRUE(std::holds_alternative<zc::DownloadItself>(zc::finish_matching_request(q, "b")));
  EXPECT_EQ(pending_ids(q), std::vector<std::string>{"c"});

  // The joined request gets the job's failure, which is kept under the item.
  zc::end_auto_download_job(q, failures.record(), t->serial, tl::unexpected(SyncDownloadError(Kind::IntegrityFailed)));
  auto got = std::get<zc::JoinedDownload>(first).result.try_take();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, Kind::IntegrityFailed);
  EXPECT_EQ(failures.texts.at("a"), "media integrity check failed");
}

TEST(AutoDownloadQueue, CancelReachesTheJobAndQueuedItemsOnly) {
  zc::AutoDownloadQueue q;
  DownloadFailures failures;
  push(q, {{"a", 1}, {"b", 2}});
  auto t = zc::next_auto_download(q, true, 100);
  auto joined = std::get<zc::JoinedDownload>(zc::finish_matching_request(q, "a"));
  zc::cancel_auto_download(q, "b");
  EXPECT_TRUE(pending_ids(q).empty());
  EXPECT_FALSE(t->cancel.is_cancelled());
  zc::cancel_auto_download(q, "a");
  EXPECT_TRUE(t->cancel.is_cancelled());
  EXPECT_TRUE(joined.cancel.is_cancelled());
  // A cancelled result reaches the request but is not recorded.
  zc::end_auto_download_job(q, failures.record(), t->serial, tl::unexpected(SyncDownloadError(Kind::Cancelled)));
  EXPECT_EQ(joined.result.try_take()->error().kind, Kind::Cancelled);
  EXPECT_TRUE(failures.texts.empty());
}

TEST(AutoDownloadQueue, EndingTouchesOnlyTheMatchingJob) {
  zc::AutoDownloadQueue q;
  DownloadFailures failures;
  push(q, {{"a", 1}, {"b", 2}});
  auto old_job = zc::next_auto_download(q, true, 100);
  auto stale = std::get<zc::JoinedDownload>(zc::finish_matching_request(q, "a"));
  auto new_job = zc::next_auto_download(q, true, 100);
  ASSERT_TRUE(old_job && new_job);
  // The replaced job's request woke without a result; the old job's token was not cancelled.
  EXPECT_EQ(stale.result.try_take().error(), zorvane::base::OneShotError::Closed);
  EXPECT_FALSE(old_job->cancel.is_cancelled());
  auto joined = std::get<zc::JoinedDownload>(zc::finish_matching_request(q, "b"));
  // The old job ending late leaves the new one and its request alone.
  zc::end_auto_download_job(q, failures.record(), old_job->serial, tl::unexpected(SyncDownloadError(Kind::DiskSpace)));
  EXPECT_EQ(joined.result.try_take().error(), zorvane::base::OneShotError::TimedOut);
  EXPECT_TRUE(failures.texts.empty());
  zc::end_auto_download_job(q, failures.record(), new_job->serial, {});
  auto got = joined.result.try_take();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  std::lock_guard lock(q.mutex);
  EXPECT_FALSE(q.current);
}

}  // namespace
