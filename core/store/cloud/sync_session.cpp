#include "core/store/cloud/sync_session.hpp"
#include "core/store/cloud/internal/sync_session.hpp"
#include "core/store/internal/sync_state.hpp"

#include "base/expected_macros.hpp"
#include "core/sync/server_url.hpp"

namespace zorvane::store {

bool session_url_matches(std::string_view stored_url, std::string_view session_url) {
  auto normal = sync::normalize_server_url(stored_url);
  if (!normal) return false;
  while (!session_url.empty() && session_url.back() == '/') session_url.remove_suffix(1);
  return *normal == session_url;
}

StoreResult<bool> sync_session_is_current(sql::Connection& conn,
                                          const std::shared_ptr<const ResetGeneration>& current_generation,
                                          const SyncSession& session) {
  if (current_generation != session.generation) return false;
  ZV_ASSIGN_OR_RETURN(auto row, load_sync_state(conn));
  if (!row) return false;
  return row->enabled && row->account_id == session.account_id && row->device_id == session.device_id &&
         session_url_matches(row->server_url, session.server_url) &&
         row->host_fingerprint == session.host_fingerprint;
}

}  // namespace zorvane::store
