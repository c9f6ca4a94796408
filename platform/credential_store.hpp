// The user's credential store: small secret values (keys, tokens) kept by the desktop's keyring
// under named entries. One store is one service name; the desktop derives it from the data
// directory, so two data directories never share an entry.
//
// Values are bytes; they pass through SecretBytes so that every copy is wiped when dropped. A
// failure is the backend's text. Implementations are thread-safe; calls may block briefly (the
// keyring is another process), so async code calls them from the blocking pool.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "proto/secret.hpp"

namespace zorvane::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's bytes; none when there is no such entry; the backend's text when it failed.
  [[nodiscard]] virtual tl::expected<std::optional<SecretBytes>, std::string> read(std::string_view entry) = 0;
  // Creates or replaces the entry.
  [[nodiscard]] virtual tl::expected<void, std::string> write(std::string_view entry,
                                                              std::span<const std::uint8_t> value) = 0;
  // Deletes the entry; deleting an entry that does not exist succeeds.
  [[nodiscard]] virtual tl::expected<void, std::string> remove(std::string_view entry) = 0;
};

}  // namespace zorvane::platform
