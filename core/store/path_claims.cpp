/*
 * Holds a path by keeping it in a shared list: the constructor sleeps until the path is absent and
 * then adds it, try_claim makes the same check once, and release takes it out and wakes the
 * sleepers. held_ marks the object that owes the release, and moves pass it on, so a path is taken
 * out once.
 */
#include "core/store/path_claims.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace zorvane::store {

namespace {

bool held(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

PathClaim::PathClaim(std::shared_ptr<PathClaims> claims, std::filesystem::path path)
    : claims_(std::move(claims)), path_(std::move(path)) {
  PathClaims& c = *claims_;
  base::MutexLock lock(c.mutex_);
  c.released_.wait(lock, [&]() REQUIRES(c.mutex_) { return !held(c.paths_, path_); });
  c.paths_.push_back(path_);
  held_ = true;
}

std::optional<PathClaim> PathClaim::try_claim(std::shared_ptr<PathClaims> claims, std::filesystem::path path) {
  {
    base::MutexLock lock(claims->mutex_);
    if (held(claims->paths_, path)) return std::nullopt;
    claims->paths_.push_back(path);
  }
  return PathClaim(std::move(claims), std::move(path), true);
}

PathClaim::PathClaim(PathClaim&& other) noexcept
    : claims_(std::move(other.claims_)), path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

PathClaim& PathClaim::operator=(PathClaim&& other) noexcept {
  if (this != &other) {
    release();
    claims_ = std::move(other.claims_);
    path_ = std::move(other.path_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

PathClaim::~PathClaim() { release(); }

void PathClaim::release() noexcept {
  if (!std::exchange(held_, false)) return;
  {
    base::MutexLock lock(claims_->mutex_);
    std::erase(claims_->paths_, path_);
  }
  // Waiters for different paths share one condition variable, so waking a single one could reach a
  // thread whose path is still held and leave the right one asleep.
  claims_->released_.notify_all();
}

}  // namespace zorvane::store
