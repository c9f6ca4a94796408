/*
 * Formats log lines and appends them to a file with plain POSIX calls. log_line passes its message
 * to the one process-wide LogFile, where log checks for an open file, formats the line and hands
 * it to write. The descriptor in fd_ links open to the writers: it is -1 until the first
 * successful open and then stays the same until the destructor.
 */
#include "base/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/ids.hpp"
#include "base/mutex.hpp"

namespace zorvane::base {

namespace {

// Initialisation of a local static is thread-safe, so racing first callers end up sharing one
// LogFile.
LogFile& process_log() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static LogFile* const file = new LogFile();
  return *file;
}

}  // namespace

std::string_view log_level_text(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only for a value that is none of the enumerators, such as a cast integer.
  return "INFO";
}

std::string format_log_line(std::uint64_t unix_ms, LogLevel level, std::string_view message) {
  const std::string ms = std::to_string(unix_ms);
  const std::string_view lv = log_level_text(level);
  std::string line;
  // The 7 counts the fixed characters: "[", "] [", "] " and the LF, 1 + 3 + 2 + 1. For time 5,
  // Info and an empty message that gives 1 + 4 + 0 + 7 = 12 bytes.
  line.reserve(ms.size() + lv.size() + message.size() + 7);
  line.append("[").append(ms).append("] [").append(lv).append("] ").append(message).push_back('\n');
  return line;
}

LogFile::~LogFile() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

tl::expected<std::filesystem::path, std::string> LogFile::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected("failed to create log dir '" + dir.string() + "': " + ec.message());
  const std::filesystem::path path = dir / kFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved first because building the message may allocate and overwrite errno.
    const int err = errno;
    return tl::unexpected("failed to open log file '" + path.string() + "': " +
                          std::system_category().message(err));
  }
  int expected = -1;
  // If descriptor 5 is already stored, a second call that opened 6 fails the exchange and closes
  // 6.
  if (!fd_.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) ::close(fd);
  return path;
}

void LogFile::write(std::string_view line) noexcept {
  // Reading fd_ before taking the lock is enough, as a stored descriptor is not replaced while the
  // object lives.
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  base::MutexLock lock(write_mu_);
  const char* p = line.data();
  std::size_t left = line.size();
  // A write may take only part of the line: after 60 of 100 bytes, the next pass sends the
  // remaining 40. A signal that interrupts it before any byte is written leads to a retry.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // No progress and no error: stop here instead of looping forever under the lock.
    if (n == 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void LogFile::log(LogLevel level, std::string_view message) noexcept {
  if (!is_open()) return;
  try {
    write(format_log_line(static_cast<std::uint64_t>(now_ms()), level, message));
  } catch (...) {
    // Only an allocation failure can get here; the line is lost, as a failed write would be.
  }
}

tl::expected<std::filesystem::path, std::string> open_log_file(const std::filesystem::path& dir) {
  return process_log().open(dir);
}

void log_line(LogLevel level, std::string_view message) noexcept { process_log().log(level, message); }

}  // namespace zorvane::base
