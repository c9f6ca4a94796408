// The credential store in the desktop's Secret Service keyring (libsecret). Each entry is one
// secret item of the schema "com.vantero.zorvane.credential" with the attributes "service" (this
// store's service name) and "entry"; its value is the raw bytes as an application/octet-stream
// secret. There is no fallback: when the keyring is unavailable every call fails with its text,
// and nothing is ever written to a plain file.
//
// Nothing is ever unlocked and no prompt is ever waited for: lookups search without unlocking, so
// a matching item that is locked, or a locked default collection, answers Locked (unavailable),
// never "absent"; a write or delete that would need an unlock answers Locked too. Without a session
// bus (DBUS_SESSION_BUS_ADDRESS unset and no $XDG_RUNTIME_DIR/bus) every call answers NoService at
// once and no bus is autolaunched. Each call runs libsecret's asynchronous operations on a main
// context of its own, on the calling thread, under kCredentialCallDeadline; shut_down() cancels the
// calls in flight. One call per entry is in flight at a time; the others wait for it (within the
// deadline).
#pragma once

#include <memory>
#include <string>

#include "platform/credential_store.hpp"

namespace zorvane::platform {

class SecretCredentialStore final : public CredentialStore {
 public:
  explicit SecretCredentialStore(std::string service);
  ~SecretCredentialStore() override;

  tl::expected<std::optional<SecretBytes>, CredentialError> read(std::string_view entry) override;
  tl::expected<void, CredentialError> write(std::string_view entry, std::span<const std::uint8_t> value) override;
  tl::expected<void, CredentialError> remove(std::string_view entry) override;
  void shut_down() noexcept override;

  [[nodiscard]] const std::string& service() const noexcept { return service_; }

  struct Calls;  // the calls in flight, the entries they hold, and the shutdown switch

 private:
  std::string service_;
  std::unique_ptr<Calls> calls_;
};

}  // namespace zorvane::platform
