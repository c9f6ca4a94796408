// The id rule shared by items, devices, accounts, operations and media blobs.
#pragma once

#include <string_view>

namespace zorvane::proto {

// The id alphabet: upper-case Crockford base32 (no I, L, O or U).
inline constexpr std::string_view kIdAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kIdLength = 26;

// True for 26 characters of the id alphabet whose first is at most '7' (a 128-bit ULID's text).
[[nodiscard]] bool is_valid_id(std::string_view text) noexcept;

}  // namespace zorvane::proto
