#pragma once
// Small blocking store jobs of the cloud engine (run on the blocking pool, one result each).

#include <cstdint>
#include <optional>
#include <vector>

#include "core/cloud/session.hpp"
#include "core/store/store.hpp"

namespace zorvane::cloud {

// Asks for a full history pass ("sync_history" due, last_seq 0); false when the session is no
// longer current, with nothing written.
[[nodiscard]] store::StoreResult<bool> request_history_job(store::Store& store, const CloudSession& session);

// After the engine stopped: whether it stopped because this device was removed from the account.
// True only when no sync_state row exists and "device_revoked" still holds exactly what the
// engine read at its start (both absent counts as equal). A read error answers false; a failing
// read of the entry counts as absent.
[[nodiscard]] bool device_revoked_check(store::Store& store,
                                        const std::optional<std::vector<std::uint8_t>>& revoked_at_start);

}  // namespace zorvane::cloud
