#include "desktop/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvane::desktop {

tl::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  auto tmp = target;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  auto fail = [&](int err) -> tl::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(std::string(std::strerror(err)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(std::string(std::strerror(err)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(std::string(std::strerror(err)));
  }
  return {};
}

}  // namespace zorvane::desktop
