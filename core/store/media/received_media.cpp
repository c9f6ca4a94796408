/*
 * Writes received media under a temporary name and renames it into place inside the write
 * transaction that sets the item's blob_path. File sets go through prepare_staging_folder,
 * StagingFile::write and publish_received_files; images go through prepare_image_staging,
 * ImageStaging::write and cache_staged_image. attach_received_files instead splits one local file
 * into a set in a single call. The two staging objects own their temporary paths and remove them
 * when dropped unpublished. A StagingFile also holds a claim on its folder, which keeps a second
 * download of the same item out.
 */
#include "core/store/media/received_media.hpp"
#include "core/store/internal/connections.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/expected_macros.hpp"
#include "core/store/history/history_media.hpp"
#include "core/store/media/internal/media_files.hpp"
#include "core/store/safe_names.hpp"
#include "core/store/history/internal/items.hpp"
#include "base/ids.hpp"
#include "proto/ids.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;
using Kind = SyncDownloadError::Kind;

SyncDownloadError error(Kind k) { return SyncDownloadError{k, std::nullopt}; }
SyncDownloadError store_error(StoreError e) { return SyncDownloadError{Kind::Store, std::move(e)}; }

std::error_code last_error() { return {errno, std::generic_category()}; }

// Creates one folder level; an existing folder is fine.
std::error_code make_folder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return last_error();
}

// Flushes a folder's entries to disk.
bool sync_folder(const fs::path& p) {
  // A file's own flush does not cover its name, which belongs to the folder. The flags refuse a
  // symlink or anything that is not a folder.
  const base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

std::int64_t now_or_zero() { return std::max<std::int64_t>(0, base::now_ms()); }

}  // namespace

std::string SyncDownloadError::message() const {
  switch (kind) {
    case Kind::Cancelled: return "download cancelled";
    case Kind::OriginalUnavailable: return "original unavailable";
    case Kind::Integrity: return "media integrity check failed";
    case Kind::DiskSpace: return "not enough disk space";
    case Kind::StoreFailed: return "could not store or mark downloaded files";
    case Kind::InProgress: return "download already in progress";
    case Kind::Store: return store ? store->message() : "could not store or mark downloaded files";
  }
  return "could not store or mark downloaded files";
}

// Rejects the whole list if one path is empty or starts or ends with a slash. Callers index the
// result by entry position, so name i has to belong to entry i.
std::optional<std::vector<std::string>> safe_entry_names(const std::vector<proto::MediaFileEntry>& entries) {
  for (const auto& e : entries) {
    if (e.path.empty() || e.path.starts_with('/') || e.path.ends_with('/')) return std::nullopt;
  }
  return unique_file_names(entries);
}

// A moved-from optional still counts as set, so the claim is exchanged for nullopt. Otherwise the
// source's destructor would go on to remove the folder that the new object now owns.
StagingFile::StagingFile(StagingFile&& other) noexcept
    : current_(std::move(other.current_)),
      current_left_(other.current_left_),
      current_size_(other.current_size_),
      files_(std::move(other.files_)),
      staging_(std::move(other.staging_)),
      entries_(std::move(other.entries_)),
      local_names_(std::move(other.local_names_)),
      guard_(std::move(other.guard_)),
      next_(other.next_),
      published_(other.published_),
      claim_(std::exchange(other.claim_, std::nullopt)) {}

// The order matters: the open file is closed, an unpublished folder is removed, and the claim is
// released last, so no other download can claim the path while it is being removed.
StagingFile::~StagingFile() {
  if (!claim_) return;
  current_ = base::UniqueFd();
  if (!published_) (void)apply_in_parent_dir(files_, staging_, guard_);
  claim_->release();
}

