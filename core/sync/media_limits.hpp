// The largest image or file set that cloud sync with a server can carry, from what the server's
// /v0/info says of its media limits. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sync/server_records.hpp"

namespace zorvane::sync {

inline constexpr std::uint64_t kLargestChunk = 4'194'304;        // 4 MiB
inline constexpr std::uint64_t kDefaultItemMediaLimit = 67'108'864;  // 64 MiB, when the server names none
inline constexpr std::uint64_t kChunkSealOverhead = 41;

// None when the server does not offer "media-v1" or nothing fits: the chunk size is
// max_chunk_bytes less the sealing overhead (none sent: 4 MiB; capped at 4 MiB), the item limit
// max_item_media_bytes (none sent: 64 MiB); the answer is the largest plaintext whose padded,
// chunked and sealed form fits the item limit.
[[nodiscard]] std::optional<std::uint64_t> media_limits_from_info(const MediaServerInfo& info) noexcept;

}  // namespace zorvane::sync
