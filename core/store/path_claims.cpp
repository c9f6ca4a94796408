#include "core/store/path_claims.hpp"
#include "core/store/internal/connections.hpp"
#include "base/mutex.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace zorvane::store {

namespace {

struct Claims {
  base::Mutex mutex;
  std::condition_variable released;
  std::vector<std::filesystem::path> paths GUARDED_BY(mutex);
};

Claims& claims() {
  static Claims c;
  return c;
}

bool held(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

PathClaim::PathClaim(std::filesystem::path path) : path_(std::move(path)) {
  Claims& c = claims();
  base::MutexLock lock(c.mutex);
  c.released.wait(lock, [&]() REQUIRES(c.mutex) { return !held(c.paths, path_); });
  c.paths.push_back(path_);
  held_ = true;
}

PathClaim::PathClaim(PathClaim&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

PathClaim::~PathClaim() {
  if (!held_) return;
  Claims& c = claims();
  {
    base::MutexLock lock(c.mutex);
    std::erase(c.paths, path_);
  }
  c.released.notify_all();
}

}  // namespace zorvane::store
