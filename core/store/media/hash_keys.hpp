#pragma once
// The LAN group's peer hash key and the rehashing of stored items when the key that applies to
// them changes. Text and file-list items are rehashed in the key change's own transaction; images
// by a background worker that notices a newer key through the store's hash key generation.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/store/image_rehash_hooks.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

class Store;

using PeerHashKey = std::array<std::uint8_t, 32>;

// Stores (or with none deletes) "peer_hash_key" and rehashes the shared text and file items in one
// transaction, sets "peer_rehash_images", then swaps the in-memory key, bumps the hash key
// generation and starts the image worker. The same key again changes nothing.
[[nodiscard]] StoreResult<void> set_peer_hash_key(Store& store, const std::optional<PeerHashKey>& key);
[[nodiscard]] StoreResult<void> store_peer_hash_key(Store& store, const PeerHashKey& key);
[[nodiscard]] StoreResult<void> clear_peer_hash_key(Store& store);
// The store's peer hash key, made from fresh random bytes when it has none.
[[nodiscard]] StoreResult<PeerHashKey> ensure_peer_hash_key(Store& store);

// Whether "peer_rehash_images" is set (on a pooled read connection).
[[nodiscard]] StoreResult<bool> needs_image_rehash(Store& store);
// Starts the image rehash worker unless one runs already. A thread that cannot be started leaves
// the running flag clear (and says so in the log), so that the next start runs one.
void start_image_rehash_worker(Store& store);

// Tests only. The hook of this store's worker (see image_rehash_hooks.hpp); none removes it.
void set_image_rehash_hook_for_testing(Store& store, ImageRehashHook hook);
// The next `count` starts of this store's worker thread fail as when the system has no thread to
// give.
void fail_image_rehash_starts_for_testing(Store& store, int count);

}  // namespace zorvane::store
