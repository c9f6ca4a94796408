#include "base/random.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace zorvane::base {

namespace {

// sodium_init is thread-safe and idempotent; the static makes it run once per process.
void ensure_sodium() noexcept {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("zorvane: libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;  // the initialiser above is the work; the flag only makes it run once
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace zorvane::base
