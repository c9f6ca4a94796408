/*
 * Reads file metadata and walks folder trees on pool threads while the caller waits, up to a
 * deadline, on a shared Reply. Jobs own copies of what they need and share the Reply, so a job
 * stuck in a stat can outlive the request that posted it. capture_file_status first tries one walk
 * that yields both stamps and entries; if that is refused or late, it falls back to
 * file_status_within_deadline, with whatever time is left of the same deadline. Metadata is read
 * through StatReader::own_stat, which does not follow links.
 */
#include "core/store/media/file_status.hpp"
#include "core/store/internal/connections.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/expected_macros.hpp"
#include "base/mutex.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "base/work_queue.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only ENOENT and ENOTDIR count as absent. Another error, such as a denied permission, gives a
// present path without metadata, so an unreadable file is not taken for a deleted one.
FileStamp stamp_of(const StatReader& stats, const fs::path& path) {
  struct stat st {};
  const int err = stats.own_stat(path, st);
  if (err != 0) return FileStamp{err != ENOENT && err != ENOTDIR, false, std::nullopt};
  return FileStamp{true, S_ISDIR(st.st_mode), file_stamp(st)};
}

// The answers of one request's jobs. Closed once the caller stops waiting; jobs then drop what
// they would have sent.
template <class T>
struct Reply {
  // The count must equal the number of jobs submitted and is set before the first of them: too
  // high and the caller waits until its deadline, too low and it stops listening early.
  explicit Reply(std::size_t jobs) : jobs_left(jobs) {}

  base::Mutex mutex;
  std::condition_variable cv;
  std::vector<T> answers GUARDED_BY(mutex);
  std::size_t jobs_left GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;

  // False tells the job that nobody listens any more, so that it can stop its remaining work.
  bool send(T value) {
    {
      base::MutexLock lock(mutex);
      if (closed) return false;
      answers.push_back(std::move(value));
    }
    cv.notify_all();
    return true;
  }
  // Each job calls this last, even when it broke off early. As answers go through the same mutex,
  // a count of zero means that no further answer can come.
  void job_done() {
    {
      base::MutexLock lock(mutex);
      --jobs_left;
    }
    cv.notify_all();
  }
};

// Without a rejection, stamps holds one element per path, in the order of the paths. With one,
// stamps and entries stop at the refused path and are not used.
struct WalkAnswer {
  std::vector<FileStamp> stamps;
  std::vector<FileEntry> entries;
  std::optional<FileSyncRejection> rejection;
};

// Appends to vectors shared by the whole recursion and by the other paths of the set, so the entry
// limit covers the set and not one folder. After a refusal they keep what was added before it.
tl::expected<struct stat, FileSyncRejection> walk_tree(const StatReader& stats, const fs::path& path,
                                                       const std::string& rel, std::uint32_t depth,
                                                       std::vector<FileEntry>& entries,
                                                       std::vector<std::pair<fs::path, std::uint64_t>>& files) {
  using R = FileSyncRejection;
  if (depth > kMaxWalkDepth) return tl::unexpected(R{R::Unsupported{}});
  // Tested before the entry is added: the 1,000th still gets in, the next one is refused.
  if (entries.size() >= kMaxWalkEntries) return tl::unexpected(R{R::TooMany{}});
  struct stat st {};
  if (const int err = stats.own_stat(path, st); err != 0) {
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
  // The folder itself is already counted. For a first folder, room is 999, and reading stops at
  // the 1,000th name instead of collecting a huge folder in memory.
  const std::size_t room = kMaxWalkEntries - entries.size();
  // The loop records its outcome instead of returning, so that each way out of it passes closedir.
  enum class Listing : std::uint8_t { Done, Unsupported, TooMany } listing = Listing::Done;
  // readdir returns null both at the end and on an error; errno, cleared beforehand, tells the two
  // apart.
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
  // Read before closedir, which may set errno itself.
  if (listing == Listing::Done && errno != 0) listing = Listing::Unsupported;
  ::closedir(dir);
  if (listing == Listing::Unsupported) return tl::unexpected(R{R::Unsupported{}});
  if (listing == Listing::TooMany) return tl::unexpected(R{R::TooMany{}});
  std::sort(names.begin(), names.end());  // std::string compares by (unsigned) bytes
  // The folder is closed by now, so a deep tree does not hold one open handle per level.
  for (const auto& name : names) {
    ZV_TRY(walk_tree(stats, path / name, rel + "/" + name, depth + 1, entries, files));
  }
  return st;
}

}  // namespace