// Spreads the bytes over the entries in order, so a call may end inside a file or cross several.
// With files of 3 and 5 bytes, a call with 4 bytes completes the first and leaves the second open
// with current_left_ = 4. An empty span creates any empty files and folders that come next. After
// an error the object is to be dropped, since the bytes already taken are not reported.
tl::expected<void, std::error_code> StagingFile::write(std::span<const std::uint8_t> bytes) {
  if (published_) return tl::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  for (;;) {
    if (current_) {
      if (bytes.empty()) return {};
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), current_left_));
      // The offset where this chunk starts: a 5-byte file with 4 bytes left continues at 1.
      const auto from = static_cast<off_t>(current_size_ - current_left_);
      std::size_t done = 0;
      while (done < take) {
        const ssize_t n = ::write(current_.get(), bytes.data() + done, take - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return tl::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
      }
      bytes = bytes.subspan(take);
      current_left_ -= take;
      if (current_left_ > 0) {
        // Only a hint: the flush when the file is complete then has little left to do.
        (void)::sync_file_range(current_.get(), from, static_cast<off_t>(take), SYNC_FILE_RANGE_WRITE);
        continue;
      }
      // A complete file is on disk before the next one starts, so the set is whole once published.
      if (::fdatasync(current_.get()) != 0) {
        // Taken before the close, which may set errno itself.
        const auto err = last_error();
        current_ = base::UniqueFd();
        return tl::unexpected(err);
      }
      // Closing can still report a write error, so its result counts as part of the write.
      if (const int err = current_.close(); err != 0) return tl::unexpected(std::error_code(err, std::generic_category()));
      continue;
    }
    if (next_ >= entries_.size()) {
      if (bytes.empty()) return {};
      return tl::unexpected(std::make_error_code(std::errc::invalid_argument));  // more than the set holds
    }
    // The next entry is created even with no bytes left: empty files and folders take none.
    const auto& e = entries_[next_];
    const fs::path path = staging_ / local_names_[next_];
    if (e.dir) {
      if (::mkdir(path.c_str(), 0700) != 0) return tl::unexpected(last_error());
      ++next_;
      continue;
    }
    if (e.size > 0 && bytes.empty()) return {};  // waits for its bytes
    // O_EXCL makes a name that already exists an error instead of writing into that file.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return tl::unexpected(last_error());
    ++next_;
    // An empty file is complete once created: its descriptor closes at the end of this round and
    // current_ stays unset.
    if (e.size > 0) {
      current_ = std::move(fd);
      current_left_ = e.size;
      current_size_ = e.size;
    }
  }
}

// Checks the id, the parent folder and the entry names first, then claims the staging path, clears
// leftovers, checks the free space and creates the folder. The target's last path component must
// be a valid item id, and an empty guard is refused.
tl::expected<StagingFile, SyncDownloadError> prepare_staging_folder(const std::shared_ptr<PathClaims>& claims,
                                                                    const fs::path& target,
                                                                    std::vector<proto::MediaFileEntry> entries,
                                                                    std::uint64_t total_size, const DirProbe& guard,
                                                                    const FreeSpaceQuery& free_space) {
  const std::string id = target.filename().string();
  if (!proto::is_valid_id(id) || !target.has_parent_path()) return tl::unexpected(error(Kind::Integrity));
  const fs::path files = target.parent_path();
  if (make_folder(files) || !guard || guard(files)) return tl::unexpected(error(Kind::StoreFailed));
  auto names = safe_entry_names(entries);
  if (!names) return tl::unexpected(error(Kind::Integrity));

  StagingFile staging;
  staging.files_ = files;
  staging.staging_ = files / (id + ".partial");
  staging.entries_ = std::move(entries);
  staging.local_names_ = std::move(*names);
  staging.guard_ = guard;
  // From here the claim goes with `staging`.
  staging.claim_ = PathClaim::try_claim(claims, staging.staging_);
  // A failed claim leaves claim_ empty, so the destructor returns at once and the other download's
  // folder stays untouched.
  if (!staging.claim_) return tl::unexpected(error(Kind::InProgress));
  std::error_code ec;
  // An earlier run may have left this folder behind. It is removed only now that the claim is
  // held, because before that it could belong to a running download. symlink_status looks at a
  // link itself, so a dangling one is found too.
  if (fs::symlink_status(staging.staging_, ec).type() != fs::file_type::not_found) {
    if (!apply_in_parent_dir(files, staging.staging_, guard)) return tl::unexpected(error(Kind::StoreFailed));
  }
  // Without a query the free space counts as 0, which ends in DiskSpace.
  const auto free = free_space ? free_space(files) : tl::expected<std::uint64_t, std::error_code>(0);
  if (!free) return tl::unexpected(error(Kind::StoreFailed));
  // Sticks at UINT64_MAX, because a total within the margin of that limit would wrap round to a
  // small number and pass the check.
  const std::uint64_t needed = total_size > UINT64_MAX - kFreeSpaceMargin ? UINT64_MAX : total_size + kFreeSpaceMargin;
  if (*free < needed) return tl::unexpected(error(Kind::DiskSpace));
  if (::mkdir(staging.staging_.c_str(), 0700) != 0) return tl::unexpected(error(Kind::StoreFailed));
  return staging;
}

