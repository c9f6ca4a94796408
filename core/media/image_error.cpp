/*
 * Maps an image error's kind to its text code; a value outside the enum falls through to
 * invalid_image.
 */
#include "core/media/image_error.hpp"

namespace zorvane {

std::string_view ImageError::code() const noexcept {
  switch (kind) {
    case Kind::TooLarge: return "too_large";
    case Kind::InvalidImage: return "invalid_image";
    case Kind::UnsupportedFormat: return "unsupported_format";
  }
  return "invalid_image";
}

}  // namespace zorvane
