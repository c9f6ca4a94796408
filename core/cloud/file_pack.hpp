#pragma once
// A file set on its way to the cloud. Packing walks the copied paths under unique top-level names,
// reads every file once and gives the sealed record of the set's manifest with the digest of each
// chunk. Reading walks the recorded entries again and hands out one chunk's bytes at a time,
// refusing any file or folder that changed in between. Blocking; run on the blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/cloud/media_plan.hpp"
#include "core/store/media/file_sets.hpp"
#include "core/store/settings.hpp"
#include "base/hash.hpp"
#include "base/unique_fd.hpp"
#include "crypto/keys.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::cloud {

// What the sealed record says about the item besides its media.
struct FileSetItem {
  std::string id;
  std::string device_id;
  std::int64_t created_at = 0;
  std::optional<std::string> source_app;
  std::optional<std::string> source_title;
};

struct PackedFileSet {
  proto::SyncItem wire;
  std::vector<std::array<std::uint8_t, 32>> checks;  // one per chunk of the plan
};

// The names under which copied paths travel: each its final name, unique without regard to
// letter case (full Unicode lower-casing); a taken name becomes "stem (n).ext" (or "name (n)"), n = 2, 3, ...
[[nodiscard]] std::vector<std::string> unique_top_names(const std::vector<std::string>& names);

// Walks, reads and seals the set (`paths`: the item's files on disk in order). The byte limit is
// the smaller of the setting's and of what the server's limits let through.
[[nodiscard]] tl::expected<PackedFileSet, sync::FileSyncRejection> build_file_media(
    const FileSetItem& item, const std::vector<std::filesystem::path>& paths, const store::Settings& settings,
    const crypto::ItemKeys& keys, const PlanLimits& limits, const store::FileReadWatch& watch);

// The reading walk over one packed set, kept from one chunk to the next (a file that spans two
// chunks stays open in between).
class FileWalk {
 public:
  FileWalk(std::vector<std::filesystem::path> tops, std::vector<proto::MediaFileEntry> entries);

  // The next `len` content bytes, which must hash to `digest`; with `content` (the last chunk)
  // the walk must then be at its end with the whole content hashing to it. Any difference is
  // changing; a closed watch or a read failure unsupported. A chunk of a MiB or more is read in
  // pieces that two threads of its own hash (its check, the running digest) behind the reads;
  // both are joined before the answer. While they finish, the buffer of the next chunk is made
  // (of the same size); it is kept in the walk, holding zeros only.
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, sync::FileSyncRejection> read_chunk(
      std::uint64_t len, const std::array<std::uint8_t, 32>& digest,
      const std::optional<std::array<std::uint8_t, 32>>& content, const store::FileReadWatch& watch);

 private:
  struct Open {
    std::filesystem::path path;
    base::UniqueFd fd;
    struct stat listed {};
    std::uint64_t left = 0;
  };
  // The next file to read, none at the end of the entries.
  tl::expected<std::optional<Open>, sync::FileSyncRejection> next(const store::FileReadWatch& watch);

  std::vector<std::filesystem::path> tops_;
  std::vector<proto::MediaFileEntry> entries_;
  std::size_t next_top_ = 0;
  std::size_t next_entry_ = 0;
  std::optional<std::filesystem::path> root_;
  std::optional<Open> open_;
  base::Sha256 running_;
  std::vector<std::uint8_t> spare_;  // zeros, for the next chunk
};

}  // namespace zorvane::cloud
