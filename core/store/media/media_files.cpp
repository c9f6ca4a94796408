/*
 * Writes, evicts and deletes the blobs, thumbnails and file folders under the store's data folder,
 * and keeps them in step with the rows of `items`. New files go into a CreatedFiles list, so that
 * a caller can take them away again when its database work fails. The clean-up methods look up
 * references and remove files while a rolled-back transaction holds the writer, so that no row can
 * start to name a file between the look-up and the removal. Evictions change the rows first and
 * remove the files afterwards. The maintenance thread at the end ties this together: one sweep for
 * orphans, then the missing image sizes one by one.
 */
#include "core/store/media/internal/media_files.hpp"
#include "core/store/internal/connections.hpp"
#include "core/store/internal/background.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/expected_macros.hpp"
#include "core/media/image.hpp"
#include "core/store/fs_checks.hpp"
#include "core/store/history/history_media.hpp"
#include "core/store/media/file_status.hpp"
#include "core/store/store.hpp"
#include "core/store/history/internal/history_media.hpp"
#include "core/store/history/delete.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "proto/ids.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;

// The trailing slash is part of both constants, so cutting off size() characters leaves the bare
// name.
constexpr std::string_view kThumbs = "thumbs/";
constexpr std::string_view kFiles = "files/";

// The error number comes in as an argument because building the message could overwrite errno.
StoreError errno_error(std::string_view what, const fs::path& path, int err) {
  return StoreError::io(std::string(what) + " " + path.string() + ": " + std::strerror(err), err);
}

StoreError fs_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  // Only these two categories carry errno numbers; a code from another category is passed on as 0.
  const int err = ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0;
  return StoreError::io(std::string(what) + " " + path.string() + ": " + ec.message(), err);
}

// "<valid id><ext>" exactly.
bool is_id_with(std::string_view name, std::string_view ext) {
  // The length is compared first, so nothing can stand between the id and the extension: with
  // ".png" the name has exactly kIdLength + 4 characters.
  return name.size() == proto::kIdLength + ext.size() && name.ends_with(ext) &&
         proto::is_valid_id(name.substr(0, proto::kIdLength));
}

// The paths a clean-up may remove: managed media, thumbnails and leftover temporaries.
bool is_removable_path(std::string_view rel) {
  if (is_managed_media_path(rel)) return true;
  if (rel.starts_with(kThumbs)) {
    const std::string_view name = rel.substr(kThumbs.size());
    return is_id_with(name, ".png") || is_id_with(name, ".tmp");
  }
  // The 6 is the length of "blobs/".
  return rel.starts_with("blobs/") && is_id_with(rel.substr(6), ".tmp");
}

// Sharing the target's folder keeps both names on one file system, which an atomic rename needs.
// The id and ".tmp" form is the one the sweep recognises.
fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() / (base::new_ulid(base::now_ms()) + ".tmp");
}

// Writes the target through `tmp` (a fresh name in its folder), creating the folder first; the
// target is listed once it holds the bytes. A temporary left by a crash is swept by its name.
StoreResult<void> write_through(CreatedFiles& created, const fs::path& target, const fs::path& tmp,
                                std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  if (tmp.has_parent_path()) {
    fs::create_directories(tmp.parent_path(), ec);
    if (ec) return fail(fs_error("create folder", tmp.parent_path(), ec));
  }
  // The error names the temporary whatever step failed, even though the caller asked for the
  // target.
  if (auto r = base::write_file_atomically(target, bytes, {.temporary = tmp, .fresh_temporary = true}); !r) {
    return fail(errno_error(base::file_write_step_name(r.error().step), tmp, r.error().error));
  }
  // Listed only after success: after a failed replacement the old target is still in place, and
  // remove_all would delete it if it were on the list.
  created.add(target);
  return {};
}

// Holds the writer in an IMMEDIATE transaction that is rolled back: nothing is written, but no
// other writer can add a reference while `body` removes files.
template <class F>
StoreResult<void> under_writer_rolled_back(Store& store, F&& body) {
  // Immediate takes the write lock at the start. A deferred transaction would wait for a first
  // write, which never comes here, and let other writers in meanwhile. Nothing that `body` returns
  // is looked at, so the result reports only failures of the transaction itself.
  return StoreAccess::write(store,
      [&](sql::Transaction& tx) -> StoreResult<void> {
        body(tx.conn());
        tx.rollback();
        return {};
      },
      sql::BeginMode::Immediate);
}

}  // namespace

