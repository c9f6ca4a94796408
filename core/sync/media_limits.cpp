/*
 * Works out the usable plaintext chunk and the item limit, then leaves the padding and sealing
 * arithmetic to the crypto layer.
 */
#include "core/sync/media_limits.hpp"

#include <algorithm>

#include "crypto/media.hpp"

namespace zorvane::sync {

std::optional<std::uint64_t> media_limits_from_info(const MediaServerInfo& info) noexcept {
  if (!info.info.has_feature("media-v1")) return std::nullopt;
  std::uint64_t chunk = kLargestChunk;
  if (info.max_chunk_bytes) {
    // 1,048,617 leaves 1,048,576. The comparison keeps a maximum below 41 from wrapping round in
    // the unsigned subtraction.
    chunk = *info.max_chunk_bytes > kChunkSealOverhead ? *info.max_chunk_bytes - kChunkSealOverhead : 0;
    chunk = std::min(chunk, kLargestChunk);
  }
  const std::uint64_t item_limit = info.max_item_media_bytes.value_or(kDefaultItemMediaLimit);
  if (chunk == 0 || item_limit < kChunkSealOverhead) return std::nullopt;
  return crypto::max_media_plain_len(item_limit, static_cast<std::uint32_t>(chunk));
}

}  // namespace zorvane::sync
