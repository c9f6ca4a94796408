/*
 * Keeps the program's files to their owner: a umask covers files yet to be created, and
 * tighten_private_files removes group and other permissions from existing ones. It passes the data
 * folder, what lies below it, the log folder and the log file to tighten one by one. A failed
 * chmod is logged and the work goes on.
 */
#include "desktop/common/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "base/log.hpp"

namespace zorvane::desktop {
namespace {

constexpr mode_t kGroupOther = S_IRWXG | S_IRWXO;

bool is_home(const std::filesystem::path& dir) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return false;
  std::error_code ec;
  // Compares the folders themselves, not their spelling, so a link to the home directory counts as
  // home.
  return std::filesystem::equivalent(dir, home, ec) && !ec;
}

// Drops the group and other bits of one path, judged by lstat: links are skipped.
void tighten(const std::filesystem::path& path, bool folder_checks) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // missing: nothing to tighten
  if (S_ISLNK(st.st_mode) || (st.st_mode & kGroupOther) == 0) return;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  if (st.st_uid != ::geteuid()) return;
  // Applies to the two top folders only: the home directory, or a shared folder with mode 1777,
  // keeps its permissions.
  if (S_ISDIR(st.st_mode) && folder_checks &&
      ((st.st_mode & (S_ISVTX | S_IWOTH)) != 0 || is_home(path))) {
    return;
  }
  // The owner's bits stay: 0755 becomes 0700 and 0644 becomes 0600.
  if (::chmod(path.c_str(), st.st_mode & 07777 & ~kGroupOther) != 0) {
    base::log_warn("could not make " + path.string() + " private: " + std::strerror(errno));
  }
}

}  // namespace

void make_created_files_private() { (void)::umask(077); }

void tighten_private_files(const std::filesystem::path& data_dir, const std::filesystem::path& log_dir) {
  tighten(data_dir, true);
  struct stat st {};
  // Everything inside the data folder is the program's own, down to the media files.
  if (::lstat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(data_dir, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    // Linked folders are not entered by default, so the walk stays within the data folder.
    for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      tighten(it->path(), false);
    }
    if (ec) base::log_warn("could not make the data directory private: " + ec.message());
  }
  tighten(log_dir, true);
  tighten(log_dir / "zorvane.log", false);
}

}  // namespace zorvane::desktop
