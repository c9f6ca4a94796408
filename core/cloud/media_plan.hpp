#pragma once
// The upload plan of an image: its wire record sealed for the server, carrying in its sealed
// payload the manifest (a random media key, the cut into padded chunks with their blob ids, the
// digests of the content). Made once per upload and kept in the row; every later pass opens it and
// seals each chunk again from the local file just before it is sent. Blocking; any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/store/store.hpp"
#include "core/sync/server_records.hpp"
#include "crypto/keys.hpp"
#include "crypto/media.hpp"
#include "proto/sync_item.hpp"

namespace zorvane::cloud {

// The largest image another device accepts (its exact length); larger ones stay on this device.
inline constexpr std::uint64_t kMaxSyncedImageBytes = 0x2000000;  // 32 MiB

// What planning derives from the server's media limits: the chunk size (max_chunk_bytes less the
// 41 bytes of sealing, 0 below that, at most 4 MiB; 4 MiB when the server names none) and the item
// byte limit (max_item_media_bytes, else 64 MiB).
struct PlanLimits {
  std::uint32_t chunk_size = 0;
  std::uint64_t item_limit = 0;
};
[[nodiscard]] PlanLimits plan_limits(const sync::MediaServerInfo* info) noexcept;

// Whether a plan of `len` bytes fits: a valid cut and padded_len + 41 per chunk within the limit.
[[nodiscard]] std::optional<crypto::MediaPlan> fitting_plan(std::uint64_t len, const PlanLimits& limits) noexcept;

// Plans and seals an image item. None: the item cannot be planned as it stands (gone, its file
// gone, no valid cut, over the item limit, or over what receivers accept). Errors: the store's;
// InvalidArgument "invalid image for media sync" for a file whose length differs from the item's
// size, an undecodable image or thumbnail, no randomness or a sealing failure.
// The image is decoded once: its pixels give the digest and, when none is stored yet, the item's
// thumbnail, which is kept as Store::ensure_thumbnail keeps it. With `image`, a sealed plan leaves
// there the image file's bytes it was made from.
[[nodiscard]] store::StoreResult<std::optional<proto::SyncItem>> seal_item_media(
    store::Store& store, const crypto::ItemKeys& keys, std::string_view item_id, std::string_view device_id,
    const PlanLimits& limits, std::vector<std::uint8_t>* image = nullptr);

}  // namespace zorvane::cloud
