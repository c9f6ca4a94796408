#pragma once
// The parallel step of the image rehash: the pixel digests of one batch of stored images, read and
// decoded on a few plain threads at once, returned in the order of the batch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/hash.hpp"

namespace zorvane::store {

struct BlobHashJob {
  std::int64_t rowid = 0;
  std::string path;  // the item's blob path, relative to the base folder
};

struct BlobDigest {
  std::string path;
  std::int64_t rowid = 0;
  base::Digest digest{};
  friend bool operator==(const BlobDigest&, const BlobDigest&) = default;
};

// How many workers a batch gets: 1 below 2 processors (or when unknown), half of them from 2 to 7,
// 4 from 8 on.
[[nodiscard]] std::size_t blob_hash_workers(std::optional<std::size_t> processors);
// ceil(jobs / workers), at least 1.
[[nodiscard]] std::size_t blob_hash_chunk_size(std::size_t jobs, std::size_t workers);

// One worker per chunk of `chunk_size` consecutive jobs; a job whose path is absolute or climbs
// with "..", whose file cannot be read or is not a decodable image leaves no trace. Returns after
// every worker has ended; an error when a worker could not be started or failed.
[[nodiscard]] tl::expected<std::vector<BlobDigest>, std::string> hash_blobs_parallel(std::span<const BlobHashJob> jobs,
                                                                                   std::size_t chunk_size,
                                                                                   const std::filesystem::path& base);

}  // namespace zorvane::store
