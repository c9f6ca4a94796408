// An in-memory credential store for tests: entries in a map, and calls told to fail.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/credential_store.hpp"

namespace zorvane::platform {

class MemoryCredentialStore final : public CredentialStore {
 public:
  // The failure text of an injected failure.
  static constexpr std::string_view kFailureText = "credential store unavailable";

  tl::expected<std::optional<SecretBytes>, std::string> read(std::string_view entry) override;
  tl::expected<void, std::string> write(std::string_view entry, std::span<const std::uint8_t> value) override;
  tl::expected<void, std::string> remove(std::string_view entry) override;

  // The next `count` calls of any kind fail with kFailureText (after them, calls succeed again).
  void fail_next(unsigned count);
  // Every read, write or delete fails from now on (true) or works again (false).
  void fail_always(bool on);
  // Every write fails, reads and deletes keep working.
  void fail_writes(bool on);

  // How many writes and deletes succeeded, to show that an operation changed nothing.
  [[nodiscard]] unsigned changes() const;
  [[nodiscard]] bool contains(std::string_view entry) const;

 private:
  bool should_fail(bool is_write);

  mutable std::mutex mu_;
  std::map<std::string, SecretBytes, std::less<>> entries_;
  unsigned fail_next_ = 0;
  bool fail_always_ = false;
  bool fail_writes_ = false;
  unsigned changes_ = 0;
};

}  // namespace zorvane::platform
