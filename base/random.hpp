// Cryptographically secure random bytes for the whole system (libsodium's randombytes_buf, which
// reads the kernel's getrandom source). Safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace zorvane::base {

// Fills `out` with random bytes. Never fails: libsodium stops the process when the operating
// system has no random source, rather than hand out predictable bytes.
void random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace zorvane::base
