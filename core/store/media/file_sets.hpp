#pragma once
// Reading a file set's bytes when they leave the device: the hasher that digests the stream of a
// set's files in fixed chunks, and the reader of a byte range across the files laid end to end.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "core/store/media/file_status.hpp"
#include "core/store/settings.hpp"
#include "base/mutex.hpp"
#include "base/hash.hpp"
#include "base/unique_fd.hpp"

namespace zorvane::store {

// The most one range read may ask for: a LAN frame's body limit.
inline constexpr std::uint64_t kMaxFileRangeBytes = 67'108'864;

// SHA-256 of a stream on a thread of its own ("zorvane-hash"), so that its caller reads the next
// bytes, or hashes them for another digest, meanwhile. Pieces are hashed in the order they were
// added, after the state the lane starts from; a cut finishes the digest so far (kept for cuts())
// and starts a new one. A piece's bytes must stay alive and unchanged until hashed() is true for
// its ticket (or the lane has ended). The thread starts at the first piece; when the system gives
// none, each piece is hashed at once by the caller. The lane never waits for anything but its own
// thread; release() and the destructor join it, the destructor dropping what is still queued.
class HashLane {
 public:
  explicit HashLane(base::Sha256 start = base::Sha256()) : sha_(std::move(start)) {}
  HashLane(const HashLane&) = delete;
  HashLane& operator=(const HashLane&) = delete;
  ~HashLane();

  // Hands `bytes` over; the answer is their ticket.
  std::uint64_t add(base::Bytes bytes);
  // Ends the current digest there; the answer is the cut's ticket.
  std::uint64_t cut();
  // Whether what `ticket` stands for, and everything added before it, is hashed.
  [[nodiscard]] bool hashed(std::uint64_t ticket);
  // Returns once it is.
  void wait(std::uint64_t ticket);
  // Everything hashed and the thread ended: the state after the last cut, to go on with. The lane
  // takes nothing more afterwards.
  [[nodiscard]] base::Sha256 release();
  // The digests the cuts ended, in order; complete after release().
  [[nodiscard]] std::vector<base::Digest>& cuts() { return cuts_; }

 private:
  struct Piece {
    base::Bytes bytes;
    bool cut = false;
  };
  std::uint64_t queue(Piece piece);
  void hash(const Piece& piece);
  void run();

  base::Mutex mu_;
  std::condition_variable_any work_;
  std::condition_variable_any done_;
  std::deque<Piece> queue_ GUARDED_BY(mu_);
  std::uint64_t hashed_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  bool drop_ GUARDED_BY(mu_) = false;
  std::uint64_t added_ = 0;  // the caller's
  bool no_thread_ = false;   // the caller's: hash pieces at once
  base::Sha256 sha_;         // the thread's while it runs, as are the cuts
  std::vector<base::Digest> cuts_;
  std::thread thread_;
};

// SHA-256 over the whole stream and one over each chunk of `chunk_size` bytes. Once the stream is
// long enough to pay for it (kLaneFromBytes), each of the two runs on a HashLane of its own: take()
// then keeps the buffer it is given until both have hashed it and hands back another of the same
// size, holding at most kLaneBuffers. Every buffer it held is overwritten with zeros over its
// whole capacity when the hasher finishes or goes.
class ChunkedHasher {
 public:
  static constexpr std::uint64_t kLaneFromBytes = 1 << 20;
  static constexpr std::size_t kLaneBuffers = 8;

  explicit ChunkedHasher(std::uint64_t chunk_size) : chunk_size_(chunk_size == 0 ? 1 : chunk_size) {}
  ChunkedHasher(ChunkedHasher&&) noexcept = default;
  ChunkedHasher& operator=(ChunkedHasher&&) = delete;
  ~ChunkedHasher();

  // Hashes `bytes` before it returns.
  void update(base::Bytes bytes);
  // Hashes the first `n` bytes of `buffer`, which the caller then no longer touches: `buffer` is
  // replaced by a buffer of the same size, free to be filled.
  void take(std::vector<std::uint8_t>& buffer, std::size_t n);
  // Pads with SHA-256 of the empty input, or cuts, to exactly `chunks` chunk digests.
  [[nodiscard]] std::pair<base::Digest, std::vector<base::Digest>> finish(std::size_t chunks) &&;

