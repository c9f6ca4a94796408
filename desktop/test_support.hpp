// Fixtures of the desktop's tests: temporary folders, the process's log file (opened once per
// test process in a folder of its own) with a way to read what a test logged, and a bounded wait
// for a condition another thread makes true. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/log.hpp"
#include "core/util/temp_dir_test_support.hpp"

namespace zorvane::desktop::testing {

class TempDir : public util::testing::TempDir {
 public:
  TempDir() : util::testing::TempDir("desktop") {}
};

// The process's log, opened on first use in a folder kept for the whole test process. The program
// opens the log once per process, so every test that runs the entry logs into this folder.
class ProcessLog {
 public:
  static const std::filesystem::path& dir() {
    static const std::filesystem::path d = [] {
      auto p = std::filesystem::temp_directory_path() / ("zorvane-desktop-log-" + std::to_string(::getpid()));
      std::filesystem::remove_all(p);
      std::filesystem::create_directories(p);
      (void)util::open_log_file(p);  // a log that cannot open fails the tests that read it
      return p;
    }();
    return d;
  }
  static std::filesystem::path file() { return dir() / "zorvane.log"; }

  // Where the file ends now; lines_since() reads from here on.
  static std::uintmax_t mark() {
    std::error_code ec;
    auto n = std::filesystem::file_size(file(), ec);
    return ec ? 0 : n;
  }
  static std::vector<std::string> lines_since(std::uintmax_t offset) {
    std::ifstream in(file(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // The messages (without time and level) since the offset, as "LEVEL message".
  static std::vector<std::string> messages_since(std::uintmax_t offset) {
    std::vector<std::string> out;
    for (const auto& l : lines_since(offset)) {
      auto close = l.find("] [");
      auto end = l.find("] ", close + 3);
      if (close == std::string::npos || end == std::string::npos) continue;
      out.push_back(l.substr(close + 3, end - close - 3) + " " + l.substr(end + 2));
    }
    return out;
  }
  static bool contains(std::uintmax_t offset, const std::string& message) {
    for (const auto& m : messages_since(offset)) {
      if (m == message) return true;
    }
    return false;
  }
};

// Yields until `condition` holds; false after 20 seconds of real time (a test that hangs).
inline bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zorvane::desktop::testing
