// HasMessage: anything with a display text (StoreError, CryptoError, PlatformError and every
// layer's error type), so that one layer can wrap another's error without knowing its type.
//
// Each error is a small value: a `kind` plus whatever that kind carries. `message()` gives the
// display text (lower-case, no final full stop, one line), which is also what reaches the log and,
// through the command errors, the web UI. A wrapped lower error keeps only its display text, so
// its own kind cannot be recovered from the wrapper.
//
// Carried texts are expected to be valid UTF-8: they are shown in the web UI through the JSON
// writer, which refuses invalid UTF-8. Text taken from outside (a server's answer, an OS error)
// should pass through utf8_lossy (base/utf8.hpp) first.
#pragma once

#include <concepts>
#include <string>

namespace zorvane {

template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

}  // namespace zorvane
