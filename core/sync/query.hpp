// The query of a sync-server request: (name, value) pairs encoded as an
// application/x-www-form-urlencoded query in the order given.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zorvane::sync {

// "after=12&limit=500": each name and value percent-encoded by the form rules (ASCII letters,
// digits and "*-._" kept, a blank as "+", every other byte as %XX in upper case), pairs joined by
// "&". No leading "?".
[[nodiscard]] std::string encode_query(std::span<const std::pair<std::string_view, std::string_view>> pairs);

}  // namespace zorvane::sync
