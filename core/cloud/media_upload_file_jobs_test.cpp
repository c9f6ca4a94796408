#include "core/cloud/media_upload_file_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/run_task_test_support.hpp"
#include "base/thread.hpp"

namespace zorvane::cloud {
namespace {

using namespace std::chrono_literals;
using base::testing::run_task;
using Result = std::variant<int, MediaUploadError>;

// Waits (at most 10 s) until the free permits reach `want`.
bool permits_become(int want) {
  for (int i = 0; i < 1000 && FileJobPermit::free_count() != want; ++i) std::this_thread::sleep_for(10ms);
  return FileJobPermit::free_count() == want;
}

std::optional<MediaUploadError::Kind> failure_kind(const Result& r) {
  if (const auto* e = std::get_if<MediaUploadError>(&r)) return e->kind;
  return std::nullopt;
}

// A job that stays silent until released: it stands for a read stuck on an unresponsive drive.
struct StuckJob {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::shared_ptr<std::atomic<int>> gave_up = std::make_shared<std::atomic<int>>(0);

  auto work() const {
    return [released = released, gave_up = gave_up](const store::FileReadWatch& watch) {
      released.wait();
      if (!watch.progress()) gave_up->fetch_add(1);
      return 1;
    };
  }
};

TEST(FileJobs, ProgressNoticesRestartTheQuietLimit) {
  // Twelve steps 40 ms apart outlast a 300 ms limit; only a stretch without progress counts.
  auto work = [](const store::FileReadWatch& watch) {
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(40ms);
      if (!watch.progress()) return -1;
    }
    return 7;
  };
  base::CancelToken stop;
  auto r = run_task(run_file_job<int>(stop, 300ms, work, {}));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 7);
  EXPECT_TRUE(permits_become(kFileJobPermits));
}

TEST(FileJobs, SilentOrStoppedJobsAreAbandonedAndKeepTheirPermitUntilTheyEnd) {
  struct Case {
    const char* what;
    bool stop;
    MediaUploadError::Kind kind;
  };
  for (const Case& c : {Case{"silent for the whole limit", false, MediaUploadError::Kind::FileJobFailed},
                        Case{"engine stopped", true, MediaUploadError::Kind::Cancelled}}) {
    StuckJob job;
    base::CancelToken stop;
    if (c.stop) stop.cancel();
    auto r = run_task(run_file_job<int>(stop, c.stop ? 10s : 100ms, job.work(), {}));
    EXPECT_EQ(failure_kind(r), c.kind) << c.what;
    EXPECT_EQ(FileJobPermit::free_count(), kFileJobPermits - 1) << c.what;
    job.release->set_value();
    EXPECT_TRUE(permits_become(kFileJobPermits)) << c.what;
    EXPECT_EQ(job.gave_up->load(), 1) << c.what << ": the job learns that nobody listens";
  }
}

// An answer that keeps the job's thread busy after it was handed over, until told to let it go:
// the thread of a job that has answered may still be running (pre-empted, tearing down) when the
// upload starts its next job.
struct LingeringAnswer {
  std::shared_future<void> leave;
  bool moved_from = false;

  LingeringAnswer() = default;
  explicit LingeringAnswer(std::shared_future<void> l) : leave(std::move(l)) {}
  LingeringAnswer(LingeringAnswer&& o) noexcept : leave(o.leave) { o.moved_from = true; }
  LingeringAnswer& operator=(LingeringAnswer&&) = delete;
  ~LingeringAnswer() {
    if (moved_from && leave.valid() && base::current_thread_name() == "zorvane-file-reader") leave.wait();
  }
};

TEST(FileJobs, TheNextJobStartedOnTheAnswerGetsThePermitTheLastJobHeld) {
  // Seven readers of other uploads hold their permits; this upload's job takes the last one.
  std::vector<FileJobPermit> busy;
  while (FileJobPermit::free_count() > 1) busy.push_back(std::move(*FileJobPermit::try_take()));
  std::promise<void> leave;
  std::shared_future<void> left = leave.get_future().share();
  base::CancelToken stop;
  auto answered = run_task(
      run_file_job<LingeringAnswer>(stop, 10s, [left](const store::FileReadWatch&) { return LingeringAnswer{left}; }, {}));
  EXPECT_EQ(answered.index(), 0u);

  // The same upload's next job, started as soon as the answer is there.
  auto next = run_task(run_file_job<int>(stop, 10s, [](const store::FileReadWatch&) { return 3; }, {}));
  leave.set_value();
  EXPECT_EQ(failure_kind(next), std::nullopt) << "the answered job still held its permit";
  busy.clear();
  EXPECT_TRUE(permits_become(kFileJobPermits));
}

TEST(FileJobs, EightStuckJobsLeaveNoReaderUntilOneEnds) {
  std::vector<StuckJob> stuck(kFileJobPermits);
  base::CancelToken stop;
  for (auto& job : stuck) {
    auto r = run_task(run_file_job<int>(stop, 50ms, job.work(), {}));
    ASSERT_EQ(failure_kind(r), MediaUploadError::Kind::FileJobFailed);
  }
  EXPECT_EQ(FileJobPermit::free_count(), 0);
  bool ran = false;
  auto quick = [&ran](const store::FileReadWatch&) {
    ran = true;
    return 2;
  };
  auto refused = run_task(run_file_job<int>(stop, 1s, quick, {}));
  EXPECT_EQ(failure_kind(refused), MediaUploadError::Kind::NoFileReader);
  EXPECT_FALSE(ran) << "no thread starts without a permit";

  stuck.front().release->set_value();
  ASSERT_TRUE(permits_become(1));
  auto again = run_task(run_file_job<int>(stop, 1s, quick, {}));
  ASSERT_EQ(again.index(), 0u);
  EXPECT_EQ(std::get<0>(again), 2);
  for (std::size_t i = 1; i < stuck.size(); ++i) stuck[i].release->set_value();
  EXPECT_TRUE(permits_become(kFileJobPermits));
}

}  // namespace
}  // namespace zorvane::cloud
