// The user's credential store: small secret values (keys, tokens) kept by the desktop's keyring
// under named entries. One store is one service name; the desktop derives it from the data
// directory, so two data directories never share an entry.
//
// Values are bytes; they pass through SecretBytes so that every copy is wiped when dropped.
//
// A read has three answers, and callers must keep them apart:
//   - found: a value;
//   - absent: no value (std::nullopt): the keyring is reachable, unlocked, and holds no such entry;
//   - unavailable: a CredentialError. The keyring is locked, its prompt was dismissed, there is no
//     session bus or no secret service, it did not answer in time, the program is quitting, or any
//     other error of the service or the bus came back. The entry may well exist.
// Every failure of every call means "unavailable"; its kind says why, for the log and for tests.
// Only "absent" may lead a caller to make a new identity or credential, or to sign out.
//
// Threading: implementations are thread-safe. A call leaves the process and may take up to
// kCredentialCallDeadline (then it fails with TimedOut), so it never runs on the main thread nor
// while a lock of the history (its writer, a pooled read connection, the settings mutex) is held:
// async code calls it from the blocking pool with nothing held. Concurrent calls for one entry may
// wait for each other (one call per entry is in flight at a time).
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "proto/secret.hpp"

namespace zorvane::platform {

// How long one call may take before it fails with TimedOut.
inline constexpr std::chrono::seconds kCredentialCallDeadline{10};

// Why the keyring could not answer; every kind means "unavailable".
enum class CredentialFailure {
  Locked,     // the collection or the matching item is locked, or its unlock prompt was dismissed
  NoService,  // no session bus, or no secret service on it
  TimedOut,   // no answer within kCredentialCallDeadline
  ShutDown,   // abandoned because the program is quitting (see CredentialStore::shut_down)
  Failed,     // any other error of the service or the bus
};

struct CredentialError {
  CredentialFailure kind = CredentialFailure::Failed;
  std::string text;  // the backend's text

  // The text as callers show it.
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's bytes (found); none when the keyring holds no such entry (absent); an error when
  // the keyring could not answer (unavailable). Never unlocks anything and never waits for a prompt.
  [[nodiscard]] virtual tl::expected<std::optional<SecretBytes>, CredentialError> read(std::string_view entry) = 0;
  // Creates or replaces the entry. A locked keyring is a failure (Locked), never a silent success.
  [[nodiscard]] virtual tl::expected<void, CredentialError> write(std::string_view entry,
                                                                  std::span<const std::uint8_t> value) = 0;
  // Deletes the entry; deleting an entry that does not exist succeeds. A locked keyring fails.
  [[nodiscard]] virtual tl::expected<void, CredentialError> remove(std::string_view entry) = 0;

  // Abandons every call in flight (they return ShutDown soon) and fails every later call with
  // ShutDown at once. For the quit path: callable from any thread, never blocks, may be repeated.
  virtual void shut_down() noexcept {}
};

}  // namespace zorvane::platform