// Checks that the set is complete, marks and flushes it, then sets the row and renames the folder
// in one transaction. Taking `staging` by value means that each early return destroys it and so
// removes the unpublished folder. original_available is called without a test, so it must be set.
tl::expected<void, SyncDownloadError> publish_received_files(
    Store& store, std::string_view item_id, const base::CancelToken& download, const base::CancelToken& shutdown,
    StagingFile staging, const MarkDownloaded& mark,
    const std::function<StoreResult<bool>(sql::Connection&)>& original_available) {
  // Creates the empty files and folders at the end of the list, which no incoming bytes would have
  // triggered.
  if (!staging.write({})) return tl::unexpected(error(Kind::StoreFailed));
  // An open file still lacks bytes, and a file with a size that got none was not started, which
  // leaves next_ short of the end.
  if (staging.current_ || staging.next_ < staging.entries_.size()) return tl::unexpected(error(Kind::Integrity));
  const auto cancelled = [&] { return download.is_cancelled() || shutdown.is_cancelled(); };
  // Runs from last to first, so a folder listed before its contents is marked after them.
  for (std::size_t i = staging.entries_.size(); i-- > 0;) {
    if (cancelled()) return tl::unexpected(error(Kind::Cancelled));
    const auto& e = staging.entries_[i];
    if (mark && !mark(staging.staging_ / staging.local_names_[i], e.dir, e.exec)) {
      return tl::unexpected(error(Kind::StoreFailed));
    }
  }
  // The files are on disk (StagingFile::write); their folders' entries (and the marks) follow.
  if (!sync_folder(staging.staging_)) return tl::unexpected(error(Kind::StoreFailed));
  // Flushing the top folder does not cover the entries of the folders inside it.
  for (std::size_t i = 0; i < staging.entries_.size(); ++i) {
    if (staging.entries_[i].dir && !sync_folder(staging.staging_ / staging.local_names_[i])) {
      return tl::unexpected(error(Kind::StoreFailed));
    }
  }
  // item_id must be the id that prepare_staging_folder took from its target, or the set would land
  // under another name.
  const fs::path target = staging.files_ / std::string(item_id);
  const std::string rel = "files/" + std::string(item_id);
  // Carries download errors out of the transaction, whose result can hold just a StoreError. Those
  // paths roll back and return an empty list, so `written` looks successful and `refused` has to
  // be checked after it.
  std::optional<SyncDownloadError> refused;
  auto written = StoreAccess::write(store,
      [&](sql::Transaction& tx) -> StoreResult<std::vector<std::string>> {
        // Asked again here because the wait for the write lock may have been long.
        if (cancelled()) {
          refused = error(Kind::Cancelled);
          tx.rollback();
          return std::vector<std::string>{};
        }
        // Asked inside the immediate transaction, so no other writer can change the answer before
        // the commit.
        ZV_ASSIGN_OR_RETURN(const bool available, original_available(tx.conn()));
        if (!available) {
          refused = error(Kind::OriginalUnavailable);
          tx.rollback();
          return std::vector<std::string>{};
        }
        ZV_TRY(tx.conn().execute("UPDATE items SET blob_path = ?2, media_cached_at = ?3 WHERE id = ?1 AND blob_path IS NULL",
                                 item_id, rel, now_or_zero()));
        if (tx.conn().changes() == 0) {  // gone, or it has media already: nothing to publish
          tx.rollback();
          return std::vector<std::string>{};
        }
        ZV_ASSIGN_OR_RETURN(auto evicted, enforce_media_cache_limit(tx.conn(), kMediaCacheLimit, item_id));
        std::error_code ec;
        // The row had no blob_path, so whatever lies at the target belongs to no finished publish.
        // It has to go first, since a rename cannot replace a folder that has contents.
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
          if (!apply_in_parent_dir(staging.files_, target, staging.guard_)) {
            refused = error(Kind::StoreFailed);
            tx.rollback();
            return std::vector<std::string>{};
          }
        }
        // The last look at the folders and at cancellation before the rename; a cancel takes
        // precedence over a guard error in what is reported.
        if (!staging.guard_ || staging.guard_(staging.files_) || staging.guard_(staging.staging_) || cancelled()) {
          refused = cancelled() ? error(Kind::Cancelled) : error(Kind::StoreFailed);
          tx.rollback();
          return std::vector<std::string>{};
        }
        // Moved into place before the commit: a failed commit leaves an orphan for the sweep.
        fs::rename(staging.staging_, target, ec);
        if (ec) {
          refused = error(Kind::StoreFailed);
          tx.rollback();
          return std::vector<std::string>{};
        }
        if (!sync_folder(staging.files_)) {  // the set is not known to be there: back where it is removed
          fs::rename(target, staging.staging_, ec);
          refused = error(Kind::StoreFailed);
          tx.rollback();
          return std::vector<std::string>{};
        }
        // From here the destructor just releases the claim, even if the commit fails.
        staging.published_ = true;
        return evicted;
      },
      sql::BeginMode::Immediate);
  if (!written) return tl::unexpected(store_error(std::move(written).error()));
  if (refused) return tl::unexpected(*refused);
  // The item is gone or already had media. That counts as success, but the staging folder is
  // dropped and no notice goes out.
  if (!staging.published_) return {};
  // Evicted files go after the commit, since a rollback would otherwise leave rows that name
  // removed files.
  store.cleanup_media_paths(*written);
  ItemsChanged changed;
  {
    auto conn = StoreAccess::read(store);
    if (auto top = latest_item_id(*conn)) changed.top_id = *top;
  }
  detail::publish_notice(store, {.events = {std::move(changed)}});
  return {};
}