// A file that is missing or cannot be removed does not stop the others. The list is emptied at the
// end, so a second call does nothing.
void CreatedFiles::remove_all() {
  for (const auto& p : paths_) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  paths_.clear();
}

// Unlike write_through this writes straight into the final name, so a failure can leave a partial
// file there; the caller removes it through `created`.
StoreResult<void> create_new_file(CreatedFiles& created, const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fs_error("create folder", path.parent_path(), ec));
  }
  // O_EXCL makes an existing name an error, even when it is a dangling link, so no earlier file is
  // overwritten. Only the owner may read or write the new file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("create", path, errno));
  // Listed before the first byte is written, so that remove_all also covers a file left incomplete
  // by a failed write or flush.
  created.add(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may take fewer bytes than offered. If 4 of 10 bytes were taken, the next round
    // starts at offset 4 with 6 left.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return fail(errno_error("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_error("flush", path, err));
  }
  // close can still report a write error that was held back, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail(errno_error("close", path, errno));
  return {};
}

// The blob and its temporary share one fresh id. The returned path is relative to the data folder,
// the form that `items.blob_path` holds.
StoreResult<std::string> write_blob_png(const fs::path& data_dir, CreatedFiles& created,
                                        std::span<const std::uint8_t> bytes) {
  const std::string ulid = base::new_ulid(base::now_ms());
  const std::string rel = "blobs/" + ulid + ".png";
  ZV_TRY(write_through(created, data_dir / rel, data_dir / "blobs" / (ulid + ".tmp"), bytes));
  return rel;
}

// The old content is not kept: once the new file is listed in `created`, remove_all deletes it and
// does not bring the old one back.
StoreResult<void> replace_file_atomically(CreatedFiles& created, const fs::path& target,
                                          std::span<const std::uint8_t> bytes) {
  // A crash leaves either the old file or the new one under the target's name, and at worst a
  // ".tmp" beside it for the sweep.
  return write_through(created, target, temporary_beside(target), bytes);
}

// An existing target counts as success without its bytes being compared. It is not listed in
// `created` either, so undoing the caller's work leaves it alone.
StoreResult<void> write_file_if_absent(CreatedFiles& created, const fs::path& target,
                                       std::span<const std::uint8_t> bytes) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as present. A failure for whatever
  // reason leads on to the write, which then reports its own error.
  if (::lstat(target.c_str(), &st) == 0) return {};
  return replace_file_atomically(created, target, bytes);
}

// The layout must stay "thumbs/<id>.png", because remove_unreferenced_blob reads the owner's id
// back out of the file name.
fs::path thumbnail_path(const fs::path& data_dir, std::string_view item_id) {
  return data_dir / "thumbs" / (std::string(item_id) + ".png");
}

