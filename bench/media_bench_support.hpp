// What the media benchmarks share: the noise file set they upload and download.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"

namespace zorvane::bench {

// `total` noise bytes in `files` files under nested folders of `base` (partN/deepM/data.bin), the
// first one executable. The files in walk order.
inline std::vector<std::filesystem::path> noise_file_set(const std::filesystem::path& base, std::uint64_t total,
                                                         int files = 16) {
  std::vector<std::filesystem::path> out;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total / static_cast<std::uint64_t>(files) + 1));
  std::uint64_t left = total;
  for (int i = 0; i < files && left > 0; ++i) {
    const auto file = base / ("part" + std::to_string(i % 4)) / ("deep" + std::to_string(i)) / "data.bin";
    std::filesystem::create_directories(file.parent_path());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
    base::random_bytes(std::span<std::uint8_t>(bytes.data(), n));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
    left -= n;
    if (i == 0) std::filesystem::permissions(file, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    out.push_back(file);
  }
  return out;
}

}  // namespace zorvane::bench
