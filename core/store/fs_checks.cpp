#include "core/store/fs_checks.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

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
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return tl::unexpected(ec);
  return canonical;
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
