#include "platform/memory/memory_credential_store.hpp"

namespace zorvane::platform {

bool MemoryCredentialStore::should_fail(bool is_write) {
  if (fail_always_ || (is_write && fail_writes_)) return true;
  if (fail_next_ > 0) {
    --fail_next_;
    return true;
  }
  return false;
}

tl::expected<std::optional<SecretBytes>, std::string> MemoryCredentialStore::read(std::string_view entry) {
  std::lock_guard lock(mu_);
  if (should_fail(false)) return tl::unexpected(std::string(kFailureText));
  auto it = entries_.find(entry);
  if (it == entries_.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(it->second);
}

tl::expected<void, std::string> MemoryCredentialStore::write(std::string_view entry,
                                                             std::span<const std::uint8_t> value) {
  std::lock_guard lock(mu_);
  if (should_fail(true)) return tl::unexpected(std::string(kFailureText));
  entries_.insert_or_assign(std::string(entry), SecretBytes(value.begin(), value.end()));
  ++changes_;
  return {};
}

tl::expected<void, std::string> MemoryCredentialStore::remove(std::string_view entry) {
  std::lock_guard lock(mu_);
  if (should_fail(true)) return tl::unexpected(std::string(kFailureText));
  if (auto it = entries_.find(entry); it != entries_.end()) {
    entries_.erase(it);
    ++changes_;
  }
  return {};
}

void MemoryCredentialStore::fail_next(unsigned count) {
  std::lock_guard lock(mu_);
  fail_next_ = count;
}
void MemoryCredentialStore::fail_always(bool on) {
  std::lock_guard lock(mu_);
  fail_always_ = on;
}
void MemoryCredentialStore::fail_writes(bool on) {
  std::lock_guard lock(mu_);
  fail_writes_ = on;
}
unsigned MemoryCredentialStore::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}
bool MemoryCredentialStore::contains(std::string_view entry) const {
  std::lock_guard lock(mu_);
  return entries_.find(entry) != entries_.end();
}

}  // namespace zorvane::platform
