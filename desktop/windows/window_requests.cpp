/*
 * Keeps two mutex-guarded values, a numbered page request and a phase, and returns copies so that
 * no caller reads them unlocked.
 */
#include "desktop/windows/window_requests.hpp"

#include <utility>

namespace zorvane::desktop {

std::optional<SettingsPageRequest> SettingsPageRequests::pending() const {
  base::MutexLock g(mutex_);
  return pending_;
}

SettingsPageRequest SettingsPageRequests::request(std::string page) {
  base::MutexLock g(mutex_);
  // The count never restarts, so after requests 1 and 2 a late ack(1) leaves 2 pending.
  pending_ = SettingsPageRequest{++seq_, std::move(page)};
  return *pending_;
}

void SettingsPageRequests::ack(std::uint64_t seq) {
  base::MutexLock g(mutex_);
  if (pending_ && pending_->seq == seq) pending_.reset();
}

std::optional<std::string> OnboardingPhase::get() const {
  base::MutexLock g(mutex_);
  return phase_;
}

bool OnboardingPhase::set(std::optional<std::string> phase,
                          const std::function<void(const std::optional<std::string>&)>& changed) {
  base::MutexLock g(mutex_);
  // An equal value, none over none included, announces nothing.
  if (phase_ == phase) return false;
  phase_ = std::move(phase);
  if (changed) changed(phase_);
  return true;
}

}  // namespace zorvane::desktop
