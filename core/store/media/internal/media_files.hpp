#pragma once
// The media files beside the database: how a blob or thumbnail is created (a temporary name, then a
// rename, every created path remembered so that a failed write removes it again), the removal of
// files no item refers to any more, the media cache limit and the orphan sweep. The `Store`
// methods that use these are declared in store.hpp with the other media operations.
//
// Layout under the data directory: "blobs/<ULID>.png" (an image item's picture; a new capture uses
// its item id, a later rewrite a fresh ULID), "blobs/<ULID>.tmp" while it is written,
// "thumbs/<item id>.png" (longer side at most 160 px), "files/<item id>" (a file set stored here).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/store/store_error.hpp"
#include "base/hash.hpp"

namespace zorvane::store {

class Store;

inline constexpr std::int64_t kMediaCacheLimit = 2'147'483'648;  // 2 GiB

// The files one store operation created. Unless `keep()` is called (after the operation's commit),
// every listed path is removed when the list goes; removal errors are ignored.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles() { remove_all(); }

  void add(std::filesystem::path p) { paths_.push_back(std::move(p)); }
  void keep() { paths_.clear(); }
  void remove_all();
  [[nodiscard]] const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  std::vector<std::filesystem::path> paths_;
};

// Creates the parent folders, then the file exclusively (nothing may exist there), writes the
// bytes and fsyncs. The path is listed as soon as the file exists.
[[nodiscard]] StoreResult<void> create_new_file(CreatedFiles& created, const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);
// "blobs/<fresh ULID>.png" written through "blobs/<ULID>.tmp"; the relative path.
[[nodiscard]] StoreResult<std::string> write_blob_png(const std::filesystem::path& data_dir, CreatedFiles& created,
                                                      std::span<const std::uint8_t> bytes);
// Writes the target through a temporary beside it unless something exists there already (an
// existing thumbnail is never rewritten).
[[nodiscard]] StoreResult<void> write_file_if_absent(CreatedFiles& created, const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> bytes);
// Replaces the target through a temporary beside it.
[[nodiscard]] StoreResult<void> replace_file_atomically(CreatedFiles& created, const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes);

[[nodiscard]] std::filesystem::path thumbnail_path(const std::filesystem::path& data_dir, std::string_view item_id);

// The byte form a file item's list of paths is hashed over: each as its u32 little-endian length
// followed by its bytes.
[[nodiscard]] std::vector<std::uint8_t> encode_length_prefixed(std::span<const std::string> parts);

// Removes the folder tree `target` (links inside removed as themselves) when it lies directly in
// `parent` and `guard` accepts both as plain folders; otherwise an I/O error and nothing is touched.
[[nodiscard]] StoreResult<void> apply_in_parent_dir(const std::filesystem::path& parent,
                                                    const std::filesystem::path& target,
                                                    const std::function<std::error_code(const std::filesystem::path&)>& guard);

// Removes the managed file or folder at `rel` when no item refers to it (a thumbnail while no image
// item has its id). Run inside a write transaction, so that no reference can appear meanwhile;
// failures are dropped.
void remove_unreferenced_blob(Store& store, sql::Connection& conn, std::string_view rel);

// Clears the blob of cached media (downloaded copies with a server original, not pinned, not
// `spare`), least recently used first, until the cached total is at most `limit`; the evicted
// blob paths, whose files the caller removes after its commit.
[[nodiscard]] StoreResult<std::vector<std::string>> enforce_media_cache_limit(sql::Connection& conn, std::int64_t limit,
                                                                              std::optional<std::string_view> spare);

// An image's pixel digest from its stored file, for the rehash under a new LAN key; none for a path
// not of the managed form, a file that cannot be read or an image that cannot be decoded.
[[nodiscard]] std::optional<base::Digest> image_digest_for_rehash(const std::filesystem::path& data_dir,
                                                                  std::string_view blob_path);

}  // namespace zorvane::store
