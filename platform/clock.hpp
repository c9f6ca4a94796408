// The clocks the watcher reads: a monotonic one for its settling, retry and duplicate windows, and
// the wall clock for capture times. Tests substitute a manual clock (memory/manual_clock.hpp).
#pragma once

#include <chrono>
#include <cstdint>

namespace zorvane::platform {

class WatchClock {
 public:
  virtual ~WatchClock() = default;
  // Monotonic time since an arbitrary origin.
  [[nodiscard]] virtual std::chrono::nanoseconds monotonic() = 0;
  // Milliseconds since the Unix epoch; 0 when the clock reads before it.
  [[nodiscard]] virtual std::uint64_t wall_ms() = 0;
};

class SystemWatchClock final : public WatchClock {
 public:
  std::chrono::nanoseconds monotonic() override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  std::uint64_t wall_ms() override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
};

}  // namespace zorvane::platform
