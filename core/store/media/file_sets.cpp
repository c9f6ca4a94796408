/*
 * Hashes and reads the files of a set, and refuses a set that cannot be read consistently. A walk
 * checks each path, opens the file, reads it in chunks into the hasher and checks it again, so
 * that the digests belong to the listed state. For long streams the hasher passes its buffers to
 * two worker lanes and tracks them by ticket, reusing a buffer only when both lanes are through
 * with it. Range reads are separate: they map an offset in the joined files to one file and keep
 * that file open for the next call.
 */
#include "core/store/media/file_sets.hpp"
#include "core/store/internal/connections.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/expected_macros.hpp"
#include "core/store/file_filter.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"

namespace zorvane::store {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

HashLane::~HashLane() {
  // Nothing to join when no piece started a thread or when release() has already joined it.
  if (!thread_.joinable()) return;
  {
    base::MutexLock lock(mu_);
    stop_ = true;
    // Unlike release(), this abandons the queued pieces; a piece being hashed is still finished
    // before the join returns, so its bytes must live until then.
    drop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

// Runs without the mutex. sha_ and cuts_ belong to the worker while it lives; the caller touches
// them only when no thread could be started or after the join.
void HashLane::hash(const Piece& piece) {
  if (piece.cut) {
    cuts_.push_back(std::exchange(sha_, base::Sha256()).finish());
  } else {
    sha_.update(piece.bytes);
  }
}

void HashLane::run() {
  for (;;) {
    Piece piece;
    {
      base::MutexLock lock(mu_);
      while (!stop_ && queue_.empty()) work_.wait(mu_);
      // With stop_ alone the loop goes on until the queue is empty, which is how release() gets
      // every piece hashed; drop_ ends it at once.
      if (queue_.empty() || drop_) return;
      piece = queue_.front();
    }
    hash(piece);
    {
      base::MutexLock lock(mu_);
      // The count moves only after the hashing, since a waiter may reuse the bytes as soon as it
      // sees it. Pieces are taken in order, so the count equals the ticket of the last one done:
      // at 2, tickets 1 and 2 are done and 3 is not.
      queue_.pop_front();
      ++hashed_;
    }
    done_.notify_all();
  }
}

std::uint64_t HashLane::queue(Piece piece) {
  const std::uint64_t ticket = ++added_;
  if (!thread_.joinable() && !no_thread_) {
    auto started = base::start_named_thread("zorvane-hash", [this] { run(); });
    if (started) {
      thread_ = std::move(*started);
    } else {
      // Remembered for good: later pieces are hashed by the caller too, so no piece can overtake
      // another.
      no_thread_ = true;
    }
  }
  if (no_thread_) {
    hash(piece);
    base::MutexLock lock(mu_);
    hashed_ = ticket;
    return ticket;
  }
  {
    base::MutexLock lock(mu_);
    queue_.push_back(piece);
  }
  work_.notify_one();
  return ticket;
}

std::uint64_t HashLane::add(base::Bytes bytes) { return queue(Piece{bytes, false}); }

std::uint64_t HashLane::cut() { return queue(Piece{{}, true}); }

bool HashLane::hashed(std::uint64_t ticket) {
  base::MutexLock lock(mu_);
  return hashed_ >= ticket;
}

void HashLane::wait(std::uint64_t ticket) {
  base::MutexLock lock(mu_);
  while (hashed_ < ticket) done_.wait(mu_);
}

base::Sha256 HashLane::release() {
  if (thread_.joinable()) {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    thread_.join();
  }
  return std::move(sha_);
}

ChunkedHasher::~ChunkedHasher() { drop_held(); }

void ChunkedHasher::drop_held() {
  // Destroying the lanes joins their threads, so this must come before the wiping and freeing
  // below.
  lanes_.reset();  // their threads may still read the held buffers
  for (auto& h : held_) {
    if (h.bytes.capacity() > 0) ::explicit_bzero(h.bytes.data(), h.bytes.capacity());
  }
  held_.clear();
}

// Splits the bytes at chunk borders while the whole-stream digest gets them in one piece. With
// chunks of 4 and 3 bytes already in the current one, 6 bytes become parts of 1, 4 and 1, with a
// cut after the first two. The second ticket is that of the last part or cut; it stays 0, which
// counts as hashed, when there are no bytes.
std::pair<std::uint64_t, std::uint64_t> ChunkedHasher::feed(base::Bytes bytes) {
  std::pair<std::uint64_t, std::uint64_t> tickets{0, 0};
  fed_ += bytes.size();
  if (lanes_) {
    tickets.first = lanes_->whole.add(bytes);
  } else {
    whole_.update(bytes);
  }
  while (!bytes.empty()) {
    const std::uint64_t take = std::min<std::uint64_t>(bytes.size(), chunk_size_ - in_chunk_);
    const base::Bytes part = bytes.first(static_cast<std::size_t>(take));
    bytes = bytes.subspan(static_cast<std::size_t>(take));
    in_chunk_ += take;
    const bool full = in_chunk_ == chunk_size_;
    if (full) in_chunk_ = 0;
    if (lanes_) {
      tickets.second = lanes_->chunk.add(part);
      if (full) tickets.second = lanes_->chunk.cut();
    } else {
      chunk_.update(part);
      if (full) digests_.push_back(std::exchange(chunk_, base::Sha256()).finish());
    }
  }
  return tickets;
}

void ChunkedHasher::update(base::Bytes bytes) {
  const auto tickets = feed(bytes);
  if (!lanes_) return;
  // The bytes remain the caller's, so both lanes must be through with them before returning.
  lanes_->whole.wait(tickets.first);
  lanes_->chunk.wait(tickets.second);
}

void ChunkedHasher::take(std::vector<std::uint8_t>& buffer, std::size_t n) {
  const base::Bytes bytes(buffer.data(), std::min(n, buffer.size()));
  // The lanes continue from the digest states reached so far, so switching in the middle of a
  // chunk changes no digest. With full buffers of 65,536 bytes the sixteenth one reaches 1,048,576
  // and starts them.
  if (!lanes_ && fed_ + bytes.size() >= kLaneFromBytes) {
    lanes_ = std::make_unique<Lanes>(std::move(whole_), std::move(chunk_));
  }
  const auto [whole, chunk] = feed(bytes);
  if (!lanes_) return;
  const std::size_t size = buffer.size();
  // Moving the vector keeps its storage where it is, so the pieces already queued still point at
  // valid bytes.
  held_.push_back(Held{std::move(buffer), whole, chunk});
  // A fresh buffer is made only while fewer than eight are held and the oldest is still being
  // read. Otherwise the oldest is waited for, if need be, and handed back, which bounds memory
  // when reading outruns hashing.
  if (held_.size() < kLaneBuffers && !hashed(held_.front())) {
    buffer = std::vector<std::uint8_t>(size);
    return;
  }
  lanes_->whole.wait(held_.front().whole);
  lanes_->chunk.wait(held_.front().chunk);
  buffer = std::move(held_.front().bytes);
  held_.pop_front();
}

std::pair<base::Digest, std::vector<base::Digest>> ChunkedHasher::finish(std::size_t chunks) && {
  if (lanes_) {
    // Both lanes are drained before their cuts are read. Those digests follow the ones made before
    // the lanes started, which keeps chunk order.
    whole_ = lanes_->whole.release();
    chunk_ = lanes_->chunk.release();
    auto& cut = lanes_->chunk.cuts();
    digests_.insert(digests_.end(), cut.begin(), cut.end());
  }
  drop_held();
  const base::Digest whole = whole_.finish();
  // A last chunk that is not full has had no cut yet. Ten bytes in chunks of 4 give two cuts and a
  // third digest over the remaining 2 bytes; a stream ending exactly on a border adds nothing
  // here.
  if (in_chunk_ > 0) digests_.push_back(chunk_.finish());
  if (digests_.size() > chunks) digests_.resize(chunks);
  while (digests_.size() < chunks) digests_.push_back(base::sha256({}));
  return {whole, std::move(digests_)};
}

tl::expected<std::vector<std::uint8_t>, std::error_code> read_file_range(FileSetReader& reader, std::uint64_t offset,
                                                                         std::uint64_t length) {
  // The peer chooses offset and length: both are checked before a byte is allocated.
  std::uint64_t total = 0;
  // The sum stops at UINT64_MAX instead of wrapping round to a small total.
  for (const auto& f : reader.files) total = std::min<std::uint64_t>(UINT64_MAX - f.second, total) + f.second;
  // The offset is compared first, so that total - offset cannot go below zero.
  if (length > kMaxFileRangeBytes || offset > total || length > total - offset) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  std::uint64_t filled = 0;
  std::uint64_t start = 0;
  std::size_t index = 0;
  // Each round either steps past a file or reads from the one holding position p. With files of 3
  // and 5 bytes, offset 2 and length 4, it reads 1 byte at 2 of the first, then 3 bytes at 0 of
  // the second. Empty files are stepped over without being opened, and a length of 0 opens
  // nothing.
  while (filled < length) {
    if (index >= reader.files.size()) return tl::unexpected(std::make_error_code(std::errc::io_error));
    const auto& [path, size] = reader.files[index];
    const std::uint64_t p = offset + filled;
    if (p >= start + size) {
      start += size;
      ++index;
      continue;
    }
    // The descriptor outlives the call, so successive ranges within one file open it once; pread
    // takes its own position, so nothing has to be rewound.
    if (reader.open_index != index || !reader.open) {
      reader.open = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      reader.open_index = index;
      if (!reader.open) {
        reader.open_index = SIZE_MAX;
        return tl::unexpected(last_error());
      }
    }
    std::uint64_t want = std::min(start + size - p, length - filled);
    std::uint64_t at = p - start;
    while (want > 0) {
      const ssize_t n = ::pread(reader.open.get(), out.data() + filled, static_cast<std::size_t>(want),
                                static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(last_error());
      }
      if (n == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));  // shorter than listed
      filled += static_cast<std::uint64_t>(n);
      at += static_cast<std::uint64_t>(n);
      want -= static_cast<std::uint64_t>(n);
    }
  }
  return out;
}

}  // namespace zorvane::store

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;
using R = FileSyncRejection;

tl::unexpected<R> unsupported() { return tl::unexpected(R{R::Unsupported{}}); }
tl::unexpected<R> changing() { return tl::unexpected(R{R::Changing{}}); }

bool listening(const FileReadWatch& w) { return !w.progress || w.progress(); }
void report(const FileReadWatch& w, std::error_code ec) {
  if (w.on_error) w.on_error(ec);
}

// Size and modification time together decide whether a file counts as unchanged.
bool same_stamp(const struct stat& a, const struct stat& b) {
  const FileMeta ma = file_stamp(a);
  const FileMeta mb = file_stamp(b);
  return ma.size == mb.size && ma.mtime == mb.mtime;
}

// The listed file opened and still as listed.
struct OpenedSyncFile {
  base::UniqueFd fd;
  std::uint64_t left = 0;
  struct stat listed {};
};

tl::expected<OpenedSyncFile, R> open_file_for_sync(const fs::path& path, const struct stat& listed,
                                                   const FileReadWatch& watch, bool ancestors_checked) {
  if (S_ISDIR(listed.st_mode) || S_ISLNK(listed.st_mode)) return unsupported();
  OpenedSyncFile f;
  // O_NONBLOCK keeps the open from hanging if the path has meanwhile become a FIFO; the S_ISREG
  // test below then refuses it.
  f.fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The error is saved before the progress callback runs, as that may overwrite errno. Once nobody
  // listens, the error is not reported either.
  const std::error_code open_error = f.fd ? std::error_code() : last_error();
  if (!listening(watch)) return unsupported();
  if (open_error) {
    report(watch, open_error);
    return unsupported();
  }
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) {
    report(watch, last_error());
    return unsupported();
  }
  if (!S_ISREG(st.st_mode) || !same_stamp(st, listed)) return changing();
  // fstat spoke for the opened file; this asks whether the path still leads to one with the listed
  // stamp.
  ZV_ASSIGN_OR_RETURN(auto again, check_file_syncable(path, watch, ancestors_checked));
  if (!same_stamp(again, listed)) return changing();
  f.left = file_stamp(listed).size;
  f.listed = listed;
  return f;
}

