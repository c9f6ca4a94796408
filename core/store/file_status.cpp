/*
 * Reads the state of copied paths on a process-wide thread pool, so that a stat that hangs delays
 * the caller only until its deadline. Callers and jobs meet in a shared Reply: jobs send answers
 * and report their end, while the caller waits, takes what has arrived and closes it.
 * capture_file_status first tries a full walk when a sync check is wanted and falls back to plain
 * stamps under the same deadline. Every metadata read goes through own_stat, where tests can put a
 * hook in place of lstat.
 */
#include "core/store/file_status.hpp"
#include "core/store/internal/connections.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "base/expected_macros.hpp"
#include "base/mutex.hpp"
#include "base/utf8.hpp"
#include "base/work_queue.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// file_status_within_deadline splits its paths into at most this many jobs, but with a literal 4
// of its own; change the two together.
constexpr std::size_t kPoolThreads = 4;

// The stat hook of tests.
struct HookSlot {
  base::Mutex mutex;
  std::shared_ptr<StatHook> hook GUARDED_BY(mutex);
};
HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

// The path's own metadata (links not followed); 0 or the errno.
int own_stat(const fs::path& path, struct stat& st) {
  std::shared_ptr<StatHook> hook;
  {
    HookSlot& slot = hook_slot();
    base::MutexLock lock(slot.mutex);
    // Only the pointer is copied under the lock. The hook runs after the lock is released, so one
    // that hangs does not block other readers or a change of hook, and the copy keeps it alive if
    // it is replaced meanwhile.
    hook = slot.hook;
  }
  const int r = hook ? (*hook)(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 ? 0 : (errno != 0 ? errno : EIO);
}

FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  const int err = own_stat(path, st);
  // Only ENOENT and ENOTDIR prove that the path is absent. After another error, such as EACCES, it
  // is reported as present with no metadata.
  if (err != 0) return FileStamp{err != ENOENT && err != ENOTDIR, false, std::nullopt};
  return FileStamp{true, S_ISDIR(st.st_mode), file_stamp(st)};
}

// The pool: its threads live as long as the process, so the queue is never destroyed either.
base::WorkQueue<std::function<void()>>& pool() {
  // A static local is initialised once even when several threads arrive together, so the threads
  // are started a single time.
  static auto* const queue = [] {
    auto* q = new base::WorkQueue<std::function<void()>>("zorvane-file-check");
    // A thread that cannot be started is done without; the others serve the queue.
    (void)q->start(kPoolThreads);
    return q;
  }();
  return *queue;
}

// The answers of one request's jobs. Closed once the caller stops waiting; jobs then drop what
// they would have sent.
template <class T>
struct Reply {
  // The count must equal the number of jobs that will call job_done; with a higher one the caller
  // waits until its deadline.
  explicit Reply(std::size_t jobs) : jobs_left(jobs) {}

  base::Mutex mutex;
  std::condition_variable cv;
  std::vector<T> answers GUARDED_BY(mutex);
  std::size_t jobs_left GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;

  // False tells the job that nobody is waiting any more, so it can stop early.
  bool send(T value) {
    {
      base::MutexLock lock(mutex);
      if (closed) return false;
      answers.push_back(std::move(value));
    }
    cv.notify_all();
    return true;
  }
  // Must follow the job's last send: once the count reaches 0 the caller stops waiting and closes
  // the reply.
  void job_done() {
    {
      base::MutexLock lock(mutex);
      --jobs_left;
    }
    cv.notify_all();
  }
};

bool last_component(const std::string& path, std::string& name) {
  const fs::path p(path);
  const fs::path file = p.filename();
  // A path such as "dir/" has an empty filename and is refused, as are "." and "..", because none
  // of them gives a name to list the entry under.
  if (file.empty() || file == "." || file == "..") return false;
  name = file.string();
  return base::is_valid_utf8(name);
}

// Once `rejection` is set, the other two fields may hold a partial walk and are not used.
struct WalkAnswer {
  std::vector<FileStamp> stamps;
  std::vector<FileEntry> entries;
  std::optional<FileSyncRejection> rejection;
};

}  // namespace