// Each part is preceded by its length in four bytes, lowest byte first, so "abc" becomes 03 00 00
// 00 61 62 63. The lengths keep {"ab", "c"} and {"a", "bc"} apart, which plain joining would not.
std::vector<std::uint8_t> encode_length_prefixed(std::span<const std::string> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) {
    const auto n = static_cast<std::uint32_t>(p.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Deletes `target` and everything below it, but only as a direct child of `parent` and after
// `guard` has accepted both paths.
StoreResult<void> apply_in_parent_dir(const fs::path& parent, const fs::path& target, const DirProbe& guard) {
  // The paths are compared as text. For the parent "files", "files/a/b" has the wrong parent,
  // "files/" has an empty name, and "files/.." would lead above the folder; all three are refused.
  if (!target.has_parent_path() || target.parent_path() != parent || target.filename().empty() ||
      target.filename() == "." || target.filename() == "..") {
    return fail(StoreError::io("invalid input: " + target.string() + " is not directly in " + parent.string()));
  }
  // An empty guard is an error and does not mean that the check is skipped.
  if (!guard) return fail(StoreError::io("invalid input: no folder check"));
  for (const fs::path* p : {&parent, &target}) {
    if (const std::error_code ec = guard(*p)) return fail(fs_error("check", *p, ec));
  }
  // A target that is already gone is not an error for remove_all, so repeating the call succeeds.
  std::error_code ec;
  fs::remove_all(target, ec);  // links inside are removed as themselves, never followed
  if (ec) return fail(fs_error("remove", target, ec));
  return {};
}

// `rel` is relative to the data folder, and the caller must hold the writer for the look-up to
// stay true until the removal. Nothing is reported back: a path of another form, a failed query or
// a failed removal just leaves the file where it is.
void remove_unreferenced_blob(Store& store, sql::Connection& conn, std::string_view rel) {
  if (!is_removable_path(rel)) return;
  StoreResult<bool> referenced = false;
  // No column names a thumbnail, so its owner is found by the id in its file name. A thumbnail
  // whose id belongs to no item, or to one that is not of kind 2, is removed.
  if (rel.starts_with(kThumbs) && rel.ends_with(".png")) {
    const std::string_view id = rel.substr(kThumbs.size(), proto::kIdLength);
    referenced = conn.exists("SELECT 1 FROM items WHERE id = ?1 AND kind = 2", id);
  } else {
    // Temporaries are looked up here as well; they go unless a row names them as its blob.
    referenced = conn.exists("SELECT 1 FROM items WHERE blob_path = ?1", rel);
  }
  // A failed query is treated like a reference, so a database error never costs a file.
  if (!referenced || *referenced) return;
  const fs::path data = store.data_dir_path();
  // Entries under "files/" are removed with all their contents, hence the guarded path. The plain
  // remove further down takes no more than a single file or an empty folder.
  if (rel.starts_with(kFiles)) {
    (void)apply_in_parent_dir(data / "files", data / fs::path(rel), store.dir_probe());
    return;
  }
  std::error_code ec;
  fs::remove(data / fs::path(rel), ec);
}

// Changes only the rows and returns the paths that are now unreferenced; the caller removes those
// files after the commit. The least recently used go first: with a limit of 100 and sizes 60, 50
// and 40 from oldest to newest, the total is 150, dropping the first gives 90, and the loop stops.
StoreResult<std::vector<std::string>> enforce_media_cache_limit(sql::Connection& conn, std::int64_t limit,
                                                                std::optional<std::string_view> spare) {
  // The sum also counts pinned items and those without a remote copy, which the next query does
  // not offer for eviction, so the total can stay above the limit.
  ZV_ASSIGN_OR_RETURN(auto total_row, conn.query_row(
      "SELECT COALESCE(SUM(size), 0) FROM items WHERE media_cached_at IS NOT NULL AND blob_path IS NOT NULL",
      [](const sql::Statement& r) { return r.get_i64(0); }));
  std::int64_t total = total_row.value_or(0);
  std::vector<std::string> evicted;
  if (total <= limit) return evicted;
  struct Candidate {
    std::string id;
    std::string blob_path;
    std::int64_t size;
  };
  // Read in full before any row changes.
  ZV_ASSIGN_OR_RETURN(auto candidates, conn.query_rows(
      "SELECT id, blob_path, size FROM items WHERE media_cached_at IS NOT NULL AND blob_path IS NOT NULL\n"
      "AND pinned_at IS NULL AND id IS NOT ?1 AND EXISTS (SELECT 1 FROM media_remote WHERE item_id = items.id)\n"
      "ORDER BY MAX(last_used_at, media_cached_at), id",
      [](const sql::Statement& r) -> StoreResult<Candidate> {
        ZV_ASSIGN_OR_RETURN(auto cols, (r.columns<std::string, std::string, std::int64_t>()));
        return Candidate{std::move(std::get<0>(cols)), std::move(std::get<1>(cols)), std::get<2>(cols)};
      },
      spare));
  for (auto& c : candidates) {
    if (total <= limit) break;
    // Both columns are cleared together, so the row drops out of the sum and the candidates next
    // time.
    ZV_TRY(conn.execute("UPDATE items SET blob_path = NULL, media_cached_at = NULL WHERE id = ?1", c.id));
    evicted.push_back(std::move(c.blob_path));
    total -= c.size;
  }
  return evicted;
}

// An unmanaged path, a failed read, a missing file and an undecodable PNG all give the same empty
// result.
std::optional<base::Digest> image_digest_for_rehash(const fs::path& data_dir, std::string_view blob_path) {
  if (!is_managed_blob_path(blob_path)) return std::nullopt;
  auto bytes = read_blob_file(data_dir / fs::path(blob_path));
  if (!bytes || !*bytes) return std::nullopt;
  auto digest = media::png_pixel_digest(**bytes);
  if (!digest) return std::nullopt;
  return digest->digest;
}

// ---- Store ----

StoreResult<void> Store::trim_media_cache() {
  ZV_ASSIGN_OR_RETURN(auto evicted, write(
      [&](sql::Transaction& tx) { return enforce_media_cache_limit(tx.conn(), kMediaCacheLimit, std::nullopt); },
      sql::BeginMode::Immediate));
  // The files go after the rows have been changed. A crash in between leaves orphans for the
  // sweep; the other order could leave rows that name missing files.
  cleanup_media_paths(evicted);
  return {};
}

// References are looked up again here, so a path that some row names by now is kept. Failures are
// only logged.
void Store::cleanup_media_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto done = under_writer_rolled_back(*this, [&](sql::Connection& conn) {
    for (const auto& p : paths) {
      if (is_managed_media_path(p)) remove_unreferenced_blob(*this, conn, p);
    }
  });
  if (!done) base::log_warn("media clean-up: " + done.error().message());
}

// Call it once the rows are gone: a row that still exists counts as a reference and keeps its
// files, as does another item that shares the blob.
void Store::cleanup_removed_item_files(const std::vector<RemovedMedia>& removed) {
  if (removed.empty()) return;
  auto done = under_writer_rolled_back(*this, [&](sql::Connection& conn) {
    for (const auto& m : removed) {
      if (m.blob_path && is_managed_media_path(*m.blob_path)) remove_unreferenced_blob(*this, conn, *m.blob_path);
      if (proto::is_valid_id(m.id)) remove_unreferenced_blob(*this, conn, std::string(kThumbs) + m.id + ".png");
    }
  });
  if (!done) base::log_warn("removed item files: " + done.error().message());
}

// Lists each folder first, then looks up and removes file by file. The first listing or
// transaction error ends the sweep.
StoreResult<void> Store::sweep_orphan_media() {
  const fs::path data = data_dir_path();
  for (const std::string_view folder : {"blobs", "thumbs", "files"}) {
    const fs::path dir = data / folder;
    // Without a folder check, or when the check objects to "files", that folder is passed over and
    // the sweep goes on.
    if (folder == "files" && (!dir_probe() || dir_probe()(dir))) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return fail(fs_error("list", dir, ec));
    }
    // Names are collected before anything is removed, so the folder does not change under the
    // iterator.
    std::vector<std::string> swept;
    // A failed increment turns the iterator into the end iterator, so the loop just stops; only
    // the test of `ec` after it tells an error from a complete listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string rel = std::string(folder) + "/" + name;
      const bool tmp = folder != "files" && is_id_with(name, ".tmp");
      if (is_managed_media_path(rel) || tmp || (folder == "thumbs" && is_id_with(name, ".png"))) swept.push_back(rel);
    }
    if (ec) return fail(fs_error("list", dir, ec));
    for (const auto& rel : swept) {
      // A transaction for each file lets other writers in between removals.
      ZV_TRY(under_writer_rolled_back(*this, [&](sql::Connection& conn) {
        remove_unreferenced_blob(*this, conn, rel);
      }));
    }
  }
  return {};
}

