// The credential store in the desktop's Secret Service keyring (libsecret). Each entry is one
// secret item of the schema "com.vantero.zorvane.credential" with the attributes "service" (this
// store's service name) and "entry"; its value is the raw bytes as an application/octet-stream
// secret. There is no fallback: when the keyring is unavailable every call fails with its text,
// and nothing is ever written to a plain file.
#pragma once

#include <string>

#include "platform/credential_store.hpp"

namespace zorvane::platform {

class SecretCredentialStore final : public CredentialStore {
 public:
  explicit SecretCredentialStore(std::string service) : service_(std::move(service)) {}

  tl::expected<std::optional<SecretBytes>, std::string> read(std::string_view entry) override;
  tl::expected<void, std::string> write(std::string_view entry, std::span<const std::uint8_t> value) override;
  tl::expected<void, std::string> remove(std::string_view entry) override;

  [[nodiscard]] const std::string& service() const noexcept { return service_; }

 private:
  std::string service_;
};

}  // namespace zorvane::platform
