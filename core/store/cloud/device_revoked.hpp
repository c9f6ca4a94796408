// The revoked-device marker ("device_revoked" of the key-value table): the cloud resets record the
// account whose server revoked this device, and last_session_info reads it to tell the user why the
// session ended.
#pragma once

#include "core/store/store_error.hpp"

namespace zorvane::store {

class Store;

// Removes the marker (a marker already missing counts as removed). Runs on the writer on its own,
// outside any transaction: a sign-out that finds no account left behind clears it first.
[[nodiscard]] StoreResult<void> clear_device_revoked(Store& store);

}  // namespace zorvane::store