// An empty tmp_ tells the destructor that there is nothing to remove. The source gets an
// explicitly empty path because a plain move does not promise one.
ImageStaging::ImageStaging(ImageStaging&& other) noexcept
    : fd_(std::move(other.fd_)),
      tmp_(std::exchange(other.tmp_, fs::path())),
      ulid_(std::move(other.ulid_)),
      size_(other.size_) {}

ImageStaging::~ImageStaging() {
  fd_ = base::UniqueFd();
  if (tmp_.empty()) return;
  std::error_code ec;
  fs::remove(tmp_, ec);
}

// Appends the whole span, going on after short writes and interrupts. size_ grows once all of it
// is written and later becomes the item's size column.
tl::expected<void, std::error_code> ImageStaging::write(std::span<const std::uint8_t> bytes) {
  if (!fd_) return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  const auto from = static_cast<off_t>(size_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
  // Only a hint: the flush before the store then has little left to do.
  (void)::sync_file_range(fd_.get(), from, static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
  return {};
}

tl::expected<ImageStaging, std::error_code> prepare_image_staging(const fs::path& data_dir) {
  const fs::path blobs = data_dir / "blobs";
  if (auto ec = make_folder(blobs)) return tl::unexpected(ec);
  ImageStaging staging;
  // The same ulid names the .tmp file here and the final .png in cache_staged_image.
  staging.ulid_ = base::new_ulid(base::now_ms());
  const fs::path tmp = blobs / (staging.ulid_ + ".tmp");
  staging.fd_ = base::UniqueFd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!staging.fd_) return tl::unexpected(last_error());
  // Set only after the exclusive open succeeded, so a failed open does not make the destructor
  // remove a file that this call did not create.
  staging.tmp_ = tmp;
  return staging;
}

// Flushes and closes the image before the transaction, so the row cannot come to name a file with
// unwritten bytes. An item that already has its bytes gives an empty list, and the staged file is
// removed with `staging`.
StoreResult<std::vector<std::string>> cache_staged_image(
    Store& store, std::string_view item_id, ImageStaging staging, const media::PixelDigest& digest,
    const std::function<StoreResult<bool>(sql::Connection&)>& original_available) {
  if (!staging.fd_) return fail(StoreError::io("write " + staging.tmp_.string() + ": not open"));
  if (::fsync(staging.fd_.get()) != 0) return fail(StoreError::io("flush " + staging.tmp_.string() + ": " + last_error().message()));
  if (const int err = staging.fd_.close(); err != 0) {
    return fail(StoreError::io("close " + staging.tmp_.string() + ": " + std::error_code(err, std::generic_category()).message()));
  }
  CreatedFiles created;
  const HashKey norm = store.content_hash(2, digest);
  const std::string rel = "blobs/" + staging.ulid_ + ".png";
  ZV_ASSIGN_OR_RETURN(auto evicted, StoreAccess::write(store,
      [&](sql::Transaction& tx) -> StoreResult<std::vector<std::string>> {
        sql::Connection& conn = tx.conn();
        // Optional here, unlike in publish_received_files: an empty function skips the check.
        if (original_available) {
          ZV_ASSIGN_OR_RETURN(const bool available, original_available(conn));
          if (!available) return fail(StoreError::not_found(std::string(item_id)));
        }
        ZV_ASSIGN_OR_RETURN(auto has_blob, conn.query_row("SELECT blob_path IS NOT NULL FROM items WHERE id = ?1",
                                                          [](const sql::Statement& r) { return r.get_bool(0); }, item_id));
        // No row at all means that the item is gone; a row holding false means that it still waits
        // for its bytes.
        if (!has_blob) return fail(StoreError::not_found(std::string(item_id)));
        if (*has_blob) {
          tx.rollback();
          return std::vector<std::string>{};
        }
        std::error_code ec;
        fs::rename(staging.tmp_, store.data_dir_path() / rel, ec);
        if (ec) return fail(StoreError::io("rename " + staging.tmp_.string() + ": " + ec.message()));
        // The temporary name no longer exists, so ownership passes from `staging` to `created`
        // under the new path.
        staging.tmp_.clear();
        created.add(store.data_dir_path() / rel);
        ZV_TRY(conn.execute("UPDATE items SET blob_path = ?2, norm_hash = ?3, size = ?4, media_cached_at = ?5\nWHERE id = ?1",
                            item_id, rel, sql::Blob(norm), static_cast<std::int64_t>(staging.size_), now_or_zero()));
        return enforce_media_cache_limit(conn, kMediaCacheLimit, item_id);
      },
      sql::BeginMode::Immediate));
  // Reached only when the transaction succeeded, as an error returns from the macro above.
  created.keep();
  store.cleanup_media_paths(evicted);
  detail::publish_notice(store, {.latest_item = true});
  return evicted;
}

// The source holds the files' bytes back to back in entry order: with a 3-byte file, a folder and
// a 5-byte file, bytes 0 to 2 go to the first file and 3 to 7 to the second. Returns false if the
// item is gone, is not of kind 3 or already has media.
StoreResult<bool> attach_received_files(Store& store, std::string_view item_id, const fs::path& source,
                                        const std::vector<proto::MediaFileEntry>& entries) {
  const auto names = safe_entry_names(entries);
  if (!names || !proto::is_valid_id(item_id)) return fail(StoreError::invalid_argument("unsafe file entries"));
  const fs::path files = store.data_dir_path() / "files";
  const fs::path staging = files / (std::string(item_id) + ".partial");
  const fs::path target = files / std::string(item_id);
  const auto io = [](std::string_view what, const fs::path& p, std::error_code ec) {
    return StoreError::io(std::string(what) + " " + p.string() + ": " + ec.message());
  };
  if (auto ec = make_folder(files)) return fail(io("create folder", files, ec));
  if (!store.dir_probe()) return fail(StoreError::io("no folder check"));
  if (auto ec = store.dir_probe()(files)) return fail(io("check", files, ec));
  std::error_code ec;
  if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found) {
    ZV_TRY(apply_in_parent_dir(files, staging, store.dir_probe()));
  }
  if (::mkdir(staging.c_str(), 0700) != 0) return fail(io("create folder", staging, last_error()));
  // No StagingFile owns this folder, so the copy steps below call this themselves before they
  // return an error.
  const auto remove_staging = [&] { (void)apply_in_parent_dir(files, staging, store.dir_probe()); };

  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    remove_staging();
    return fail(io("open", source, last_error()));
  }
  std::vector<std::uint8_t> buffer(1 << 16);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const fs::path path = staging / (*names)[i];
    if (entries[i].dir) {
      if (::mkdir(path.c_str(), 0700) != 0) {
        // Saved first, because removing the folder may overwrite errno.
        const auto err = last_error();
        remove_staging();
        return fail(io("create folder", path, err));
      }
      continue;
    }
    base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
      const auto err = last_error();
      remove_staging();
      return fail(io("create", path, err));
    }
    for (std::uint64_t left = entries[i].size; left > 0;) {
      // Capped at what the entry still needs, so a read never takes bytes of the next one. A
      // 100000-byte file is read in at most 65536 bytes at a time, leaving 34464 after a full
      // first read.
      const ssize_t n = ::read(in.get(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
      if (n <= 0) {
        // An early end of file sets no errno, so an error code is supplied for it.
        const auto err = n == 0 ? std::make_error_code(std::errc::io_error) : last_error();
        remove_staging();
        return fail(io(n == 0 ? "unexpected end of" : "read", source, err));
      }
      if (::write(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n) {
        const auto err = last_error();
        remove_staging();
        return fail(io("write", path, err));
      }
      left -= static_cast<std::uint64_t>(n);
    }
  }
  in = base::UniqueFd();
  const std::string rel = "files/" + std::string(item_id);
  ZV_ASSIGN_OR_RETURN(const bool attached, StoreAccess::write(store,
      [&](sql::Transaction& tx) -> StoreResult<bool> {
        // Setting the row first tells whether the item still wants the files; the target is
        // touched only after that, and a failed rename undoes the row.
        ZV_TRY(tx.conn().execute("UPDATE items SET blob_path = ?2, media_cached_at = ?3\nWHERE id = ?1 AND kind = 3 AND blob_path IS NULL",
                                 item_id, rel, now_or_zero()));
        if (tx.conn().changes() == 0) {
          tx.rollback();
          return false;
        }
        std::error_code e;
        if (fs::symlink_status(target, e).type() != fs::file_type::not_found) {
          ZV_TRY(apply_in_parent_dir(files, target, store.dir_probe()));
        }
        fs::rename(staging, target, e);
        if (e) return fail(io("rename", staging, e));
        return true;
      },
      sql::BeginMode::Immediate));
  // When refused, the folder was not renamed and still has to be removed. The source goes in both
  // cases, while an earlier error return leaves it in place.
  if (!attached) remove_staging();
  fs::remove(source, ec);
  return attached;
}

}  // namespace zorvane::store
