// Claims on paths, for work that must not run twice at once on the same folder or file (the LAN
// media announcement claims the data directory, a received file set its staging folder, a LAN
// blob transfer its partial file). The list of held claims belongs to one store
// (`Store::path_claims()`), so two stores in one process never wait for each other; a claim keeps
// the list alive. Paths compare
// component by component, as the file system compares them (separators and letter case count).
// The list has its own mutex, never held while waiting.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.hpp"

namespace zorvane::store {

class PathClaim;

// The paths claimed now.
class PathClaims {
 public:
  PathClaims() = default;
  PathClaims(const PathClaims&) = delete;
  PathClaims& operator=(const PathClaims&) = delete;

 private:
  friend class PathClaim;
  base::Mutex mutex_;
  std::condition_variable released_;
  std::vector<std::filesystem::path> paths_ GUARDED_BY(mutex_);
};

class PathClaim {
 public:
  // Blocks until no other claim in `claims` holds `path`, then holds it until the claim is dropped.
  PathClaim(std::shared_ptr<PathClaims> claims, std::filesystem::path path);
  // The claim of `path` when no other claim in `claims` holds it; none (at once) when one does.
  [[nodiscard]] static std::optional<PathClaim> try_claim(std::shared_ptr<PathClaims> claims,
                                                          std::filesystem::path path);
  ~PathClaim();
  PathClaim(PathClaim&& other) noexcept;
  // Gives back what this claim held, then takes over `other`'s.
  PathClaim& operator=(PathClaim&& other) noexcept;
  PathClaim(const PathClaim&) = delete;
  PathClaim& operator=(const PathClaim&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Gives the path back now; the claim then holds nothing. Idempotent.
  void release() noexcept;

 private:
  PathClaim(std::shared_ptr<PathClaims> claims, std::filesystem::path path, bool held) noexcept
      : claims_(std::move(claims)), path_(std::move(path)), held_(held) {}

  std::shared_ptr<PathClaims> claims_;
  std::filesystem::path path_;
  bool held_ = false;
};

}  // namespace zorvane::store
