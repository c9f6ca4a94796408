#pragma once
// Small checks the cloud media code uses on images and uploads. Pure functions (or one read of the
// store's memory); any thread.

#include <span>
#include <string_view>

#include "core/media/image.hpp"
#include "core/store/store_error.hpp"
#include "core/store/sync_state.hpp"
#include "crypto/keys.hpp"
#include "proto/media_manifest.hpp"

namespace zorvane::store {

class Store;

// True unless `expected` is exactly the 32-byte content hash of the image kind over the digest.
[[nodiscard]] bool image_hash_mismatch(const crypto::ItemKeys& keys, std::span<const std::uint8_t> expected,
                                       const media::PixelDigest& digest);
// InvalidArgument "invalid image for media sync".
[[nodiscard]] StoreError invalid_image_error();
// What the media sealing records for an image: "image/png" with its size.
[[nodiscard]] proto::MediaImage png_media_image(std::uint32_t width, std::uint32_t height);
// Whether an upload row's state is still under way: anything but exactly "failed" or "cleanup".
[[nodiscard]] bool upload_state_active(std::string_view state);
// Whether the sync state row is enabled and names the store's current sync session.
[[nodiscard]] bool sync_session_active(const Store& store, const SyncState& row);

}  // namespace zorvane::store
