#pragma once
// The few media-file operations that item reads and removals need: resolving a file item's stored
// files, reading a stored image, and recognising the managed paths under the data directory. Paths
// are only ever joined from validated item ids and checked relative entries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store_error.hpp"

namespace zorvane::store {

inline constexpr std::uint64_t kMaxBlobFileBytes = 33'554'432;  // 32 MiB

// "blobs/<id>.png", "blobs/<id>.bin" or "files/<id>" with a valid item id.
[[nodiscard]] bool is_managed_media_path(std::string_view rel);
// Exactly "blobs/<id>.png" or "blobs/<id>.bin": the only image paths ever opened.
[[nodiscard]] bool is_managed_blob_path(std::string_view rel);

struct ResolvedFile {
  std::filesystem::path path;
  std::string name;
  bool is_dir = false;
};

struct ResolvedFiles {
  std::vector<ResolvedFile> files;  // in `ord` order
  bool under_data_dir = false;      // the set is stored in the data directory's "files" folder
};

// The file's bytes; absent for a missing path, a folder, a link or a file over 32 MiB (also one
// that grows past it while being read). Other failures are I/O errors.
[[nodiscard]] StoreResult<std::optional<std::vector<std::uint8_t>>> read_blob_file(const std::filesystem::path& path);

}  // namespace zorvane::store