StoreResult<std::optional<std::vector<std::uint8_t>>> Store::ensure_thumbnail(std::string_view id) {
  using Made = std::optional<std::vector<std::uint8_t>>;
  // A missing or undecodable blob gives an empty result, while a failed read is passed on as an
  // error.
  auto from_blob = [this, id]() -> StoreResult<Made> {
    ZV_ASSIGN_OR_RETURN(auto blob, read_item_blob(id));
    if (!blob) return Made{};
    auto thumb = media::thumbnail_from_png(*blob);
    if (!thumb) return Made{};
    return Made{std::move(*thumb)};
  };
  return ensure_thumbnail(id, from_blob);
}

// Tries the file on disk, then a thumbnail stored with a remote copy, and only then `make`. The
// result is empty for an invalid id, for an item that is not an image and when `make` has nothing.
StoreResult<std::optional<std::vector<std::uint8_t>>> Store::ensure_thumbnail(
    std::string_view id, const std::function<StoreResult<std::optional<std::vector<std::uint8_t>>>()>& make) {
  using Result = std::optional<std::vector<std::uint8_t>>;
  if (!proto::is_valid_id(id)) return Result{};
  const fs::path path = thumbnail_path(data_dir_path(), id);
  {
    // The read connection lives only in this block, so it is not held while `make` runs or the
    // writer is taken.
    auto conn = read();
    ZV_ASSIGN_OR_RETURN(const bool image, conn->exists("SELECT 1 FROM items WHERE id = ?1 AND kind = 2", id));
    if (!image) return Result{};
    ZV_ASSIGN_OR_RETURN(auto on_disk, read_blob_file(path));
    if (on_disk) return on_disk;
    ZV_ASSIGN_OR_RETURN(auto remote, conn->query_row(
        "SELECT thumbnail FROM media_remote WHERE item_id = ?1 AND thumbnail IS NOT NULL ORDER BY remote_id LIMIT 1",
        [](const sql::Statement& r) { return r.get_bytes(0); }, id));
    if (remote) return Result{std::move(*remote)};
  }
  ZV_ASSIGN_OR_RETURN(auto thumb, make());
  if (!thumb) return Result{};
  CreatedFiles created;
  ZV_ASSIGN_OR_RETURN(const bool kept, write(
      [&](sql::Transaction& tx) -> StoreResult<bool> {
        // The item may have been deleted while `make` ran. Checking again under the writer avoids
        // leaving a thumbnail without an owner.
        ZV_ASSIGN_OR_RETURN(const bool still, tx.conn().exists("SELECT 1 FROM items WHERE id = ?1 AND kind = 2", id));
        if (!still) {
          tx.rollback();
          return false;
        }
        ZV_TRY(write_file_if_absent(created, path, *thumb));
        return true;
      },
      sql::BeginMode::Immediate));
  if (!kept) return Result{};
  // Reached only after the write has succeeded, so a failed commit does not keep the file.
  created.keep();
  return Result{std::move(*thumb)};
}

