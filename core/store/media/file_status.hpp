#pragma once
// What copied paths are now, answered quickly and safely: a stamp per path (present, folder, size,
// modification time) and, when the set may be synced, the walk of the whole tree. The file system
// can be slow or hang (network mounts, sleeping disks), so the work runs on the pool of the store's
// file checks (file_checks.hpp: 4 threads "zorvane-file-check", started on first use, never waited
// for) and the caller waits at most until its deadline; answers that come later are dropped.
//
// Limits: a walk goes at most 32 levels below a copied path and lists at most 1,000 entries (the
// copied paths and folders included) in one set.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/media/cloud_records.hpp"
#include "core/store/file_checks.hpp"
#include "proto/media_manifest.hpp"

namespace zorvane::store {

using sync::FileSyncRejection;
using FileEntry = proto::MediaFileEntry;

inline constexpr std::uint32_t kMaxWalkDepth = 32;
inline constexpr std::size_t kMaxWalkEntries = 1000;
inline constexpr std::chrono::seconds kFileStatusDeadline{1};

struct FileMeta {
  std::uint64_t size = 0;             // capped at the largest i64
  std::optional<std::int64_t> mtime;  // ns since the epoch; none when it does not fit in an i64
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

struct FileStamp {
  bool present = true;  // false only when the file system said the path does not exist
  bool is_dir = false;  // a real folder (a link to one is not)
  std::optional<FileMeta> meta;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The sync pre-check of a set: no walk ran, the walked entries, or the refusal.
struct NoWalk {
  friend bool operator==(const NoWalk&, const NoWalk&) = default;
};
using FileCheck = std::variant<NoWalk, std::vector<FileEntry>, FileSyncRejection>;

[[nodiscard]] FileMeta file_stamp(const struct stat& st);

// A copied path names the entry it reaches without its trailing "/" and "." components: a file
// manager may keep the final slash of a folder's URI, so "/a/dir/" and "/a/dir/." are the folder
// "dir" in "/a". entry_path is the text without them ("/" stays "/"); final_component is the name
// of that entry, empty for a path without one ("/", ".", one ending in "..").
[[nodiscard]] std::string_view entry_path(std::string_view path) noexcept;
[[nodiscard]] std::string_view final_component(std::string_view path) noexcept;

// Stamps of the paths, the unexamined ones (deadline passed, or an error other than not-found)
// present, not folders, without metadata. Paths are split into at most 4 jobs of ceil(n / 4).
[[nodiscard]] std::vector<FileStamp> file_status_within_deadline(FileChecks& checks, const std::vector<std::string>& paths,
                                                                 std::chrono::steady_clock::time_point deadline);
// (present, is_dir) per path, with a deadline one second from now.
[[nodiscard]] std::vector<std::pair<bool, bool>> media_file_status(FileChecks& checks,
                                                                   const std::vector<std::string>& paths);

// Lists one copied path recursively into `entries` (relative paths "<top>/<child>/…", folders
// before their contents, children in byte order of their names) and its files into `files`
// (absolute path, size); the path's own metadata, or the first refusal. Runs on the calling thread,
// reading metadata as `checks` does.
[[nodiscard]] tl::expected<struct stat, FileSyncRejection> walk_file_tree(
    const FileChecks& checks, const std::filesystem::path& path, const std::string& rel, std::uint32_t depth, std::vector<FileEntry>& entries,
    std::vector<std::pair<std::filesystem::path, std::uint64_t>>& files);

// The stamps of copied paths and, with `check_for_sync`, the walk of the set, within one second.
[[nodiscard]] std::pair<std::vector<FileStamp>, FileCheck> capture_file_status(FileChecks& checks,
                                                                               const std::vector<std::string>& paths,
                                                                               bool check_for_sync);

}  // namespace zorvane::store