FileMeta file_stamp(const struct stat& st) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  FileMeta m;
  m.size = st.st_size < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMax);
  std::int64_t ns = 0;
  // A time that overflows is left out rather than wrapped: 9,223,372,036 seconds still fit as
  // nanoseconds, one second more does not. The addition runs only if the product fitted.
  if (!__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1'000'000'000}, &ns) &&
      !__builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns)) {
    m.mtime = ns;
  }
  return m;
}

std::string_view entry_path(std::string_view path) noexcept {
  // Repeats until a pass removes nothing, since each removal can expose another: "/a/dir/./"
  // becomes "/a/dir/.", then "/a/dir/", then "/a/dir". The size checks keep a lone "/". The result
  // points into the caller's text.
  for (;;) {
    const std::size_t before = path.size();
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() > 1 && path.ends_with("/.")) path.remove_suffix(1);
    if (path.size() == before) return path;
  }
}

std::string_view final_component(std::string_view path) noexcept {
  const std::string_view entry = entry_path(path);
  const std::size_t slash = entry.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
  return name == "." || name == ".." ? std::string_view() : name;
}

// Returns 0 or an error number. The hook is copied under the lock but called outside it, since a
// hook that hangs would otherwise block the other readers and set_hook; the shared pointer keeps
// it alive if it is replaced meanwhile.
int StatReader::own_stat(const fs::path& path, struct stat& st) const {
  std::shared_ptr<StatHook> hook;
  {
    base::MutexLock lock(mutex_);
    hook = hook_;
  }
  // lstat of "dir/" follows a link named "dir". The entry itself is read instead, so that a link
  // stays a link however the path ends; as "file/" does not resolve, an entry that is neither a
  // folder nor a link is then not there.
  const std::string_view given = path.native();
  const std::string entry(entry_path(given));
  const int r = hook ? (*hook)(entry.c_str(), &st) : ::lstat(entry.c_str(), &st);
  // A hook may fail without setting errno; EIO keeps that failure from reading as success.
  if (r != 0) return errno != 0 ? errno : EIO;
  if (entry.size() != given.size() && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return ENOTDIR;
  return 0;
}

void StatReader::set_hook(StatHook hook) {
  base::MutexLock lock(mutex_);
  hook_ = hook ? std::make_shared<StatHook>(std::move(hook)) : nullptr;
}

FileChecks::~FileChecks() {
  std::unique_ptr<Pool> pool;
  {
    base::MutexLock lock(pool_mutex_);
    pool = std::move(pool_);
  }
  if (!pool) return;
  pool->close(Pool::Leftover::Run);
  // The queue's end joins its threads, which a hung stat may hold for ever: it ends on a thread
  // nobody waits for, which owns it once started. Never destroyed here, not even when that thread
  // cannot start (the unwinding would wait for the threads).
  Pool* const ending = pool.release();
  try {
    base::start_unjoined_thread([ending] { delete ending; });
  } catch (const std::system_error&) {
    // No thread to end it on: it ends with the process.
  }
}

// The first job creates the pool, under the lock so that two callers cannot create two. A refused
// job is not reported: its job_done never runs, and the caller waits until its deadline.
void FileChecks::submit(std::function<void()> job) {
  base::MutexLock lock(pool_mutex_);
  if (!pool_) {
    pool_ = std::make_unique<Pool>("zorvane-file-check");
    // A thread that cannot be started is done without; the others serve the queue. When none
    // starts, the queue is closed and refuses every job.
    (void)pool_->start(kPoolThreads);
  }
  (void)pool_->post(std::move(job));
}

void set_file_stat_hook_for_testing(FileChecks& checks, StatHook hook) { checks.stat_reader()->set_hook(std::move(hook)); }

std::vector<FileStamp> file_status_within_deadline(FileChecks& checks, const std::vector<std::string>& paths,
                                                   Clock::time_point deadline) {
  const std::size_t n = paths.size();
  std::vector<FileStamp> stamps(n);
  // Besides saving work, the test for zero keeps chunk from being 0, which is a divisor below.
  if (n == 0 || Clock::now() >= deadline) return stamps;
  // Rounded up, so there are at most 4 jobs: 10 paths give chunks of 3 and jobs of 3, 3, 3 and 1;
  // 5 paths give 2, 2 and 1.
  const std::size_t chunk = (n + 3) / 4;
  using Answer = std::pair<std::size_t, FileStamp>;
  auto reply = std::make_shared<Reply<Answer>>((n + chunk - 1) / chunk);
  for (std::size_t start = 0; start < n; start += chunk) {
    std::vector<std::string> part(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                  paths.begin() + static_cast<std::ptrdiff_t>(std::min(n, start + chunk)));
    checks.submit([reply, stats = checks.stat_reader(), part = std::move(part), start, deadline] {
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (Clock::now() >= deadline) break;
        // Sent one by one, so a path that hangs costs just itself and those after it in its own
        // job. The index is the place in the full list: with start 6, the second path of the part
        // answers for 7.
        if (!reply->send(Answer{start + i, stamp_of(*stats, part[i])})) break;
      }
      reply->job_done();
    });
  }
  std::size_t received = 0;
  {
    base::MutexLock lock(reply->mutex);
    for (;;) {
      for (auto& [index, stamp] : reply->answers) {
        stamps[index] = std::move(stamp);
        ++received;
      }
      reply->answers.clear();
      // Checked after the answers are taken and under the same lock, so those of the last job are
      // not lost.
      if (reply->jobs_left == 0) break;
      if (reply->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        // Answers may have arrived between the timeout and getting the lock back; they still
        // count.
        for (auto& [index, stamp] : reply->answers) {
          stamps[index] = std::move(stamp);
          ++received;
        }
        break;
      }
    }
    reply->closed = true;
  }
  if (received < n) std::fprintf(stderr, "zorvane: file status unavailable within the deadline for %zu paths\n", n - received);
  return stamps;
}

