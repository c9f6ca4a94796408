/*
 * Builds the readable text for a CryptoError from its kind, adding the nested format error's own
 * message or the stored pairing reason where the kind carries one.
 */
#include "crypto/error.hpp"

namespace zorvane::crypto {

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::DecryptionFailed:
      return "decryption failed";
    case Kind::ContentHashMismatch:
      return "content hash mismatch";
    case Kind::InvalidRecoveryCode:
      return "invalid recovery code";
    case Kind::Format:
      return "protocol format error: " + format_.message();
    case Kind::PayloadEncoding:
      return "payload encoding error";
    case Kind::RandomnessUnavailable:
      return "system randomness unavailable";
    case Kind::InvalidPairingCode:
      return "invalid pairing code";
    case Kind::InvalidPublicKey:
      return "invalid public key";
    case Kind::KeyAgreementFailed:
      return "key agreement failed";
    case Kind::RevealMismatch:
      return "pairing reveal does not match the commitment";
    case Kind::PairingAborted:
      return "pairing aborted";
    case Kind::PairingState:
      return "pairing state: " + std::string(reason_);
    case Kind::UnsupportedItemKind:
      return "unsupported item kind";
  }
  // The switch has no default, so a compiler can warn when a new Kind lacks a case; this line
  // serves a kind_ value outside the enumerators.
  return "crypto failure";
}

}  // namespace zorvane::crypto
