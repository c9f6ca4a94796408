// An in-memory credential store for tests: entries in a map, and calls told to fail, to answer
// "locked", to time out, or to block until released, so that callers can be shown to survive a
// keyring that is slow, locked or gone. Nothing here sleeps: a time-out answers at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/credential_store.hpp"
#include "base/mutex.hpp"

namespace zorvane::platform {

class MemoryCredentialStore final : public CredentialStore {
 public:
  // The failure texts of injected answers.
  static constexpr std::string_view kFailureText = "credential store unavailable";
  static constexpr std::string_view kLockedText = "the keyring is locked";
  static constexpr std::string_view kTimedOutText = "the keyring did not answer in time";
  static constexpr std::string_view kShutDownText = "the keyring call was abandoned at quit";

  tl::expected<std::optional<SecretBytes>, CredentialError> read(std::string_view entry) override;
  tl::expected<void, CredentialError> write(std::string_view entry, std::span<const std::uint8_t> value) override;
  tl::expected<void, CredentialError> remove(std::string_view entry) override;
  // Releases the blocked calls with ShutDown and fails every later call with it.
  void shut_down() noexcept override;

  // The next `count` calls of any kind fail with kFailureText (after them, calls succeed again).
  void fail_next(unsigned count);
  // Every read, write or delete fails from now on (true) or works again (false).
  void fail_always(bool on);
  // Every write fails, reads and deletes keep working.
  void fail_writes(bool on);
  // Every call answers Locked (true), as a locked collection does, or works again (false).
  void answer_locked(bool on);
  // Every call answers TimedOut at once (true), as a service that never answers does after the
  // deadline, or works again (false).
  void time_out(bool on);

  // From hold() on, every call (or only those on `only_entry`) waits, holding nothing of the
  // caller's, until release() or shut_down(); after release() the calls go on as told by the modes
  // above.
  void hold(std::string_view only_entry = {});
  void release();
  // Waits until at least `count` calls are blocked by hold(); false after `limit` (a test's guard
  // against a hang, not a measured time).
  [[nodiscard]] bool wait_for_blocked(unsigned count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  [[nodiscard]] unsigned blocked() const;

  // How many calls of any kind arrived (answered or not), to show how often a caller asked.
  [[nodiscard]] unsigned calls() const;
  // How many writes and deletes succeeded, to show that an operation changed nothing.
  [[nodiscard]] unsigned changes() const;
  [[nodiscard]] bool contains(std::string_view entry) const;

 private:
  // Waits out hold(), then gives the injected failure of this call, if any. Takes `lock` held.
  std::optional<CredentialError> enter(base::MutexLock& lock, std::string_view entry, bool is_write) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, SecretBytes, std::less<>> entries_ GUARDED_BY(mu_);
  unsigned fail_next_ GUARDED_BY(mu_) = 0;
  bool fail_always_ GUARDED_BY(mu_) = false;
  bool fail_writes_ GUARDED_BY(mu_) = false;
  bool locked_ = false;
  bool time_out_ = false;
  bool held_ = false;
  std::string held_entry_;
  bool shut_down_ = false;
  unsigned blocked_ = 0;
  unsigned calls_ = 0;
  unsigned changes_ = 0;
};

}  // namespace zorvane::platform