 private:
  struct Lanes {
    HashLane whole;
    HashLane chunk;
    Lanes(base::Sha256 w, base::Sha256 c) : whole(std::move(w)), chunk(std::move(c)) {}
  };
  struct Held {
    std::vector<std::uint8_t> bytes;
    std::uint64_t whole = 0;  // the tickets of its last pieces
    std::uint64_t chunk = 0;
  };
  // Hands the bytes to both lanes, or hashes them here without lanes; the tickets.
  std::pair<std::uint64_t, std::uint64_t> feed(base::Bytes bytes);
  bool hashed(const Held& h) { return lanes_->whole.hashed(h.whole) && lanes_->chunk.hashed(h.chunk); }
  void drop_held();

  base::Sha256 whole_;  // each until its lane starts with it
  base::Sha256 chunk_;
  std::unique_ptr<Lanes> lanes_;
  std::deque<Held> held_;  // buffers the lanes read, oldest first
  std::uint64_t fed_ = 0;
  std::uint64_t in_chunk_ = 0;
  std::uint64_t chunk_size_;
  std::vector<base::Digest> digests_;
};

struct FileSetReader {
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;  // path and listed size, in set order
  base::UniqueFd open;
  std::size_t open_index = SIZE_MAX;
};

// `length` bytes from `offset` of the set's files laid end to end. A length above the frame limit
// or a range beyond the set's total is refused (invalid argument) before anything is allocated;
// a file shorter than listed is an unexpected end of file.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::error_code> read_file_range(FileSetReader& reader,
                                                                                       std::uint64_t offset,
                                                                                       std::uint64_t length);

// What a reader of files for sync reports to, before every file-system step: `progress` answers
// false once nobody waits any more (the step then ends with `unsupported`), and I/O errors go to
// `on_error` (the step ends with `unsupported`; the caller learns the cause from its sink).
struct FileReadWatch {
  std::function<bool()> progress;
  std::function<void(const std::error_code&)> on_error;
};

// The path's own metadata, when it may be synced: not a link, and resolving to itself. A walk
// that has already checked every folder above the path passes `ancestors_checked` and spares
// the resolution of the whole path.
[[nodiscard]] tl::expected<struct stat, FileSyncRejection> check_file_syncable(const std::filesystem::path& path,
                                                                              const FileReadWatch& watch,
                                                                              bool ancestors_checked = false);

// The state of one walk of a set for sync, owned by the caller: the entries found, the hasher over
// the files' bytes in entry order, the read buffer (each read goes to the hasher, which hands back
// the buffer to fill next), the settings whose filter applies, the executable test, the watch and
// the byte total against its limit. The caller wipes `buffer`; the hasher wipes those it holds.
struct FileSyncWalk {
  std::vector<FileEntry> entries;
  ChunkedHasher hasher;
  std::vector<std::uint8_t> buffer;
  Settings settings;
  std::function<bool(const std::filesystem::path&, const std::string&)> is_exec;
  FileReadWatch watch;
  std::uint64_t total = 0;
  std::uint64_t limit = 0;
};

// Walks and reads one copied path (depth 0 for each top entry): folders before their contents,
// children in byte order, every file read in chunks and checked again after reading. At most 33
// levels, 1,000 entries, relative paths of 1,024 bytes and the byte limit; the first refusal ends
// the walk.
[[nodiscard]] tl::expected<void, FileSyncRejection> walk_file_set_for_sync(FileSyncWalk& walk,
                                                                          const std::filesystem::path& path,
                                                                          std::string rel, std::uint32_t depth);

// The entries and source files of a stored set (its rows' paths, in order) walked again, reading
// metadata as `checks` does; `missing` for a set that yields nothing.
[[nodiscard]] tl::expected<std::pair<std::vector<FileEntry>, std::vector<std::pair<std::filesystem::path, std::uint64_t>>>,
                           FileSyncRejection>
list_stored_file_set(const FileChecks& checks, const std::vector<std::filesystem::path>& rows);

}  // namespace zorvane::store