tl::expected<std::size_t, R> read_chunk_cancellable(OpenedSyncFile& f, std::vector<std::uint8_t>& buffer,
                                                    const FileReadWatch& watch) {
  // Never asks for more than the listed size, so bytes appended meanwhile are not hashed. The
  // buffer must not be empty: a read of 0 bytes with some left counts as a shortened file.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), f.left));
  ssize_t n;
  do {
    n = ::read(f.fd.get(), buffer.data(), want);
  } while (n < 0 && errno == EINTR);
  const std::error_code read_error = n < 0 ? last_error() : std::error_code();
  if (!listening(watch)) return unsupported();
  if (read_error) {
    report(watch, read_error);
    return unsupported();
  }
  if (n == 0 && f.left > 0) return changing();  // the file got shorter
  f.left -= static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

tl::expected<void, R> check_after_reading(const OpenedSyncFile& f, const fs::path& path, const FileReadWatch& watch,
                                          bool ancestors_checked) {
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) {
    report(watch, last_error());
    return unsupported();
  }
  ZV_ASSIGN_OR_RETURN(auto again, check_file_syncable(path, watch, ancestors_checked));
  // The descriptor shows changes made to the file that was read, the path shows a replacement put
  // in its place; either one voids the bytes just hashed.
  if (!same_stamp(st, f.listed) || !same_stamp(again, f.listed)) return changing();
  return {};
}

}  // namespace

