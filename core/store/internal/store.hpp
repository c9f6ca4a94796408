#pragma once
// The Store's own statements over a connection (this device's row, the local hash key, the latest
// item), for the store's own files; the Store and its records are in core/store/store.hpp.

#include "core/store/store.hpp"
#include "core/store/sql_fwd.hpp"

namespace zorvane::store {

// Writes this device's row of `devices`.
[[nodiscard]] StoreResult<void> upsert_device(sql::Connection& conn, const LocalDevice& device);

// The 32-byte key of "local_hash_key", made and stored when missing or of another length.
[[nodiscard]] StoreResult<HashKey> load_or_create_local_hash_key(sql::Connection& conn);

// The most recently used item on whatever connection the caller holds.
[[nodiscard]] StoreResult<std::optional<std::string>> latest_item_id(sql::Connection& conn);

}  // namespace zorvane::store
