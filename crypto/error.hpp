// The error of every cryptographic operation. Malformed or oversized data is a nested
// proto::ProtoError (`Format`), carried on unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/error.hpp"

namespace zorvane::crypto {

using proto::ProtoError;

class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    DecryptionFailed,       // "decryption failed"
    ContentHashMismatch,    // "content hash mismatch"
    InvalidRecoveryCode,    // "invalid recovery code"
    Format,                 // "protocol format error: {}"
    PayloadEncoding,        // "payload encoding error"
    RandomnessUnavailable,  // "system randomness unavailable"
    InvalidPairingCode,     // "invalid pairing code"
    InvalidPublicKey,       // "invalid public key"
    KeyAgreementFailed,     // "key agreement failed"
    RevealMismatch,         // "pairing reveal does not match the commitment"
    PairingAborted,         // "pairing aborted"
    PairingState,           // "pairing state: {}"
    UnsupportedItemKind,    // "unsupported item kind"
  };

  // Any variant without a payload.
  constexpr CryptoError(Kind k) noexcept  // NOLINT: implicit on purpose, `return Kind::X;`
      : kind_(k), format_(ProtoError::invalid_base64()) {}
  // A format failure, converted unchanged.
  constexpr CryptoError(ProtoError e) noexcept  // NOLINT: implicit on purpose
      : kind_(Kind::Format), format_(e) {}

  // `reason` must be a string literal.
  [[nodiscard]] static constexpr CryptoError pairing_state(std::string_view reason) noexcept {
    CryptoError e(Kind::PairingState);
    e.reason_ = reason;
    return e;
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // Meaningful for Kind::Format only.
  [[nodiscard]] constexpr const ProtoError& format() const noexcept { return format_; }
  // Meaningful for Kind::PairingState only.
  [[nodiscard]] constexpr std::string_view reason() const noexcept { return reason_; }

  [[nodiscard]] std::string message() const;

  friend constexpr bool operator==(const CryptoError& a, const CryptoError& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == Kind::Format) return a.format_ == b.format_;
    if (a.kind_ == Kind::PairingState) return a.reason_ == b.reason_;
    return true;
  }
  friend constexpr bool operator==(const CryptoError& a, Kind k) noexcept {
    return a.kind_ == k;
  }

 private:
  Kind kind_;
  ProtoError format_;
  std::string_view reason_;
};

}  // namespace zorvane::crypto
