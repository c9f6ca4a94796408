/*
 * Runs one descriptor through a fixed sequence: open, write loop, fsync, close, rename. The rename
 * comes last, so the target's name never refers to bytes that have yet to be flushed. Once the
 * open has succeeded, a failure at a later step goes through one lambda, which removes the
 * temporary and returns the step with its errno.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unique_fd.hpp"

namespace zorvane::base {

std::string_view file_write_step_name(FileWriteStep step) noexcept {
  switch (step) {
    case FileWriteStep::Create: return "create";
    case FileWriteStep::Write: return "write";
    case FileWriteStep::Flush: return "flush";
    case FileWriteStep::Close: return "close";
    case FileWriteStep::Rename: return "rename";
  }
  return "write";
}

tl::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         const FileWriteOptions& options) {
  std::filesystem::path tmp = options.temporary;
  if (tmp.empty()) {
    tmp = target;
    tmp += ".tmp";
  }
  const int how = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (options.fresh_temporary ? O_EXCL : O_TRUNC);
  UniqueFd fd(::open(tmp.c_str(), how, options.mode));
  if (!fd) return tl::unexpected(FileWriteError{FileWriteStep::Create, errno});
  // Takes the errno by value, because the cleanup calls may overwrite it.
  auto fail = [&](FileWriteStep step, int err) -> tl::expected<void, FileWriteError> {
    fd.reset();
    ::unlink(tmp.c_str());
    return tl::unexpected(FileWriteError{step, err});
  };
  std::size_t done = 0;
  // A write may be short: if 4 of 10 bytes are taken, the next call starts at offset 4 with 6
  // left. Empty input skips the loop and yields an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileWriteStep::Write, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(FileWriteStep::Flush, errno);
  if (const int err = fd.close(); err != 0) return fail(FileWriteStep::Close, err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(FileWriteStep::Rename, errno);
  return {};
}

}  // namespace zorvane::base
