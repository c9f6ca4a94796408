#pragma once
// Reading a file set's bytes when they leave the device: the hasher that digests the stream of a
// set's files in fixed chunks, and the reader of a byte range across the files laid end to end.

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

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

}  // namespace zorvane::store
