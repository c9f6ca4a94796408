// The pairing exchange's key schedule and message layouts: the keys derived from the pairing
// code, the associated data of each sealed message, the claim and answer bodies, the commitment,
// message hashes and transcript, the six digits and the delivery key, and the two deliveries.
//
// Integers are big-endian. Every message is a sealed envelope with a fresh random nonce.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "crypto/envelope.hpp"
#include "crypto/error.hpp"
#include "crypto/p256.hpp"
#include "crypto/primitives.hpp"
#include "proto/pairing_code.hpp"
#include "proto/secret.hpp"

namespace zorvane::crypto {

using proto::PairingCode;

// Which device showed the code; both sides of a run use the same value.
enum class ShowMode : std::uint8_t { ExistingShows = 0, NewShows = 1 };
// new device to existing device, or back.
enum class PairSender : std::uint8_t { N2E = 0, E2N = 1 };
enum class PairMessageKind : std::uint8_t { Claim = 2, Answer = 3, Reveal = 4, Delivery = 7 };

inline constexpr std::size_t kPairSessionIdBytes = 16;
inline constexpr std::size_t kPairNonceBytes = 32;
inline constexpr std::size_t kAnswerBodyBytes = kP256PublicKeyBytes + kPairNonceBytes;  // 97
inline constexpr std::size_t kClaimBodyFixedBytes = 131;  // key, nonce, device digest, name length
inline constexpr std::size_t kMaxPairMessageBytes = 4096;
inline constexpr std::size_t kMaxPeerDeliveryBytes = 0x80000;
inline constexpr std::string_view kPeerDeliveryAadExtra = "clip/v0/pair-peer-deliver";

using PairSessionId = std::array<std::uint8_t, kPairSessionIdBytes>;
using AnswerBody = Secret<kAnswerBodyBytes>;

// The keys derived from the 12 code bytes.
struct PairKeys {
  PairSessionId session_id{};
  Key32 n2e;  // seals claim and reveal
  Key32 e2n;  // seals the answer
  Key32 sas;  // keys the six digits
};

[[nodiscard]] PairKeys derive_pair_keys(const PairingCode& code);
[[nodiscard]] PairSessionId derive_pair_session_id(const PairingCode& code);

// "clip/v0/pair-aad", 1, mode + 1, sender + 1, kind, session id, extra.
[[nodiscard]] std::vector<std::uint8_t> pair_aad(ShowMode mode, PairSender sender,
                                                 PairMessageKind kind, const PairSessionId& sid,
                                                 Bytes extra = {});

[[nodiscard]] Digest pair_commitment(Bytes claim_body);
[[nodiscard]] Digest pair_message_hash(std::uint8_t kind, Bytes plaintext);
[[nodiscard]] Digest pair_transcript_hash(ShowMode mode, const PairSessionId& sid,
                                          const Digest& commitment, Bytes answer_body,
                                          Bytes claim_body);
// Below 1,000,000; shown as six digits with leading zeros.
[[nodiscard]] std::uint32_t pair_sas_digits(const Key32& sas_key, const Digest& transcript);
[[nodiscard]] Key32 derive_pair_deliver_key(const Key32& shared_secret, const PairingCode& code,
                                            const Digest& transcript);
// SHA-256 of "clip/v0/device-cred" and the credential (the account pairing's device digest).
[[nodiscard]] Digest credential_digest(const Key32& device_credential);

// Copies a key out into a buffer of its own (wiped when dropped).
[[nodiscard]] SecretBytes key_to_vec(const Key32& key);

// A forward-only reader over a plaintext.
struct ByteCursor {
  Bytes data;
  std::size_t pos = 0;

  [[nodiscard]] std::size_t remaining() const noexcept { return data.size() - pos; }
  [[nodiscard]] std::optional<Bytes> take(std::size_t n) noexcept;
};

// Takes `len` bytes as UTF-8 text; PayloadEncoding when fewer remain or they are not UTF-8.
[[nodiscard]] tl::expected<std::string, CryptoError> read_utf8_field(ByteCursor& cursor,
                                                                     std::size_t len);

// What the new device commits to and later reveals.
struct ClaimBodyFields {
  P256PublicKey public_key{};
  std::array<std::uint8_t, kPairNonceBytes> nonce{};
  Digest device_digest{};
  std::string name;
  std::string platform;
};

// Checks name and platform first (their ProtoErrors as Format).
[[nodiscard]] tl::expected<SecretBytes, CryptoError> build_claim_body(const ClaimBodyFields& f);
// Any shortfall, excess or invalid UTF-8 is PayloadEncoding; then the name and platform checks,
// then the public key check (InvalidPublicKey).
[[nodiscard]] tl::expected<ClaimBodyFields, CryptoError> read_claim_body(Bytes body);

// The account delivery's contents: what the new device needs to join the account.
struct AccountDelivery {
  Key32 data_key;
  std::string account_id;
  std::string server_url;
  std::optional<std::array<std::uint8_t, 32>> fingerprint;
};

// Checks the account id (Invalid "account id") and the server URL, then writes the plaintext.
[[nodiscard]] tl::expected<SecretBytes, CryptoError> write_account_delivery(
    const AccountDelivery& d);
// Any malformation is PayloadEncoding.
[[nodiscard]] tl::expected<AccountDelivery, CryptoError> read_account_delivery(Bytes plain);

// The LAN pairing's delivery: two 32-byte values and a payload.
struct PeerDelivery {
  Key32 first;
  Key32 second;
  std::vector<std::uint8_t> payload;
};

[[nodiscard]] tl::expected<SecretBytes, CryptoError> write_peer_delivery(const PeerDelivery& d);
[[nodiscard]] tl::expected<PeerDelivery, CryptoError> read_peer_delivery(Bytes plain);

}  // namespace zorvane::crypto

// The wire words of the pairing direction.
template <>
struct zorvane::json::EnumWords<zorvane::crypto::ShowMode> {
  static constexpr std::array words{
      std::pair{zorvane::crypto::ShowMode::ExistingShows, std::string_view("existing_shows")},
      std::pair{zorvane::crypto::ShowMode::NewShows, std::string_view("new_shows")},
  };
};
