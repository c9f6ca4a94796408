// HasMessage: anything with a display text (StoreError, CryptoError, PlatformError and every
// layer's error type), so that one layer can wrap another's error without knowing its type.
#pragma once

#include <concepts>
#include <string>

namespace zorvane {

template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

}  // namespace zorvane
