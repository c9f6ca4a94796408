#include "core/cloud/store_jobs.hpp"

#include "base/expected_macros.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::cloud {

store::StoreResult<bool> request_history_job(store::Store& store, const CloudSession& session) {
  return store.write_in_generation(
      [&](store::sql::Transaction& tx,
          const std::shared_ptr<const store::ResetGeneration>& generation) -> store::StoreResult<bool> {
        ZV_ASSIGN_OR_RETURN(bool current, sync_session_is_current(tx.conn(), generation, session));
        if (!current) return false;
        ZV_TRY(store::request_history_sync(tx.conn()));
        return true;
      });
}

bool device_revoked_check(store::Store& store, const std::optional<std::vector<std::uint8_t>>& revoked_at_start) {
  auto conn = store.read();
  auto row = store::load_sync_state(*conn);
  if (!row || row->has_value()) return false;
  auto now = store::kv_get(*conn, "device_revoked");
  const std::optional<std::vector<std::uint8_t>> current = now ? std::move(*now) : std::nullopt;
  return current == revoked_at_start;
}

}  // namespace zorvane::cloud