std::vector<std::pair<bool, bool>> media_file_status(FileChecks& checks, const std::vector<std::string>& paths) {
  const auto stamps = file_status_within_deadline(checks, paths, Clock::now() + kFileStatusDeadline);
  std::vector<std::pair<bool, bool>> out;
  out.reserve(stamps.size());
  for (const auto& s : stamps) out.emplace_back(s.present, s.is_dir);
  return out;
}

tl::expected<struct stat, FileSyncRejection> walk_file_tree(const FileChecks& checks, const fs::path& path,
                                                            const std::string& rel, std::uint32_t depth,
                                                            std::vector<FileEntry>& entries,
                                                            std::vector<std::pair<fs::path, std::uint64_t>>& files) {
  return walk_tree(*checks.stat_reader(), path, rel, depth, entries, files);
}

std::pair<std::vector<FileStamp>, FileCheck> capture_file_status(FileChecks& checks,
                                                                 const std::vector<std::string>& paths,
                                                                 bool check_for_sync) {
  const Clock::time_point deadline = Clock::now() + kFileStatusDeadline;
  FileCheck check = NoWalk{};
  if (check_for_sync) {
    auto reply = std::make_shared<Reply<WalkAnswer>>(1);
    checks.submit([reply, stats = checks.stat_reader(), paths, deadline] {
      // A job that reaches a thread too late skips the walk but still reports itself done.
      if (Clock::now() < deadline) {
        WalkAnswer answer;
        std::vector<std::pair<fs::path, std::uint64_t>> files;
        for (const auto& p : paths) {
          const std::string name(final_component(p));
          if (name.empty() || !base::is_valid_utf8(name)) {
            answer.rejection = FileSyncRejection{FileSyncRejection::Unsupported{}};
            break;
          }
          auto st = walk_tree(*stats, p, name, 0, answer.entries, files);
          if (!st) {
            answer.rejection = st.error();
            break;
          }
          // Built from the walk's own stat, so stamps and entries describe the same reading.
          answer.stamps.push_back(FileStamp{true, S_ISDIR(st->st_mode), file_stamp(*st)});
        }
        reply->send(std::move(answer));
      }
      reply->job_done();
    });
    std::optional<WalkAnswer> answer;
    {
      base::MutexLock lock(reply->mutex);
      // The second condition ends the wait early when the job finished without sending anything.
      reply->cv.wait_until(lock, deadline,
                           [&]() REQUIRES(reply->mutex) { return !reply->answers.empty() || reply->jobs_left == 0; });
      if (!reply->answers.empty()) answer = std::move(reply->answers.front());
      reply->closed = true;
    }
    if (answer && !answer->rejection) return {std::move(answer->stamps), std::move(answer->entries)};
    check = answer ? *answer->rejection : FileSyncRejection{FileSyncRejection::Unsupported{}};
  }
  // Stamps of a refused walk may be incomplete, so the paths are read again one by one. Once the
  // deadline has passed, this returns default stamps at once.
  return {file_status_within_deadline(checks, paths, deadline), std::move(check)};
}

}  // namespace zorvane::store
