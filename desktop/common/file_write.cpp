/*
 * Replaces files through base::write_file_atomically, giving failures as the system's error text,
 * and creates or removes marker files, with a countdown that lets tests make a chosen call fail.
 */
#include "desktop/common/file_write.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.hpp"

namespace zorvane::desktop {

tl::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  return base::write_file_atomically(target, bytes).map_error([](const base::FileWriteError& e) {
    return std::string(std::strerror(e.error));
  });
}

namespace {
std::atomic<std::uint32_t> g_marker_fail_after{0};
}  // namespace

void fail_marker_write_after(std::uint32_t n) { g_marker_fail_after.store(n); }

tl::expected<void, std::string> set_marker_file(const std::filesystem::path& marker, bool present) {
  if (std::uint32_t n = g_marker_fail_after.load(); n != 0) {
    // With n = 3, two calls lower the count to 2 and 1 and proceed as usual; the third stores 0
    // and fails.
    g_marker_fail_after.store(n - 1);
    if (n == 1) return tl::unexpected(std::string("Permission denied"));
  }
  if (present) return replace_file(marker, "");
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return tl::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace zorvane::desktop
