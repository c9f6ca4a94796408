// A fresh directory under the system's temporary folder for one test, removed with its content at
// the end. Header-only; tests only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvane::base::testing {

class TempDir {
 public:
  // The folder is named "zorvane-{area}-test-{pid}-{n}".
  explicit TempDir(std::string_view area) {
    static std::atomic<std::uint64_t> counter{0};
    path_ = std::filesystem::temp_directory_path() / ("zorvane-" + std::string(area) + "-test-" +
                                                      std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter.fetch_add(1)));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorvane::base::testing