StoreResult<std::vector<std::string>> Store::images_missing_size() {
  // Only images with a stored blob: a remote-only image would be marked 0 x 0 for good before its
  // download could bring its size.
  auto conn = read();
  return conn->query_rows("SELECT id FROM items WHERE kind = 2 AND width IS NULL AND blob_path IS NOT NULL",
                          [](const sql::Statement& r) { return r.get_text(0); });
}

// True means that this call filled the row. A NULL width stands for not yet measured and 0 for
// could not be measured. The decoding is done before the writer is taken.
StoreResult<bool> Store::backfill_image_size(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto blob, read_item_blob(id));
  std::optional<media::PreparedImage> prepared;
  if (blob) {
    if (auto p = media::prepare_captured_image(false, std::move(*blob))) prepared = std::move(*p);
  }
  if (!prepared) {
    // The zeros keep images_missing_size from returning this image again. A failed blob read has
    // already returned above, so that image stays due for another try.
    ZV_TRY(write([&](sql::Transaction& tx) -> StoreResult<void> {
      return tx.conn().execute("UPDATE items SET width = 0, height = 0 WHERE id = ?1 AND kind = 2 AND width IS NULL", id);
    }, sql::BeginMode::Immediate));
    return false;
  }
  const HashKey norm = content_hash(2, prepared->pixel_digest);
  CreatedFiles created;
  ZV_ASSIGN_OR_RETURN(const bool filled, write(
      [&](sql::Transaction& tx) -> StoreResult<bool> {
        ZV_TRY(tx.conn().execute(
            "UPDATE items SET width = ?1, height = ?2, norm_hash = ?3 WHERE id = ?4 AND kind = 2 AND width IS NULL",
            std::int64_t{prepared->width}, std::int64_t{prepared->height}, sql::Blob(norm), id));
        // Someone else has set the size or the item is gone, so no thumbnail is written.
        if (tx.conn().changes() == 0) return false;
        ZV_TRY(write_file_if_absent(created, thumbnail_path(data_dir_path(), id), prepared->thumbnail_png));
        return true;
      },
      sql::BeginMode::Immediate));
  created.keep();
  return filled;
}

