/*
 * Replaces small files through a temporary neighbour and uses the presence of an empty file as an
 * on/off marker. Markers are created through replace_file and removed with unlink, and a
 * process-wide countdown can make a chosen marker change fail.
 */
#include "desktop/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"

namespace zorvane::desktop {

tl::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  auto tmp = target;
  tmp += ".tmp";
  util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return tl::unexpected(std::string(std::strerror(errno)));
  // Takes the error by value, since closing and unlinking may change errno.
  auto fail = [&](int err) -> tl::expected<void, std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return tl::unexpected(std::string(std::strerror(err)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may take fewer bytes than asked; the next pass goes on from here.
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the target's name on incomplete data.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int err = fd.close(); err != 0) return fail(err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(std::string(std::strerror(err)));
  }
  return {};
}

namespace {
std::atomic<std::uint32_t> g_marker_fail_after{0};
}  // namespace

void fail_marker_write_after(std::uint32_t n) { g_marker_fail_after.store(n); }

tl::expected<void, std::string> set_marker_file(const std::filesystem::path& marker, bool present) {
  if (std::uint32_t n = g_marker_fail_after.load(); n != 0) {
    // With 2 stored, the first call proceeds and the second fails; 0 disables the countdown.
    g_marker_fail_after.store(n - 1);
    if (n == 1) return tl::unexpected(std::string("Permission denied"));
  }
  if (present) return replace_file(marker, "");
  // An absent marker is already the wanted state.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return tl::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace zorvane::desktop
