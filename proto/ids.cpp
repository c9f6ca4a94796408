#include "proto/ids.hpp"

namespace zorvane::proto {

bool is_valid_id(std::string_view text) noexcept {
  if (text.size() != kIdLength) return false;
  if (text[0] > '7') return false;
  for (char c : text) {
    if (kIdAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace zorvane::proto