// True means attached. False means that no image row was waiting for a blob, and the file is
// deleted, so `source` is gone in both cases. On an error it is moved back.
StoreResult<bool> Store::attach_received_image(std::string_view id, const fs::path& source) {
  const std::string rel = "blobs/" + base::new_ulid(base::now_ms()) + ".png";
  const fs::path target = data_dir_path() / rel;
  bool moved = false;
  // The file is moved in under the writer, so that no sweep can take it between the move and the
  // row that refers to it; it goes back where it came from when the update fails.
  auto attached = write(
      [&](sql::Transaction& tx) -> StoreResult<bool> {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(fs_error("create folder", target.parent_path(), ec));
        // rename does not copy, so a source on another file system gives an error.
        fs::rename(source, target, ec);
        if (ec) return fail(fs_error("rename", source, ec));
        moved = true;
        // Setting media_cached_at makes the blob count towards the cache limit. A clock before the
        // epoch is stored as 0.
        ZV_TRY(tx.conn().execute(
            "UPDATE items SET blob_path = ?2, media_cached_at = ?3\nWHERE id = ?1 AND kind = 2 AND blob_path IS NULL", id,
            rel, std::max<std::int64_t>(0, base::now_ms())));
        if (tx.conn().changes() == 0) {
          tx.rollback();
          return false;
        }
        return true;
      },
      sql::BeginMode::Immediate);
  std::error_code ec;
  if (!attached) {
    // Also covers a commit that fails after the update; `moved` tells whether there is a file to
    // put back.
    if (moved) fs::rename(target, source, ec);
    return attached;
  }
  if (!*attached && moved) fs::remove(target, ec);
  return attached;
}

StoreResult<std::vector<fs::path>> Store::item_files_on_disk(std::string_view id) {
  auto conn = read();
  ZV_ASSIGN_OR_RETURN(auto resolved, resolve_item_files(*conn, data_dir_path(), id));
  std::vector<fs::path> out;
  out.reserve(resolved.files.size());
  // The entries the rows name: a folder copied as "…/dir/" is read as "…/dir", whose own checks
  // (no link, a canonical path) then see the folder itself.
  for (auto& f : resolved.files) out.emplace_back(entry_path(f.path.native()));
  return out;
}

// Holds the store only weakly between steps, so it can be closed during a long run; the thread
// ends at the next lock() that finds it gone.
void media_maintenance_thread(std::weak_ptr<Store> weak) {
  std::vector<std::string> ids;
  {
    auto store = weak.lock();
    if (!store) return;
    {
      base::MutexLock lock(store->maintenance_lock());
      (void)store->sweep_orphan_media();
    }
    if (auto missing = store->images_missing_size()) ids = std::move(*missing);
  }
  for (const auto& id : ids) {
    auto store = weak.lock();
    if (!store) return;
    StoreResult<bool> filled = false;
    {
      // Taken anew for each image, so others waiting for this lock wait for one image and not for
      // the whole list.
      base::MutexLock lock(store->maintenance_lock());
      filled = store->backfill_image_size(id);
    }
    // Published after the lock is released, and only when a row was filled. An error on one image
    // does not stop the rest.
    if (filled && *filled) detail::publish_notice(*store, {.events = {ItemsChanged{}}});
    // Dropped before yielding, so that this thread does not keep the store alive while it gives
    // way.
    store.reset();
    std::this_thread::yield();
  }
}

}  // namespace zorvane::store
