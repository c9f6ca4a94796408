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
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/temp_dir_test_support.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop::testing {

class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("desktop") {}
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
      (void)base::open_log_file(p);  // a log that cannot open fails the tests that read it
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
  // The messages (without time and level) since the offset, as "LEVEL message", without the LAN
  // runtime's lines: its group opens in the background at start-up and logs at any point among
  // the lines a test compares (all_messages_since keeps them).
  static std::vector<std::string> messages_since(std::uintmax_t offset) {
    std::vector<std::string> out;
    for (auto& m : all_messages_since(offset)) {
      const auto text = std::string_view(m).substr(m.find(' ') + 1);
      if (text.starts_with("peer: ") || text.starts_with("peer media: ")) continue;
      out.push_back(std::move(m));
    }
    return out;
  }
  static std::vector<std::string> all_messages_since(std::uintmax_t offset) {
    std::vector<std::string> out;
    for (const auto& l : lines_since(offset)) {
      auto close = l.find("] [");
      auto end = l.find("] ", close + 3);
      if (close == std::string::npos || end == std::string::npos) continue;
      out.push_back(l.substr(close + 3, end - close - 3) + " " + l.substr(end + 2));
    }
    return out;
  }
  // Whether the message was logged since the offset (LAN lines included).
  static bool contains(std::uintmax_t offset, const std::string& message) {
    for (const auto& m : all_messages_since(offset)) {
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

// Keeps an application's main thread busy from close() until open() (at the latest when the gate
// goes).
class MainThreadGate {
 public:
  MainThreadGate() = default;
  MainThreadGate(const MainThreadGate&) = delete;
  MainThreadGate& operator=(const MainThreadGate&) = delete;
  ~MainThreadGate() { open(); }

  // Returns once the main thread is held.
  void close(shell::App& app) {
    open();
    gate_ = std::promise<void>();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(app.run_on_main_thread([f = gate_.get_future().share(), entered]() mutable {
      entered->store(true);
      f.wait();
    }));
    closed_ = true;
    ASSERT_TRUE(eventually([&] { return entered->load(); }));
  }
  void open() {
    if (closed_) gate_.set_value();
    closed_ = false;
  }

 private:
  std::promise<void> gate_;
  bool closed_ = false;
};

}  // namespace zorvane::desktop::testing
