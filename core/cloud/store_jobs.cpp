/*
 * Hands both jobs straight to the store layer, whose functions make the session check and the
 * comparison with the value read at start.
 */
#include "core/cloud/store_jobs.hpp"

#include "core/store/cloud/cloud_jobs.hpp"

namespace zorvane::cloud {

store::StoreResult<bool> request_history_job(store::Store& store, const CloudSession& session) {
  return store::request_history_in_session(store, session);
}

bool device_revoked_check(store::Store& store, const std::optional<std::vector<std::uint8_t>>& revoked_at_start) {
  return store::device_revoked_unchanged(store, revoked_at_start);
}

}  // namespace zorvane::cloud
