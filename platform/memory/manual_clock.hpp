// A clock that moves only when told to, for exact timing tests without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.hpp"

namespace zorvane::platform {

class ManualClock final : public WatchClock {
 public:
  explicit ManualClock(std::uint64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}

  std::chrono::nanoseconds monotonic() override {
    return std::chrono::nanoseconds(monotonic_ns_.load());
  }
  std::uint64_t wall_ms() override { return wall_ms_.load(); }

  // Moves both clocks on.
  void advance(std::chrono::nanoseconds by) {
    monotonic_ns_ += by.count();
    wall_ms_ += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
  }
  void advance_ms(std::uint64_t ms) { advance(std::chrono::milliseconds(ms)); }

 private:
  std::atomic<std::int64_t> monotonic_ns_{0};
  std::atomic<std::uint64_t> wall_ms_;
};

}  // namespace zorvane::platform
