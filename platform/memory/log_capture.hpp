// For tests: installs (once per process) a platform log hook that keeps the lines, so a test can
// check exactly which lines the watcher logged.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform_log.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

class LogCapture {
 public:
  // Installs the hook the first time and drops the lines kept so far.
  LogCapture() {
    static const bool installed = install_platform_log_hook([](std::string_view line) {
      base::MutexLock lock(state().mutex);
      state().lines.emplace_back(line);
      state().cv.notify_all();
    });
    (void)installed;  // the installation is the work; the flag only makes it run once
    (void)take();     // starts each capture empty
  }

  // Waits, at most `patience`, until `line` has been logged since the last take().
  [[nodiscard]] static bool wait_for(std::string_view line, std::chrono::milliseconds patience) {
    base::MutexLock lock(state().mutex);
    return state().cv.wait_for(lock, patience, [&] {
      const auto& lines = state().lines;
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  // The lines logged since the last call.
  [[nodiscard]] static std::vector<std::string> take() {
    base::MutexLock lock(state().mutex);
    return std::exchange(state().lines, {});
  }

 private:
  struct State {
    base::Mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines GUARDED_BY(mutex);
  };
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace zorvane::platform
