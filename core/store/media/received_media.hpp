#pragma once
// Media that arrive from elsewhere: an image downloaded from the sync server (kept as an evictable
// cache copy), a file set received from the server (staged in "files/<id>.partial" as its bytes
// arrive, then published as "files/<id>"), and the image and file set a LAN peer sends. Received
// media count towards the 2 GiB cache limit; `enforce_media_cache_limit` evicts them.
//
// All of this runs on blocking threads. A staging folder is claimed process-wide, so two receives
// of the same item never share one ("download already in progress").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "core/media/image.hpp"
#include "core/store/path_claims.hpp"
#include "core/store/store.hpp"
#include "base/cancel.hpp"
#include "base/unique_fd.hpp"
#include "proto/media_manifest.hpp"

namespace zorvane::store {

inline constexpr std::uint64_t kFreeSpaceMargin = 67'108'864;  // 64 MiB beyond the set's size

// The error of receiving a file set from the sync server.
struct SyncDownloadError {
  enum class Kind : std::uint8_t { Cancelled, OriginalUnavailable, Integrity, DiskSpace, StoreFailed, InProgress, Store };
  Kind kind = Kind::StoreFailed;
  std::optional<StoreError> store;  // Kind::Store only

  // "download cancelled", "original unavailable", "media integrity check failed", "not enough disk
  // space", "could not store or mark downloaded files", "download already in progress", or the
  // store error's text.
  [[nodiscard]] std::string message() const;
};

using FreeSpaceQuery = std::function<tl::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)>;
// Marks one published file as downloaded (the platform's hook); folders pass their flag.
using MarkDownloaded = std::function<tl::expected<void, std::string>(const std::filesystem::path&, bool is_dir, bool exec)>;

// Local names for a set's entries, or none for a set that cannot be laid out safely.
[[nodiscard]] std::optional<std::vector<std::string>> safe_entry_names(const std::vector<proto::MediaFileEntry>& entries);

// A file set being received: its staging folder, held under a claim until it is dropped, and the
// entry being written.
class StagingFile {
 public:
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  // Removes the staging folder unless the set was published, then releases the claim.
  ~StagingFile();

  // The next bytes of the entries' contents back to back; with no bytes it creates the folders and
  // empty files that follow the last written file. Bytes beyond the last entry are an
  // invalid-data error. Each file is flushed to disk once its bytes are all written.
  [[nodiscard]] tl::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] const std::filesystem::path& staging_folder() const { return staging_; }

 private:
  friend tl::expected<StagingFile, SyncDownloadError> prepare_staging_folder(
      const std::shared_ptr<PathClaims>&, const std::filesystem::path&, std::vector<proto::MediaFileEntry>, std::uint64_t, const DirProbe&,
      const FreeSpaceQuery&);
  friend tl::expected<void, SyncDownloadError> publish_received_files(Store&, std::string_view, const base::CancelToken&,
                                                                      const base::CancelToken&, StagingFile,
                                                                      const MarkDownloaded&,
                                                                      const std::function<StoreResult<bool>(sql::Connection&)>&);
  StagingFile() = default;

  base::UniqueFd current_;
  std::uint64_t current_left_ = 0;
  std::uint64_t current_size_ = 0;
  std::filesystem::path files_;
  std::filesystem::path staging_;
  std::vector<proto::MediaFileEntry> entries_;
  std::vector<std::string> local_names_;
  DirProbe guard_;
  std::size_t next_ = 0;
  bool published_ = false;
  std::optional<PathClaim> claim_;
};

// Prepares "<files>/<id>.partial" for the set about to arrive at `target` ("<data>/files/<id>"):
// claims it in `claims` (the store's; an "in progress" error, without waiting, while another
// holds it), clears a leftover from an earlier attempt and checks that the volume has the set's
// size plus 64 MiB free.
[[nodiscard]] tl::expected<StagingFile, SyncDownloadError> prepare_staging_folder(
    const std::shared_ptr<PathClaims>& claims, const std::filesystem::path& target, std::vector<proto::MediaFileEntry> entries, std::uint64_t total_size,
    const DirProbe& guard, const FreeSpaceQuery& free_space);

// Publishes a fully written set as the item's "files/<id>": marks each file, flushes the set's
// folders, then under the writer checks cancellation and that the original is still available
// (`original_available`, on the writer's connection), sets the item's blob path (no row changed:
// success, nothing published), applies the cache limit sparing the item and renames the staging
// folder into place (its parent flushed) before the commit. The evicted files are removed and the
// listeners told after the commit.
[[nodiscard]] tl::expected<void, SyncDownloadError> publish_received_files(
    Store& store, std::string_view item_id, const base::CancelToken& download, const base::CancelToken& shutdown,
    StagingFile staging, const MarkDownloaded& mark, const std::function<StoreResult<bool>(sql::Connection&)>& original_available);

// A downloaded image written as "blobs/<ULID>.tmp" while its bytes arrive. Dropped before it is
// stored, the temporary goes.
class ImageStaging {
 public:
  ImageStaging(ImageStaging&& other) noexcept;
  ImageStaging& operator=(ImageStaging&&) = delete;
  ImageStaging(const ImageStaging&) = delete;
  ImageStaging& operator=(const ImageStaging&) = delete;
  ~ImageStaging();

  // The next bytes of the file; their write-back starts at once.
  [[nodiscard]] tl::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  friend tl::expected<ImageStaging, std::error_code> prepare_image_staging(const std::filesystem::path&);
  friend StoreResult<std::vector<std::string>> cache_staged_image(Store&, std::string_view, ImageStaging,
                                                                  const media::PixelDigest&,
                                                                  const std::function<StoreResult<bool>(sql::Connection&)>&);
  ImageStaging() = default;

  base::UniqueFd fd_;
  std::filesystem::path tmp_;
  std::string ulid_;
  std::uint64_t size_ = 0;
};

// A new, empty temporary under "<data>/blobs".
[[nodiscard]] tl::expected<ImageStaging, std::error_code> prepare_image_staging(const std::filesystem::path& data_dir);

// A downloaded image kept as a cache copy of the item: `staging` flushed, then renamed to
// "blobs/<ULID>.png" inside the transaction that points the item at it; the cache limit applied
// (sparing this item); the evicted blob paths, whose files are already removed. Nothing when the
// item already has a blob (the temporary goes). With `original_available`, asked first inside the
// transaction, a false answer writes nothing and is the not-found error. On success (an item that
// had a blob already included) the listeners are told the top item after the commit (a notice
// with `latest_item`: a read error tells nothing).
[[nodiscard]] StoreResult<std::vector<std::string>> cache_staged_image(
    Store& store, std::string_view item_id, ImageStaging staging, const media::PixelDigest& digest,
    const std::function<StoreResult<bool>(sql::Connection&)>& original_available);

// A file set received from a LAN peer, its contents back to back in `source`: laid out in a
// staging folder and moved to "files/<id>" when the item (of kind 3) has no media yet. False when
// no row changed (the staging folder and the source are then removed).
[[nodiscard]] StoreResult<bool> attach_received_files(Store& store, std::string_view item_id,
                                                      const std::filesystem::path& source,
                                                      const std::vector<proto::MediaFileEntry>& entries);

}  // namespace zorvane::store
