/*
 * Simulates a keyring whose answers a test can steer. Read, write and remove each take mu_ and go
 * through enter() first, which may block the call and then decides whether it fails; the map is
 * touched only when enter() returns nothing. The test's switches set flags under the same mutex.
 * One condition variable carries news both ways: to held calls on release or shut-down, and to a
 * test waiting for calls to block.
 */
#include "platform/memory/memory_credential_store.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

namespace {
CredentialError failure(CredentialFailure kind, std::string_view text) { return {kind, std::string(text)}; }
}  // namespace

// The checks run in a fixed order: shut-down beats locked, locked beats timed out, and all three
// beat plain failures. The fail_next_ count is used up only by a call that gets as far as the last
// check: after fail_next(2) and answer_locked(true), calls answer Locked and the count stays at 2.
std::optional<CredentialError> MemoryCredentialStore::enter(base::MutexLock& lock, std::string_view entry,
                                                            bool is_write) {
  ++calls_;
  const bool holds = held_ && (held_entry_.empty() || entry == held_entry_);
  if (holds && !shut_down_) {
    ++blocked_;
    // Wakes wait_for_blocked(), which waits on the same condition variable for the new count.
    cv_.notify_all();
    // The wait gives up mu_, so other calls, release() and shut_down() can get in meanwhile. The
    // modes are looked at only afterwards, so one switched on during the hold still decides this
    // call's answer.
    cv_.wait(lock, [&]() REQUIRES(mu_) { return !held_ || shut_down_; });
    --blocked_;
  }
  if (shut_down_) return failure(CredentialFailure::ShutDown, kShutDownText);
  if (locked_) return failure(CredentialFailure::Locked, kLockedText);
  if (time_out_) return failure(CredentialFailure::TimedOut, kTimedOutText);
  if (fail_always_ || (is_write && fail_writes_)) return failure(CredentialFailure::Failed, kFailureText);
  if (fail_next_ > 0) {
    --fail_next_;
    return failure(CredentialFailure::Failed, kFailureText);
  }
  return std::nullopt;
}

tl::expected<std::optional<SecretBytes>, CredentialError> MemoryCredentialStore::read(std::string_view entry) {
  base::MutexLock lock(mu_);
  if (auto e = enter(lock, entry, false)) return tl::unexpected(std::move(*e));
  auto it = entries_.find(entry);
  // An absent entry is a success holding an empty optional, which callers can tell apart from a
  // failure.
  if (it == entries_.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(it->second);
}

tl::expected<void, CredentialError> MemoryCredentialStore::write(std::string_view entry,
                                                                 std::span<const std::uint8_t> value) {
  base::MutexLock lock(mu_);
  if (auto e = enter(lock, entry, true)) return tl::unexpected(std::move(*e));
  entries_.insert_or_assign(std::string(entry), SecretBytes(value.begin(), value.end()));
  ++changes_;
  return {};
}

// Passes is_write as true, so fail_writes(true) stops removals too. Removing an absent entry
// succeeds but does not count as a change.
tl::expected<void, CredentialError> MemoryCredentialStore::remove(std::string_view entry) {
  base::MutexLock lock(mu_);
  if (auto e = enter(lock, entry, true)) return tl::unexpected(std::move(*e));
  if (auto it = entries_.find(entry); it != entries_.end()) {
    entries_.erase(it);
    ++changes_;
  }
  return {};
}

void MemoryCredentialStore::shut_down() noexcept {
  {
    base::MutexLock lock(mu_);
    shut_down_ = true;
  }
  cv_.notify_all();
}

void MemoryCredentialStore::fail_next(unsigned count) {
  base::MutexLock lock(mu_);
  fail_next_ = count;
}
void MemoryCredentialStore::fail_always(bool on) {
  base::MutexLock lock(mu_);
  fail_always_ = on;
}
void MemoryCredentialStore::fail_writes(bool on) {
  base::MutexLock lock(mu_);
  fail_writes_ = on;
}
void MemoryCredentialStore::answer_locked(bool on) {
  base::MutexLock lock(mu_);
  locked_ = on;
}
void MemoryCredentialStore::time_out(bool on) {
  base::MutexLock lock(mu_);
  time_out_ = on;
}

void MemoryCredentialStore::hold(std::string_view only_entry) {
  base::MutexLock lock(mu_);
  held_ = true;
  held_entry_ = std::string(only_entry);
}
void MemoryCredentialStore::release() {
  {
    base::MutexLock lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}
bool MemoryCredentialStore::wait_for_blocked(unsigned count, std::chrono::milliseconds limit) {
  base::MutexLock lock(mu_);
  // The condition is tested before any waiting, so calls that blocked earlier are counted too.
  return cv_.wait_for(lock, limit, [&]() REQUIRES(mu_) { return blocked_ >= count; });
}
unsigned MemoryCredentialStore::blocked() const {
  base::MutexLock lock(mu_);
  return blocked_;
}

unsigned MemoryCredentialStore::calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}
unsigned MemoryCredentialStore::changes() const {
  base::MutexLock lock(mu_);
  return changes_;
}
bool MemoryCredentialStore::contains(std::string_view entry) const {
  base::MutexLock lock(mu_);
  return entries_.find(entry) != entries_.end();
}

}  // namespace zorvane::platform
