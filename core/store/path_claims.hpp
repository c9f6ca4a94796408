// Process-wide claims on paths, for work that must not run twice at once on the same folder (the
// LAN media announcement claims the data directory). A claim waits while another holds the same
// path; paths compare component by component, as the file system compares them (separators and
// letter case count). The list has its own mutex, never held while waiting.
#pragma once

#include <filesystem>

namespace zorvane::store {

class PathClaim {
 public:
  // Blocks until no other claim holds `path`, then holds it until the claim is dropped.
  explicit PathClaim(std::filesystem::path path);
  ~PathClaim();
  PathClaim(PathClaim&& other) noexcept;
  PathClaim& operator=(PathClaim&&) = delete;
  PathClaim(const PathClaim&) = delete;
  PathClaim& operator=(const PathClaim&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  bool held_ = false;
};

}  // namespace zorvane::store
