// One side of one pairing run: the new device (joiner) or the device already in the account
// (host). The relay between them only carries the sealed messages; a message that does not open
// leaves the session as it was, so a forged or garbled message cannot end the run, while a message
// that opens but is malformed, or differs from one already accepted, aborts it.
//
// A session has no lock of its own: its owner (the pairing run) serialises every call.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/error.hpp"
#include "crypto/p256.hpp"
#include "crypto/pairing.hpp"

namespace zorvane::crypto {

class PairingSession {
 public:
  // Joiner, account pairing: the claim's device digest is the credential digest. The code is
  // taken over (the caller's buffer is wiped by the move).
  [[nodiscard]] static tl::expected<PairingSession, CryptoError> start_claim_with_credential(
      PairingCode&& code, ShowMode mode, std::string_view name, std::string_view platform,
      const Key32& device_credential);
  // Joiner, LAN pairing: the device digest is given directly.
  [[nodiscard]] static tl::expected<PairingSession, CryptoError> start_claim(
      PairingCode&& code, ShowMode mode, std::string_view name, std::string_view platform,
      const Digest& device_digest);
  // Host.
  [[nodiscard]] static tl::expected<PairingSession, CryptoError> create(PairingCode&& code,
                                                                        ShowMode mode);

  PairingSession(PairingSession&&) noexcept;
  PairingSession& operator=(PairingSession&&) noexcept;
  PairingSession(const PairingSession&) = delete;
  PairingSession& operator=(const PairingSession&) = delete;
  ~PairingSession();

  [[nodiscard]] bool is_host() const noexcept;
  // A message that opened but did not read, or that differed from one accepted before, ended the
  // session for good: nothing opens after it. A message that merely did not open leaves it as it
  // was.
  [[nodiscard]] bool is_aborted() const noexcept;
  [[nodiscard]] const PairSessionId& session_id() const noexcept;
  [[nodiscard]] ShowMode mode() const noexcept;

  // Joiner. Each receiving step returns true when the message repeats one already accepted.
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> claim_bytes() const;
  [[nodiscard]] tl::expected<bool, CryptoError> open_answer_send_reveal(Bytes answer);
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> reveal_bytes() const;
  [[nodiscard]] tl::expected<AccountDelivery, CryptoError> open_delivery(Bytes delivery);
  [[nodiscard]] tl::expected<PeerDelivery, CryptoError> open_peer_delivery(Bytes delivery);

  // Host.
  [[nodiscard]] tl::expected<bool, CryptoError> open_claim_send_answer(Bytes claim);
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> answer_bytes() const;
  [[nodiscard]] tl::expected<bool, CryptoError> open_reveal(Bytes reveal);
  [[nodiscard]] tl::expected<std::string, CryptoError> joiner_name() const;
  [[nodiscard]] tl::expected<std::string, CryptoError> joiner_platform() const;
  [[nodiscard]] tl::expected<Digest, CryptoError> joiner_device_digest() const;
  // Both consume the session, which is wiped whether sealing succeeds or fails.
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> seal_delivery(
      const Key32& data_key, std::string_view account_id, std::string_view server_url,
      const std::optional<std::array<std::uint8_t, 32>>& fingerprint) &&;
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> seal_peer_delivery(
      const Key32& first, const Key32& second, Bytes payload) &&;

  // Both sides: valid once the answer (joiner) or the reveal (host) was accepted.
  [[nodiscard]] tl::expected<std::uint32_t, CryptoError> digits() const;
  [[nodiscard]] tl::expected<Key32, CryptoError> delivery_key() const;
  // After the user confirmed that both devices show the same digits.
  [[nodiscard]] tl::expected<void, CryptoError> confirm_digits();

 private:
  struct State;
  explicit PairingSession(std::unique_ptr<State> state) noexcept;
  [[nodiscard]] tl::expected<void, CryptoError> joiner_gate() const;
  [[nodiscard]] tl::expected<void, CryptoError> host_gate() const;
  // The gate, then the state that reads of this side need (answered, or revealed).
  [[nodiscard]] tl::expected<void, CryptoError> ready_gate() const;
  // Opens a delivery and reads it with `read`; a delivery that opens but does not read aborts.
  template <class Read>
  [[nodiscard]] auto open_delivery_with(Bytes delivery, bool peer, Read read)
      -> decltype(read(Bytes()));
  void abort() noexcept;
  void wipe() noexcept;

  std::unique_ptr<State> s_;
};

}  // namespace zorvane::crypto