tl::expected<struct stat, FileSyncRejection> check_file_syncable(const fs::path& path, const FileReadWatch& watch,
                                                                 bool ancestors_checked) {
  struct stat st {};
  const int r = ::lstat(path.c_str(), &st);
  const std::error_code ec = r == 0 ? std::error_code() : last_error();
  if (!listening(watch)) return unsupported();
  if (ec) {
    report(watch, ec);
    return unsupported();
  }
  if (S_ISLNK(st.st_mode)) return unsupported();
  if (ancestors_checked) return st;
  std::error_code canon_ec;
  const fs::path real = fs::canonical(path, canon_ec);
  // Finds links in the folders above, which lstat on the path does not reveal. If /a/link leads to
  // /b, then /a/link/f resolves to /b/f, differs from its plain absolute form and is refused.
  if (canon_ec || real != fs::absolute(path).lexically_normal()) return unsupported();
  return st;
}

// Recurses through folders and streams files into the shared hasher. A refusal does not roll back:
// entries, total and hashed bytes of earlier files stay in the walk, so its result is usable only
// after success.
tl::expected<void, FileSyncRejection> walk_file_set_for_sync(FileSyncWalk& walk, const fs::path& path, std::string rel,
                                                             std::uint32_t depth) {
  if (depth > kMaxWalkDepth) return unsupported();
  // Below the top the walk itself has checked every folder on the way (none is a link).
  const bool ancestors_checked = depth > 0;
  ZV_ASSIGN_OR_RETURN(auto meta, check_file_syncable(path, walk.watch, ancestors_checked));
  if (walk.entries.size() > kMaxWalkEntries - 1 || rel.size() > 1024) return tl::unexpected(R{R::TooMany{}});
  const std::string name = path.filename().string();
  if (name.find('\\') != std::string::npos) return unsupported();
  const bool dir = S_ISDIR(meta.st_mode);
  if (auto refused = file_extension_filter(walk.settings, name, dir)) {
    return tl::unexpected(R{R::Filtered{refused->suffix, refused->mode}});
  }
  if (dir) {
    walk.entries.push_back(FileEntry{rel, 0, true, false});
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      report(walk.watch, last_error());
      return unsupported();
    }
    std::vector<std::string> names;
    std::optional<R> refused;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view child = e->d_name;
      if (child == "." || child == "..") continue;
      if (!listening(walk.watch) || !base::is_valid_utf8(child)) {
        refused.emplace(R{R::Unsupported{}});
        break;
      }
      names.emplace_back(child);
      // Stops collecting names early, so a huge folder is not read to its end. With a cap of 1,000
      // and only this folder listed, the 1,000th child is refused.
      if (names.size() > kMaxWalkEntries - walk.entries.size()) {
        refused.emplace(R{R::TooMany{}});
        break;
      }
    }
    if (!refused && errno != 0) {
      report(walk.watch, last_error());
      refused.emplace(R{R::Unsupported{}});
    }
    ::closedir(d);
    if (refused) return tl::unexpected(std::move(*refused));
    // readdir gives no fixed order; sorting makes the entries and the hashed stream the same for
    // the same contents.
    std::sort(names.begin(), names.end());
    for (const auto& child : names) {
      auto done = walk_file_set_for_sync(walk, path / child, rel + "/" + child, depth + 1);
      if (!done) return done;
    }
    // Adding, removing or renaming a child changes the folder's modification time, so a listing
    // gone stale during the recursion is noticed here.
    ZV_ASSIGN_OR_RETURN(auto again, check_file_syncable(path, walk.watch, ancestors_checked));
    if (!same_stamp(again, meta)) return changing();
    return {};
  }
  const std::uint64_t size = file_stamp(meta).size;
  // Clamped at the maximum so that a huge size cannot wrap the total back under the limit. The
  // check comes before opening, so an oversized file is never read; a total equal to the limit
  // passes.
  walk.total = size > UINT64_MAX - walk.total ? UINT64_MAX : walk.total + size;
  if (walk.total > walk.limit) return tl::unexpected(R{R::TooLarge{walk.total, walk.limit}});
  const bool exec = walk.is_exec ? walk.is_exec(path, rel) : false;
  if (!listening(walk.watch)) return unsupported();
  ZV_ASSIGN_OR_RETURN(auto opened, open_file_for_sync(path, meta, walk.watch, ancestors_checked));
  if (walk.buffer.empty()) walk.buffer.resize(1 << 16);
  while (opened.left > 0) {
    ZV_ASSIGN_OR_RETURN(auto n, read_chunk_cancellable(opened, walk.buffer, walk.watch));
    // take() may swap in another buffer, so no pointer into walk.buffer may be kept across this
    // call.
    walk.hasher.take(walk.buffer, n);
  }
  if (auto checked = check_after_reading(opened, path, walk.watch, ancestors_checked); !checked) return checked;
  walk.entries.push_back(FileEntry{std::move(rel), size, false, exec});
  return {};
}

tl::expected<std::pair<std::vector<FileEntry>, std::vector<std::pair<fs::path, std::uint64_t>>>, FileSyncRejection>
list_stored_file_set(const FileChecks& checks, const std::vector<fs::path>& rows) {
  std::vector<FileEntry> entries;
  std::vector<std::pair<fs::path, std::uint64_t>> files;
  for (const auto& row : rows) {
    const std::string name(final_component(row.native()));
    if (name.empty() || !base::is_valid_utf8(name)) return unsupported();
    ZV_TRY(walk_file_tree(checks, row, name, 0, entries, files));
  }
  // Also the answer for an empty list of rows.
  if (entries.empty()) return tl::unexpected(R{R::Missing{}});
  return std::pair{std::move(entries), std::move(files)};
}

}  // namespace zorvane::store
