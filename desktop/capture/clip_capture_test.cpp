/*
 * Tests the capture limits on bare tickets and an unstarted queue, then the whole way from
 * handle_clip_capture to a real store in a temporary folder. Results are read from the process
 * log, from the shared counters and from the database. Media tests shut the worker down before
 * they check anything, because its join is what makes the queued work complete; text needs no such
 * wait.
 */
#include "desktop/capture/clip_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/store/fs_checks.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/internal/delete.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop {
namespace {

using testing::ProcessLog;
using testing::TempDir;

platform::ClipboardCapture image_capture(std::size_t bytes) {
  platform::ClipboardCapture c;
  // The bytes are all zero, so this is no readable PNG; the limit tests need only its size and
  // kind.
  c.payload.value = platform::CapturePayload::Image{platform::Bytes(bytes, 0), platform::ClipboardImageKind::Png};
  c.captured_at = 1000;
  return c;
}

TEST(CaptureLimits, TheByteLimitCoversQueuedAndRunningJobsAndIsReleasedWithTheTicket) {
  auto counters = std::make_shared<CaptureCounters>();
  constexpr std::uint64_t kMiB = 1024 * 1024;
  auto first = CaptureTicket::reserve(counters, 150 * kMiB);
  ASSERT_TRUE(first);
  EXPECT_FALSE(CaptureTicket::reserve(counters, 50 * kMiB));  // 200 MiB > 192 MiB
  EXPECT_EQ(counters->pending_jobs.load(), 1u);
  // Such a weight would wrap around if it were simply added to the total, so it must be refused by
  // its size alone.
  EXPECT_FALSE(CaptureTicket::reserve(counters, UINT64_MAX));
  // Destroying the ticket is the only release there is; both counters drop with it.
  first.reset();
  EXPECT_EQ(counters->queued_bytes.load(), 0u);
  EXPECT_EQ(counters->pending_jobs.load(), 0u);
  EXPECT_TRUE(CaptureTicket::reserve(counters, 50 * kMiB));
}

TEST(CaptureLimits, TheQueueHoldsEightJobsAndDeliversThemAfterClosing) {
  auto counters = std::make_shared<CaptureCounters>();
  // The queue is not started yet, so no thread takes jobs out and the ninth post surely meets a
  // full queue.
  CaptureQueue queue;
  for (std::size_t i = 0; i < kCaptureQueueJobs; ++i) {
    ASSERT_TRUE(queue.post(CaptureJob{image_capture(1), std::nullopt, *CaptureTicket::reserve(counters, 1)}));
  }
  // Kept in a named variable so that its ticket outlives the refused post and can still be counted
  // at the end.
  CaptureJob ninth{image_capture(1), std::nullopt, *CaptureTicket::reserve(counters, 1)};
  EXPECT_FALSE(queue.post(std::move(ninth)));
  EXPECT_EQ(counters->pending_jobs.load(), kCaptureQueueJobs + 1);  // the ninth stays with its sender
  EXPECT_EQ(counters->queued_bytes.load(), kCaptureQueueJobs + 1);
  queue.close(CaptureQueue::Leftover::Run);
  std::size_t taken = 0;
  // The plain counter needs no lock: only the worker thread changes it, and it is read after the
  // join.
  ASSERT_TRUE(queue.start([&](CaptureJob) { ++taken; }));  // started after the close: it delivers, then ends
  queue.join();
  EXPECT_EQ(taken, kCaptureQueueJobs);
  // Eight tickets went with their delivered jobs; the one left belongs to `ninth`, which is still
  // alive.
  EXPECT_EQ(counters->pending_jobs.load(), 1u);
}

// Gives each test a fresh store, an open filter and a running worker.
class CaptureRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ProcessLog::dir();  // opens the process log before anything is logged
    auto s = store::open_store(dir_.path(), store::LocalDevice{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "Test", "linux"},
                               [](const std::filesystem::path& p) { return store::dir_probe(p); });
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    filter_ = std::make_shared<platform::SharedCaptureFilter>();
    last_ = std::make_shared<LastCapture>();
    // A start time above zero, so a first capture at 1000 must really move it forward.
    last_->at_ms = 500;
    auto spawned = spawn_media_capture_worker(store_, filter_, last_);
    ASSERT_TRUE(spawned);
    handle_.emplace(std::move(spawned->first));
    // Built in place, since a worker can be moved into a new object but not assigned.
    worker_.emplace(std::move(spawned->second));
  }

  std::int64_t item_count() {
    auto conn = zorvane::store::StoreAccess::read(*store_);
    return *store::count_items(*conn);
  }

  // Members are destroyed from last to first: the worker stops its thread while the store still
  // exists, and the folder goes after the store pointers held here.
  TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<platform::SharedCaptureFilter> filter_;
  std::shared_ptr<LastCapture> last_;
  std::optional<CaptureHandle> handle_;
  std::optional<MediaCaptureWorker> worker_;
};

