/*
 * Turns an item's database rows into file paths, reads stored images from disk and tells whether a
 * relative path has a form the store manages. resolve_item_files chooses by the item's blob_path:
 * a valid "files/<id>" rebuilds each path from the entry's name under the data directory, anything
 * else hands back the paths kept in the rows. It opens no file; read_blob_file does the reading,
 * on the path exactly as given. No state is kept between calls.
 */
#include "core/store/history/history_media.hpp"
#include "core/store/internal/connections.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/expected_macros.hpp"
#include "core/store/store.hpp"
#include "core/store/history/internal/history_media.hpp"
#include "base/log.hpp"
#include "proto/ids.hpp"

namespace zorvane::store {
namespace {

constexpr std::string_view kBlobsPrefix = "blobs/";
constexpr std::string_view kFilesPrefix = "files/";

StoreError io_error(std::string_view what, int err) {
  return StoreError::io(std::string(what) + ": " + std::strerror(err), err);
}

// Judges the text alone, without touching the disk. "d/b.txt" passes, while any ".." part is
// refused, even in "a/../b", which would stay inside.
bool is_safe_relative(const std::filesystem::path& p) {
  if (p.empty() || p.is_absolute() || p.has_root_name()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// Closes the descriptor on each way out of the reading function, early returns included.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_managed_blob_path(std::string_view rel) {
  if (!rel.starts_with(kBlobsPrefix)) return false;
  rel.remove_prefix(kBlobsPrefix.size());
  // The exact length is checked first, so both substr calls below stay in range and nothing can
  // stand between the id and its four-character extension.
  if (rel.size() != proto::kIdLength + 4) return false;
  const std::string_view ext = rel.substr(proto::kIdLength);
  return (ext == ".png" || ext == ".bin") && proto::is_valid_id(rel.substr(0, proto::kIdLength));
}

bool is_managed_media_path(std::string_view rel) {
  if (is_managed_blob_path(rel)) return true;
  return rel.starts_with(kFilesPrefix) && proto::is_valid_id(rel.substr(kFilesPrefix.size()));
}

StoreResult<ResolvedFiles> resolve_item_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                                              std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(auto blob, conn.query_row("SELECT blob_path FROM items WHERE id = ?1",
                          [](const sql::Statement& r) { return r.get_opt_text(0); }, item_id));
  // A missing item and a NULL blob_path both end up as nullopt here, so an unknown id is not an
  // error by itself.
  const std::optional<std::string> blob_path = blob.value_or(std::nullopt);
  const bool stored = blob_path && blob_path->starts_with(kFilesPrefix) &&
                      proto::is_valid_id(std::string_view(*blob_path).substr(kFilesPrefix.size()));

  struct Entry {
    std::string path;
    std::string name;
    bool is_dir;
  };
  auto entries = conn.query_rows(
      "SELECT path, name, is_dir FROM item_files WHERE item_id = ?1 ORDER BY ord",
      [](const sql::Statement& r) { return r.row_as<Entry, std::string, std::string, bool>(); },
      item_id);
  if (!entries) return fail(std::move(entries).error());

  ResolvedFiles out;
  out.under_data_dir = stored;
  for (auto& e : *entries) {
    std::filesystem::path path(e.path);
    if (stored) {
      // A stored set lives under its folder by the entries' names; the path column keeps where the
      // entry was (or would be) on disk when the row was written and is not trusted for the join.
      const std::filesystem::path name(e.name);
      // Joining an absolute name would drop the folder in front of it: data_dir / "files/<id>" /
      // "/x" is "/x". One refused name fails the whole item rather than leaving a gap in the list.
      if (!is_safe_relative(name)) return fail(StoreError::io("stored file name leaves its folder: " + e.name));
      path = data_dir / *blob_path / name;
    }
    out.files.push_back(ResolvedFile{std::move(path), std::move(e.name), e.is_dir});
  }
  return out;
}

StoreResult<std::optional<std::vector<std::uint8_t>>> read_blob_file(const std::filesystem::path& path) {
  using Result = std::optional<std::vector<std::uint8_t>>;
  // O_NOFOLLOW makes a link as the last part fail with ELOOP. O_NONBLOCK keeps the open from
  // waiting on a pipe without a writer, which the S_ISREG check then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A link (ELOOP) or a missing file is simply no media.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Result{};
    return fail(io_error("open " + path.string(), errno));
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxBlobFileBytes) return Result{};

  // The spare byte lets a file of unchanged size end without growing the buffer: 10 bytes get a
  // buffer of 11, the first read may fill 10, and the next asks for 1 and returns 0.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > kMaxBlobFileBytes) return Result{};
      // Only a file that grew since fstat gets here. The cap is one byte above the limit, so an
      // oversized file shows itself by that extra byte without being read further.
      bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 1, kMaxBlobFileBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error("read " + path.string(), errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kMaxBlobFileBytes) return Result{};
  }
  bytes.resize(got);
  return Result{std::move(bytes)};
}

}  // namespace zorvane::store
