/*
 * Computes retry delays and tracks running downloads: begin adds an item and hands out a guard,
 * whose destructor removes it and stores any failure.
 */
#include "core/sync/release_guards.hpp"
#include "base/mutex.hpp"

#include <limits>

namespace zorvane::sync {

std::chrono::milliseconds backoff_delay(const SyncConfig& config, std::uint32_t attempt) noexcept {
  const auto cap = config.retry_cap.count();
  const auto base = config.retry_base.count();
  if (base <= 0) return std::chrono::milliseconds(0);
  // Attempts above 20 use the same shift, which keeps it below the width of the type.
  const unsigned shift = attempt < 20 ? attempt : 20;
  // base << shift overflows exactly when base exceeds max >> shift.
  if (base > (std::numeric_limits<std::chrono::milliseconds::rep>::max() >> shift)) return config.retry_cap;
  const auto d = base << shift;
  return std::chrono::milliseconds(d < cap ? d : cap);
}

std::optional<DownloadRegistry::TransferGuard> DownloadRegistry::begin(const std::string& item_id) {
  base::MutexLock lock(mu_);
  // A second guard for the same item would remove the first one's entry when dropped.
  if (!running_.insert(item_id).second) return std::nullopt;
  return TransferGuard(shared_from_this(), item_id);
}

bool DownloadRegistry::running(const std::string& item_id) const {
  base::MutexLock lock(mu_);
  return running_.count(item_id) != 0;
}

std::optional<std::string> DownloadRegistry::last_failure(const std::string& item_id) const {
  base::MutexLock lock(mu_);
  auto it = failures_.find(item_id);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

DownloadRegistry::TransferGuard::~TransferGuard() {
  // begin moves a temporary guard into its result while holding mu_; without this return, its
  // destructor would lock mu_ again.
  if (!registry_) return;  // moved from
  base::MutexLock lock(registry_->mu_);
  registry_->running_.erase(item_id_);
  if (failure_) registry_->failures_.insert_or_assign(item_id_, std::move(*failure_));
}

}  // namespace zorvane::sync
