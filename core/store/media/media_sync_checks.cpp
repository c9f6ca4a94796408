/*
 * Answers the small yes-or-no questions of media sync from its arguments and the store's session
 * state, and builds the shared error and PNG record.
 */
#include "core/store/media/media_sync_checks.hpp"
#include "core/store/internal/connections.hpp"

#include <algorithm>

#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::store {

bool image_hash_mismatch(const crypto::ItemKeys& keys, std::span<const std::uint8_t> expected,
                         const media::PixelDigest& digest) {
  // The size goes first because std::equal below compares just expected.size() bytes: a matching
  // 31-byte prefix would otherwise pass.
  if (expected.size() != 32) return true;
  const auto actual = keys.content_hash(proto::ItemKind::Image, digest);
  return !std::equal(expected.begin(), expected.end(), actual.begin());
}

StoreError invalid_image_error() { return StoreError::invalid_argument("invalid image for media sync"); }

proto::MediaImage png_media_image(std::uint32_t width, std::uint32_t height) {
  return proto::MediaImage{"image/png", width, height};
}

bool upload_state_active(std::string_view state) { return state != "failed" && state != "cleanup"; }

bool sync_session_active(const Store& store, const SyncState& row) {
  if (!row.enabled) return false;
  // Bit 0 alone decides: a state of 3 counts as active, 2 does not.
  return (store.sync_session_state(row.account_id, row.server_url) & 1) != 0;
}

}  // namespace zorvane::store
