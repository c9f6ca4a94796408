// Character classes the pairing and account records test, beside the shared UTF-8 primitives.
#pragma once

#include "base/utf8.hpp"

namespace zorvane::proto {

// C0 controls, DEL and C1 controls (below 32, or 127 to 159).
[[nodiscard]] constexpr bool is_control_char(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace zorvane::proto
