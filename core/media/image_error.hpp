// The error of capturing, reading or converting an image, reported by its code.
//
// The conventions of every layer's error type are in base/has_message.hpp. Every function
// here is pure and cannot fail; any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane {

// ---------------------------------------------------------------------------------------------
// ImageError: the error of capturing, reading or converting an image. It is reported by its code,
// which is also its display text.

struct ImageError {
  enum class Kind : std::uint8_t {
    TooLarge = 0,           // "too_large"
    InvalidImage = 1,       // "invalid_image"
    UnsupportedFormat = 2,  // "unsupported_format"
  };

  Kind kind = Kind::InvalidImage;

  constexpr ImageError() = default;
  constexpr ImageError(Kind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose

  [[nodiscard]] std::string_view code() const noexcept;
  [[nodiscard]] std::string message() const { return std::string(code()); }

  friend constexpr bool operator==(const ImageError&, const ImageError&) = default;
};

}  // namespace zorvane
