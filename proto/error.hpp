// The error of malformed or oversized data, returned by every format check of the sync and
// pairing records. Cheap to copy: its texts are static.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::proto {

class ProtoError {
 public:
  enum class Kind : std::uint8_t {
    InvalidBase64,       // "invalid base64url"
    InvalidLength,       // "invalid length: expected {}, got {}"
    InvalidEnvelope,     // "invalid envelope: {}"
    UnsupportedVersion,  // "unsupported envelope version {}"
    TooLarge,            // "too large: {}"
    Invalid,             // "invalid {}"
  };

  [[nodiscard]] static constexpr ProtoError invalid_base64() noexcept {
    return ProtoError(Kind::InvalidBase64, {}, 0, 0);
  }
  [[nodiscard]] static constexpr ProtoError invalid_length(std::uint64_t expected,
                                                           std::uint64_t got) noexcept {
    return ProtoError(Kind::InvalidLength, {}, expected, got);
  }
  // `what` must be a string literal (or otherwise live for the whole program).
  [[nodiscard]] static constexpr ProtoError invalid_envelope(std::string_view what) noexcept {
    return ProtoError(Kind::InvalidEnvelope, what, 0, 0);
  }
  [[nodiscard]] static constexpr ProtoError unsupported_version(std::uint8_t version) noexcept {
    return ProtoError(Kind::UnsupportedVersion, {}, version, 0);
  }
  [[nodiscard]] static constexpr ProtoError too_large(std::string_view what) noexcept {
    return ProtoError(Kind::TooLarge, what, 0, 0);
  }
  [[nodiscard]] static constexpr ProtoError invalid(std::string_view what) noexcept {
    return ProtoError(Kind::Invalid, what, 0, 0);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The static text of InvalidEnvelope, TooLarge and Invalid; empty for the others.
  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }
  [[nodiscard]] constexpr std::uint64_t expected() const noexcept { return a_; }
  [[nodiscard]] constexpr std::uint64_t got() const noexcept { return b_; }
  [[nodiscard]] constexpr std::uint8_t version() const noexcept {
    return static_cast<std::uint8_t>(a_);
  }

  // The display text, e.g. "invalid length: expected 32, got 31".
  [[nodiscard]] std::string message() const;

  friend constexpr bool operator==(const ProtoError&, const ProtoError&) = default;

 private:
  constexpr ProtoError(Kind k, std::string_view text, std::uint64_t a, std::uint64_t b) noexcept
      : kind_(k), text_(text), a_(a), b_(b) {}

  Kind kind_;
  std::string_view text_;
  std::uint64_t a_;
  std::uint64_t b_;
};

}  // namespace zorvane::proto
