// The process's log file, "zorvane.log" in the log directory.
//
// Every line is "[{ms}] [{LEVEL}] {message}" and one LF: the wall-clock milliseconds since the
// Unix epoch (0 before 1970), the level word and the message byte for byte (line breaks inside it
// are not escaped). Lines logged before open_log_file succeeds are dropped; there is no console
// output, rotation or size limit.
//
// Each line is one complete write(2) under one process-wide lock, with no user-space buffer, so
// lines never interleave and a line logged just before a crash is in the file. The clock read and
// the formatting happen outside the lock.
//
// Messages are expected to be valid UTF-8 and are written as given.
//
// Never log secrets (keys, tokens, recovery codes, clipboard contents): the file is plain text.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/mutex.hpp"

namespace zorvane::base {

enum class LogLevel : std::uint8_t { Info, Warn, Error };

// "INFO", "WARN" or "ERROR".
[[nodiscard]] std::string_view log_level_text(LogLevel level) noexcept;

// "[{unix_ms}] [{LEVEL}] {message}\n".
[[nodiscard]] std::string format_log_line(std::uint64_t unix_ms, LogLevel level, std::string_view message);

// One log file: a set-once slot for the open file and the lock of its writes. The process has one
// (behind log_line and open_log_file); tests make their own.
class LogFile {
 public:
  static constexpr std::string_view kFileName = "zorvane.log";

  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Creates the directory (with its parents) and opens "zorvane.log" in it for appending; existing
  // content stays. Returns the file's path, or "failed to create log dir '{dir}': {reason}" /
  // "failed to open log file '{path}': {reason}". Once a file is open, a later call still opens and
  // returns its own path, but closes that file again: lines keep going to the first one.
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> open(const std::filesystem::path& dir);

  [[nodiscard]] bool is_open() const noexcept { return fd_.load(std::memory_order_acquire) >= 0; }

  // Appends a finished line with one complete write. Dropped when no file is open; a write error
  // loses the line silently and later lines are still tried. Never fails, never throws.
  void write(std::string_view line) noexcept;

  // Formats the line with the current time and writes it.
  void log(LogLevel level, std::string_view message) noexcept;

 private:
  std::atomic<int> fd_{-1};
  base::Mutex write_mu_;
};

// The process's log file. Called once by start-up; later calls keep the first file.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> open_log_file(const std::filesystem::path& dir);

// Appends one line to the process's log file. Any thread, any time (also before the file is open,
// when the line is dropped). Never fails.
void log_line(LogLevel level, std::string_view message) noexcept;

inline void log_info(std::string_view message) noexcept { log_line(LogLevel::Info, message); }
inline void log_warn(std::string_view message) noexcept { log_line(LogLevel::Warn, message); }
inline void log_error(std::string_view message) noexcept { log_line(LogLevel::Error, message); }

}  // namespace zorvane::base
