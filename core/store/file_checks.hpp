// The file checks of one store (`Store::file_checks()`): the pool whose threads look at copied
// paths, and how they read a path's own metadata (lstat, or the hook a test set). Two stores in one
// process share neither the threads nor a hook. What the checks answer is in file_status.hpp.
//
// A stat can hang in the kernel (a dead network mount) and never return, so the pool's threads are
// never waited for: the end of the checks closes the pool (the jobs still queued run) and lets its
// threads go. The queue is kept by a thread of its own until they have ended, and each job holds
// the metadata reader it uses; a job must own everything else it uses.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/mutex.hpp"
#include "base/work_queue.hpp"

namespace zorvane::store {

// Tests replace how a path's own metadata is read (to make one hang or fail); none restores lstat.
using StatHook = std::function<int(const char* path, struct stat* st)>;

// How the checks read a path's own metadata (links not followed). Any thread.
class StatReader {
 public:
  // 0, or the errno (EIO when the call failed without one). A path ending in "/" (or "/.") is read
  // as the entry before it, which must be a folder or a link (else ENOTDIR): a link stays a link.
  [[nodiscard]] int own_stat(const std::filesystem::path& path, struct stat& st) const;
  void set_hook(StatHook hook);

 private:
  mutable base::Mutex mutex_;
  std::shared_ptr<StatHook> hook_ GUARDED_BY(mutex_);
};

class FileChecks {
 public:
  static constexpr std::size_t kPoolThreads = 4;

  FileChecks() = default;
  FileChecks(const FileChecks&) = delete;
  FileChecks& operator=(const FileChecks&) = delete;
  // Closes the pool and lets its threads go (see above); never waits for a job.
  ~FileChecks();

  // Runs `job` on one of the pool's threads ("zorvane-file-check"; 4 of them, started on the first
  // job). A job the pool refuses (none of its threads could start) is dropped: its caller's wait
  // then ends at its deadline, as it would for a job never run.
  void submit(std::function<void()> job);

  // The reader the jobs share; tests set its hook through set_file_stat_hook_for_testing.
  [[nodiscard]] const std::shared_ptr<StatReader>& stat_reader() const noexcept { return stat_reader_; }

 private:
  using Pool = base::WorkQueue<std::function<void()>>;
  const std::shared_ptr<StatReader> stat_reader_ = std::make_shared<StatReader>();
  base::Mutex pool_mutex_;
  std::unique_ptr<Pool> pool_ GUARDED_BY(pool_mutex_);
};

// Tests: `checks` reads metadata through `hook` from now on; none restores lstat.
void set_file_stat_hook_for_testing(FileChecks& checks, StatHook hook);

}  // namespace zorvane::store
