/*
 * Inspects the file system through POSIX calls and std::filesystem and reports failures through
 * the return value. The functions share no state and do not call one another. The longest one
 * walks a path down from the root, one directory descriptor at a time, so its verdict on a file
 * rests on the very objects it opened and not on names looked up a second time.
 */
#include "core/store/fs_checks.hpp"
#include "core/store/internal/connections.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.hpp"

namespace zorvane::store {

std::error_code dir_probe(const std::filesystem::path& path) {
  struct stat st {};
  // lstat: a link is judged itself, never what it points to.
  if (::lstat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  return {};
}

tl::expected<std::filesystem::path, std::error_code> create_dir_checked(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return tl::unexpected(ec);
  // canonical() needs an existing path, so it comes after the creation; it also resolves links and
  // ".." in the result.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return tl::unexpected(ec);
  return canonical;
}

tl::expected<void, std::string> mark_received_file(const std::filesystem::path& path, bool is_dir) {
  if (is_dir) return {};
  if (path.empty()) return tl::unexpected(std::string("cannot make an empty path absolute"));
  std::error_code ec;
  // lexically_normal() takes "." and ".." out as text, so the walk below does not meet a ".." that
  // would climb out of a folder it has opened.
  const std::filesystem::path abs = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return tl::unexpected(ec.message());
  // "/" and a path ending in a slash, such as "/a/b/", have no file name to check.
  if (!abs.has_filename()) return tl::unexpected(std::string("expected a singly linked regular file without a reparse point"));
  // Every folder stays open until the end, so none on the way can be swapped meanwhile.
  std::vector<base::UniqueFd> folders;
  folders.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folders.back()) return tl::unexpected(std::string(std::strerror(errno)));
  for (const auto& part : abs.parent_path().relative_path()) {
    // For /home/u/f this opens "home" below "/", then "u" below "home". Each lookup starts at the
    // last descriptor, so the earlier parts are not resolved again.
    const int fd = ::openat(folders.back().get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return tl::unexpected(std::string("expected a directory without a reparse point"));
      return tl::unexpected(std::string(std::strerror(errno)));
    }
    folders.emplace_back(fd);
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO; the type test
  // after fstat then refuses it.
  base::UniqueFd file(::openat(folders.back().get(), abs.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) return tl::unexpected(std::string("expected a singly linked regular file without a reparse point"));
    return tl::unexpected(std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return tl::unexpected(std::string("expected a singly linked regular file without a reparse point"));
  }
  return {};
}

tl::expected<std::uint64_t, std::error_code> disk_free_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return tl::unexpected(ec);
  struct statvfs vfs {};
  if (::statvfs(canonical.c_str(), &vfs) != 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  // f_bavail: blocks free for unprivileged users, in units of f_frsize.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace zorvane::store