platform::ClipboardCapture text_capture(std::string text, std::uint64_t at) {
  platform::ClipboardCapture c;
  c.source_app = "xclip";
  c.payload.value = platform::CapturePayload::Text{std::move(text)};
  c.captured_at = at;
  return c;
}

TEST_F(CaptureRoadTest, TextIsStoredOnTheCallersThreadAndLogged) {
  const auto mark = ProcessLog::mark();
  handle_clip_capture(*handle_, text_capture("hello road", 1000));
  // Counted right after the call without any wait, which holds only if the text was stored before
  // it returned.
  EXPECT_EQ(item_count(), 1);
  // The same text again gives Deduplicated in the log, and its time of 400 must not replace 1000.
  handle_clip_capture(*handle_, text_capture("hello road", 400));  // older than the newest capture
  {
    // The block frees the mutex before the next capture, which locks it as well.
    std::lock_guard g(last_->mutex);
    EXPECT_EQ(last_->at_ms, 1000);
    EXPECT_FALSE(last_->was_image);
  }
  // A text of spaces only is refused by the store with a reason, so the third line is a skip
  // instead of a status.
  handle_clip_capture(*handle_, text_capture("   ", 2000));
  const auto messages = ProcessLog::messages_since(mark);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].rfind("INFO clipboard ingest: status=Inserted, id=Some(\"", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1].rfind("INFO clipboard ingest: status=Deduplicated, id=Some(\"", 0), 0u) << messages[1];
  EXPECT_EQ(messages[2], "INFO capture skipped (whitespace)");
}

TEST_F(CaptureRoadTest, MediaGoesThroughTheWorkerAndNothingIsTakenAfterShutDown) {
  const auto mark = ProcessLog::mark();
  handle_clip_capture(*handle_, image_capture(64));
  // Returns only after the worker has ended, so the counter and the log lines below are final.
  shutdown_media_capture_worker(*worker_);  // stores what was queued first
  EXPECT_EQ(worker_->counters->pending_jobs.load(), 0u);
  const auto queued = ProcessLog::messages_since(mark);
  // One line for the image: the store's outcome (media capture is the store's to accept or refuse).
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].find("capture"), std::string::npos) << queued[0];

  const auto after = ProcessLog::mark();
  handle_clip_capture(*handle_, text_capture("too late", 3000));
  handle_clip_capture(*handle_, image_capture(64));
  EXPECT_TRUE(ProcessLog::messages_since(after).empty());
  // Zero covers the first image too: it reached the store but left no item.
  EXPECT_EQ(item_count(), 0);
}

// The source window's title reaches the stored item, for a text on the caller's thread and for a
// file list through the worker.
TEST_F(CaptureRoadTest, TheSourceWindowsTitleIsStored) {
  auto text = text_capture("titled text", 1000);
  text.source_title = "Notes \u2014 draft.txt";
  handle_clip_capture(*handle_, std::move(text));

  TempDir files_dir;
  const auto file = files_dir.path() / "report.txt";
  std::ofstream(file) << "report";
  platform::ClipboardCapture files;
  files.source_app = "nautilus";
  files.source_title = "Documents";
  files.payload.value = platform::CapturePayload::Files{{file.string()}};
  files.captured_at = 2000;
  handle_clip_capture(*handle_, std::move(files));
  // The file list is still on its way through the worker, so the rows can be read only after this
  // join.
  shutdown_media_capture_worker(*worker_);

  auto conn = zorvane::store::StoreAccess::read(*store_);
  using Row = std::tuple<std::int64_t, std::optional<std::string>>;
  auto rows = conn->query_rows("SELECT kind, source_title FROM items ORDER BY kind", [](const store::sql::Statement& st) {
    return st.columns<std::int64_t, std::optional<std::string>>();
  });
  ASSERT_TRUE(rows) << rows.error().message();
  // Ordered by kind, the text (1) comes before the file list (3).
  EXPECT_EQ(*rows, (std::vector<Row>{{1, "Notes \u2014 draft.txt"}, {3, "Documents"}}));
}

TEST_F(CaptureRoadTest, AQueuedImageIsDroppedSilentlyWhenRecordingWasPausedMeanwhile) {
  platform::CaptureFilter paused;
  paused.paused = true;
  // Set before the capture is sent, so the result does not depend on how fast the worker runs.
  // handle_clip_capture does not look at the filter, so the image is still queued and is dropped
  // by the worker's own check.
  filter_->replace(paused);
  const auto mark = ProcessLog::mark();
  handle_clip_capture(*handle_, image_capture(64));
  shutdown_media_capture_worker(*worker_);
  EXPECT_TRUE(ProcessLog::messages_since(mark).empty());
}

}  // namespace
}  // namespace zorvane::desktop
