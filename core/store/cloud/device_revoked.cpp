/*
 * Drops the marker with one key-value delete, holding the store's writer guard until that
 * statement's result is returned.
 */
#include "core/store/cloud/device_revoked.hpp"
#include "core/store/internal/connections.hpp"

#include "core/store/store.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/internal/sync_state.hpp"

namespace zorvane::store {

StoreResult<void> clear_device_revoked(Store& store) {
  auto w = StoreAccess::writer(store);
  return kv_delete(*w, "device_revoked");
}

}  // namespace zorvane::store
