#pragma once
// Reading a file set's bytes when they leave the device: the hasher that digests the stream of a
// set's files in fixed chunks, and the reader of a byte range across the files laid end to end.

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "core/store/file_status.hpp"
#include "core/store/settings.hpp"
#include "core/util/hash.hpp"
#include "core/util/unique_fd.hpp"

namespace zorvane::store {

// The most one range read may ask for: a LAN frame's body limit.
inline constexpr std::uint64_t kMaxFileRangeBytes = 67'108'864;

// SHA-256 over the whole stream and one over each chunk of `chunk_size` bytes.
class ChunkedHasher {
 public:
  explicit ChunkedHasher(std::uint64_t chunk_size) : chunk_size_(chunk_size == 0 ? 1 : chunk_size) {}
  void update(util::Bytes bytes);
  // Pads with SHA-256 of the empty input, or cuts, to exactly `chunks` chunk digests.
  [[nodiscard]] std::pair<util::Digest, std::vector<util::Digest>> finish(std::size_t chunks) &&;

 private:
  util::Sha256 whole_;
  util::Sha256 chunk_;
  std::uint64_t in_chunk_ = 0;
  std::uint64_t chunk_size_;
  std::vector<util::Digest> digests_;
};

struct FileSetReader {
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;  // path and listed size, in set order
  util::UniqueFd open;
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
// the files' bytes in entry order, the read buffer, the settings whose filter applies, the
// executable test, the watch and the byte total against its limit.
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

// The entries and source files of a stored set (its rows' paths, in order) walked again; `missing`
// for a set that yields nothing.
[[nodiscard]] tl::expected<std::pair<std::vector<FileEntry>, std::vector<std::pair<std::filesystem::path, std::uint64_t>>>,
                           FileSyncRejection>
list_stored_file_set(const std::vector<std::filesystem::path>& rows);

}  // namespace zorvane::store
