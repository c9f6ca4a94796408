// Incremental SHA-256 for the watcher's duplicate-text key.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zorvane::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;
};

}  // namespace zorvane::platform