FileMeta file_stamp(const struct stat& st) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  FileMeta m;
  m.size = st.st_size < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMax);
  std::int64_t ns = 0;
  // Seconds are scaled to nanoseconds in 64 bits, which reaches to the year 2262. A time outside
  // the range leaves mtime unset instead of wrapped.
  if (!__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1'000'000'000}, &ns) &&
      !__builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns)) {
    m.mtime = ns;
  }
  return m;
}

// A job the pool refuses (none of its threads could start) is dropped: its caller's wait then
// ends at its deadline, as it would for a job never run.
void file_check_pool_submit(std::function<void()> job) { (void)pool().post(std::move(job)); }

void set_file_stat_hook_for_testing(StatHook hook) {
  HookSlot& slot = hook_slot();
  base::MutexLock lock(slot.mutex);
  // An empty hook is stored as a null pointer, which own_stat takes as the sign to call lstat.
  slot.hook = hook ? std::make_shared<StatHook>(std::move(hook)) : nullptr;
}

std::vector<FileStamp> file_status_within_deadline(const std::vector<std::string>& paths, Clock::time_point deadline) {
  const std::size_t n = paths.size();
  std::vector<FileStamp> stamps(n);
  if (n == 0 || Clock::now() >= deadline) return stamps;
  // Rounds up to get at most four jobs: 10 paths give chunks of 3 and four jobs of 3, 3, 3 and 1,
  // while 5 paths give chunks of 2 and three jobs.
  const std::size_t chunk = (n + 3) / 4;
  using Answer = std::pair<std::size_t, FileStamp>;
  auto reply = std::make_shared<Reply<Answer>>((n + chunk - 1) / chunk);
  for (std::size_t start = 0; start < n; start += chunk) {
    std::vector<std::string> part(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                  paths.begin() + static_cast<std::ptrdiff_t>(std::min(n, start + chunk)));
    // The job owns its paths and shares the reply, because it may still be running after this
    // function has returned. The deadline is copied for the same reason.
    file_check_pool_submit([reply, part = std::move(part), start, deadline] {
      for (std::size_t i = 0; i < part.size(); ++i) {
        // Checked before each path, so a job that starts late or falls behind makes no further
        // reads.
        if (Clock::now() >= deadline) break;
        if (!reply->send(Answer{start + i, stamp_of(part[i])})) break;
      }
      reply->job_done();
    });
  }
  std::size_t received = 0;
  {
    base::MutexLock lock(reply->mutex);
    for (;;) {
      // Answers arrive in any order between jobs; the index puts each stamp in its path's place.
      for (auto& [index, stamp] : reply->answers) {
        stamps[index] = std::move(stamp);
        ++received;
      }
      reply->answers.clear();
      // Tested after the answers are taken and under the same lock. As jobs send before they
      // report their end, a count of 0 means that nothing is left to collect.
      if (reply->jobs_left == 0) break;
      if (reply->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        // Answers may have been added between the timeout and regaining the lock, so they are
        // collected once more.
        for (auto& [index, stamp] : reply->answers) {
          stamps[index] = std::move(stamp);
          ++received;
        }
        break;
      }
    }
    // Set before the lock is released, so a later send is turned away. Paths without an answer
    // keep their default stamp.
    reply->closed = true;
  }
  if (received < n) std::fprintf(stderr, "zorvane: file status unavailable within the deadline for %zu paths\n", n - received);
  return stamps;
}

std::vector<std::pair<bool, bool>> media_file_status(const std::vector<std::string>& paths) {
  const auto stamps = file_status_within_deadline(paths, Clock::now() + kFileStatusDeadline);
  std::vector<std::pair<bool, bool>> out;
  out.reserve(stamps.size());
  for (const auto& s : stamps) out.emplace_back(s.present, s.is_dir);
  return out;
}

