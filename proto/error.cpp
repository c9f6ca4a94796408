#include "proto/error.hpp"

namespace zorvane::proto {

std::string ProtoError::message() const {
  switch (kind_) {
    case Kind::InvalidBase64:
      return "invalid base64url";
    case Kind::InvalidLength:
      return "invalid length: expected " + std::to_string(a_) + ", got " + std::to_string(b_);
    case Kind::InvalidEnvelope:
      return "invalid envelope: " + std::string(text_);
    case Kind::UnsupportedVersion:
      return "unsupported envelope version " + std::to_string(version());
    case Kind::TooLarge:
      return "too large: " + std::string(text_);
    case Kind::Invalid:
      return "invalid " + std::string(text_);
  }
  return "invalid data";
}

}  // namespace zorvane::proto