// Walks depth first and lists a folder before its contents. On a refusal, `entries` and `files`
// keep what was added so far, so the caller must discard them.
tl::expected<struct stat, FileSyncRejection> walk_file_tree(const fs::path& path, const std::string& rel,
                                                            std::uint32_t depth, std::vector<FileEntry>& entries,
                                                            std::vector<std::pair<fs::path, std::uint64_t>>& files) {
  using R = FileSyncRejection;
  if (depth > kMaxWalkDepth) return tl::unexpected(R{R::Unsupported{}});
  // `entries` is shared by the whole walk, and by all the top paths of one request, so the limit
  // holds for the set and not for each folder.
  if (entries.size() >= kMaxWalkEntries) return tl::unexpected(R{R::TooMany{}});
  struct stat st {};
  if (const int err = own_stat(path, st); err != 0) {
    return tl::unexpected(err == ENOENT || err == ENOTDIR ? R{R::Missing{}} : R{R::Unsupported{}});
  }
  if (S_ISLNK(st.st_mode)) return tl::unexpected(R{R::Unsupported{}});
  const FileMeta meta = file_stamp(st);
  if (!S_ISDIR(st.st_mode)) {
    entries.push_back(FileEntry{rel, meta.size, false, false});
    files.emplace_back(path, meta.size);
    return st;
  }
  entries.push_back(FileEntry{rel, 0, true, false});
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return tl::unexpected(R{R::Unsupported{}});
  std::vector<std::string> names;
  // Each name will need at least one entry, so a folder with more names than free places is
  // refused while it is being listed, without reading the rest.
  const std::size_t room = kMaxWalkEntries - entries.size();
  enum class Listing : std::uint8_t { Done, Unsupported, TooMany } listing = Listing::Done;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!base::is_valid_utf8(name)) {
      listing = Listing::Unsupported;
      break;
    }
    names.emplace_back(name);
    if (names.size() > room) {
      listing = Listing::TooMany;
      break;
    }
  }
  if (listing == Listing::Done && errno != 0) listing = Listing::Unsupported;
  ::closedir(dir);
  if (listing == Listing::Unsupported) return tl::unexpected(R{R::Unsupported{}});
  if (listing == Listing::TooMany) return tl::unexpected(R{R::TooMany{}});
  // readdir promises no order, so sorting makes the same tree yield the same sequence of entries.
  std::sort(names.begin(), names.end());  // std::string compares by (unsigned) bytes
  for (const auto& name : names) {
    // The folder's handle is closed before this recursion, so a deep tree does not hold one open
    // for each level.
    ZV_TRY(walk_file_tree(path / name, rel + "/" + name, depth + 1, entries, files));
  }
  return st;
}

std::pair<std::vector<FileStamp>, FileCheck> capture_file_status(const std::vector<std::string>& paths,
                                                                 bool check_for_sync) {
  // One deadline covers both the walk and the fallback, so the fallback gets only the time that
  // remains.
  const Clock::time_point deadline = Clock::now() + kFileStatusDeadline;
  FileCheck check = NoWalk{};
  if (check_for_sync) {
    auto reply = std::make_shared<Reply<WalkAnswer>>(1);
    file_check_pool_submit([reply, paths, deadline] {
      // A job that left the queue too late sends nothing but still reports its end.
      if (Clock::now() < deadline) {
        WalkAnswer answer;
        std::vector<std::pair<fs::path, std::uint64_t>> files;
        for (const auto& p : paths) {
          std::string name;
          if (!last_component(p, name)) {
            answer.rejection = FileSyncRejection{FileSyncRejection::Unsupported{}};
            break;
          }
          auto st = walk_file_tree(p, name, 0, answer.entries, files);
          if (!st) {
            answer.rejection = st.error();
            break;
          }
          // Added only after the path's walk succeeded, so an accepted answer has one stamp for
          // each path, in the same order.
          answer.stamps.push_back(FileStamp{true, S_ISDIR(st->st_mode), file_stamp(*st)});
        }
        reply->send(std::move(answer));
      }
      reply->job_done();
    });
    std::optional<WalkAnswer> answer;
    {
      // Ends on an answer, on a job that finished without one, or at the deadline. Closing the
      // reply under this lock makes a late walk's answer be dropped.
      base::MutexLock lock(reply->mutex);
      reply->cv.wait_until(lock, deadline,
                           [&]() REQUIRES(reply->mutex) { return !reply->answers.empty() || reply->jobs_left == 0; });
      if (!reply->answers.empty()) answer = std::move(reply->answers.front());
      reply->closed = true;
    }
    // The stamps come from the same reads as the entries, so no second stat is needed.
    if (answer && !answer->rejection) return {std::move(answer->stamps), std::move(answer->entries)};
    // No answer in time counts as unsupported. The stamps are then read separately, since a path
    // that may not be synced still has a status to report.
    check = answer ? *answer->rejection : FileSyncRejection{FileSyncRejection::Unsupported{}};
  }
  return {file_status_within_deadline(paths, deadline), std::move(check)};
}

}  // namespace zorvane::store
